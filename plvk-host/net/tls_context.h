// The TLS context the TLS listeners' conversations are served with: built
// from [TLS] at start and at each reload, whole or not at all. Each
// conversation holds the one it began with until it ends.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <string>

#include "plvk-host/config/tls_settings.h"
#include "plvk-host/output/metrics.h"

namespace plvk {

class TlsContext {
public:
    // Null with error ("[TLS] KEY FILE: REASON") and line (its item's line,
    // 0 when none) set when something does not load. Each file is read once,
    // whole, as ReadTlsFile reads it, and loaded from memory.
    static std::shared_ptr<const TlsContext> Build(const TlsSettings& settings, std::string& error,
                                                   size_t& line);

    SSL_CTX* Native() const {
        return context_.get();
    }

private:
    struct Free {
        void operator()(SSL_CTX* context) const {
            SSL_CTX_free(context);
        }
    };
    std::unique_ptr<SSL_CTX, Free> context_;
};

// The metrics' reason for a failed handshake, from the OpenSSL error that
// ended it (ERR_get_error's).
TlsFailure TlsFailureOf(unsigned long error);
// OpenSSL's text for error, or "unknown error".
std::string OpenSslReason(unsigned long error);

}  // namespace plvk
