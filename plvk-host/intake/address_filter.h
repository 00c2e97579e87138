// Who may connect: [Host] deny, then allow, for a client's address, and
// [Host] proxy-from for the proxy that sends a PROXY header. Each refusal is
// counted and logged once a second for each address at most. From any
// worker's loop.
#pragma once

#include <asio/ip/tcp.hpp>
#include <optional>
#include <string>

#include "plvk-host/output/output.h"

class AddressFilter {
public:
    // True, counted and logged, when [Host] deny or allow refuses client on
    // the listener label names.
    bool Refused(const asio::ip::tcp::endpoint& client, const std::string& label);
    // True, counted and logged, when a PROXY header from peer may not be
    // believed: only a proxy the operator named could not claim any address.
    bool ProxyRefused(const std::optional<asio::ip::tcp::endpoint>& peer,
                      const std::string& peerText, const std::string& label);

    // What the pacer held back, for addresses quiet for a second (all: every one).
    void WriteHeld(bool all) {
        refusals_.WriteHeld(all);
    }

private:
    // Anyone may knock: the log says so once a second for each address.
    KeyedLogPacer refusals_;
};
