// [TLS]: listeners that speak TLS, and the certificate, key and client CA
// they serve with. The files are read when the context is built (at start
// and at each reload), not here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "plvk-host/base/ini.h"

namespace plvk {

struct TlsSettings {
    // Each "ADDR:PORT" as written; read at start only, like [Host] listen.
    std::vector<std::string> listen;
    // The same for listeners whose connections begin with a PROXY header,
    // from a proxy in [Host] proxy-from, before the handshake.
    std::vector<std::string> proxyListen;
    std::string certificate;              // PEM, the chain behind the leaf
    std::string key;                      // PEM, readable by its owner only
    std::string clientCa;                 // empty: no client certificate asked for
    std::string minProtocol = "TLSv1.2";  // or "TLSv1.3"
    std::string ciphers;                  // TLS 1.2 list; empty: OpenSSL's default
    std::string ciphersuites;             // TLS 1.3 list; empty: OpenSSL's default
    size_t maxHandshakes = 0;             // 0: DefaultMaxTlsHandshakes()
    // The lines of the items OpenSSL reads, so that its refusal names them.
    size_t certificateLine = 0;
    size_t keyLine = 0;
    size_t clientCaLine = 0;
    size_t ciphersLine = 0;
    size_t ciphersuitesLine = 0;
};

inline constexpr std::string_view TlsKeys[] = {"listen",  "proxy-listen", "certificate",
                                               "key",     "client-ca",    "min-protocol",
                                               "ciphers", "ciphersuites", "max-handshakes"};

// Whether settings name any listener that speaks TLS.
bool AnyTlsListener(const TlsSettings& settings);

// The reason the TLS section cannot be used, or empty; line names the item.
// A relative file name is taken from configFile's folder, as the host may
// run from anywhere.
std::string ReadTlsSettings(const std::string& configFile, const IniData& items,
                            TlsSettings& settings, size_t& line);

// Handshakes under way at once when max-handshakes is not set: a quarter of
// the open-file limit as the first call finds it, 1024 at most, so that
// clients that connect and stall cannot take the descriptors every other
// listener needs.
size_t DefaultMaxTlsHandshakes();
// The limit in force for settings.
size_t MaxTlsHandshakes(const TlsSettings& settings);

}  // namespace plvk
