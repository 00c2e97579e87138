// The TLS context new handshakes are served with: built from [TLS] when the
// host starts, and replaced whole at a reload that loads, beside the context
// it holds. Live conversations keep the context they began with.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "plvk-host/net/tls_context.h"

namespace plvk {

struct HostConfig;

class TlsServing {
public:
    // Empty when config's [TLS] loads, else "FILE:LINE: why"; from here on
    // Current serves it. Only when TLS listeners are to be opened.
    std::string Start(const HostConfig& config);
    // Null until Start has built a context.
    std::shared_ptr<const TlsContext> Current();
    // Checked before anything of a reload is applied: empty when config's
    // [TLS] loads or no TLS listener runs, context then what Install takes.
    std::string PrepareReload(const HostConfig& config,
                              std::shared_ptr<const TlsContext>& context) const;
    // A null context changes nothing.
    void Install(std::shared_ptr<const TlsContext> context);

private:
    // Taken by each handshake on its worker; replaced whole at a reload.
    mutable std::mutex mutex_;
    std::shared_ptr<const TlsContext> current_;
};

}  // namespace plvk
