// Who may connect: [Host] deny, then allow, for a client's address, and
// [Host] proxy-from for the proxy that sends a PROXY header. Each refusal is
// counted and logged once a second for each address at most. From any
// worker's loop.
#pragma once

#include <asio/ip/tcp.hpp>
#include <memory>
#include <optional>
#include <string>

#include "plvk-host/base/source_table.h"
#include "plvk-host/output/output.h"

namespace plvk {

class AddressFilter {
public:
    // sources counts the clients the per-source limits apply to; it outlives
    // the filter and every hold the filter gives.
    explicit AddressFilter(SourceTable& sources) : sources_(sources) {}

    // True, counted and logged, when [Host] deny or allow, or the per-source
    // limits, refuse client on the listener label names; hold set when the
    // limits counted it, for as long as its conversation lives.
    bool Refused(const asio::ip::tcp::endpoint& client, const std::string& label,
                 std::shared_ptr<SourceHold>& hold);
    // True, counted and logged, when a PROXY header from peer may not be
    // believed: only a proxy the operator named could not claim any address.
    bool ProxyRefused(const std::optional<asio::ip::tcp::endpoint>& peer,
                      const std::string& peerText, const std::string& label);

    // What the pacer held back, for addresses quiet for a second (all: every one).
    void WriteHeld(bool all) {
        refusals_.WriteHeld(all);
    }

private:
    bool SourceRefused(const asio::ip::tcp::endpoint& client, const std::string& label,
                       std::shared_ptr<SourceHold>& hold);

    SourceTable& sources_;
    // Anyone may knock: the log says so once a second for each address.
    KeyedLogPacer refusals_;
};

}  // namespace plvk
