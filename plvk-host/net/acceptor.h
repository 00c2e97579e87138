// Accepting for every listening socket of the host: the client listeners,
// the control socket and the metrics endpoint.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace plvk {

// Accepts on one listening socket until closed. A failed accept (out of
// descriptors, say) is tried again after a pause rather than at once, and
// logged once a second at most.
template <class Protocol>
class Acceptor {
public:
    using Peer = typename Protocol::socket;
    using Accepted = std::function<void(Peer peer)>;
    // Where a connection handed over goes: its loop, and a number given it
    // on the acceptor's thread, so in the order the connections came.
    struct Placement {
        asio::io_context* loop;
        uint64_t order;
    };
    using PlaceForPeer = std::function<Placement()>;
    // from: the peer's address as accept gave it, which a peer that resets
    // at once no longer has by the time its loop asks the socket.
    using HandedOver =
        std::function<void(Peer peer, const typename Protocol::endpoint& from, uint64_t order)>;

    // label names the socket in the log, e.g. "the control socket /run/x".
    Acceptor(asio::io_context& loop, std::string label);
    Acceptor(const Acceptor&) = delete;
    Acceptor& operator=(const Acceptor&) = delete;

    typename Protocol::acceptor& Socket() {
        return socket_;
    }
    void SetLabel(std::string label) {
        label_ = std::move(label);
    }
    const std::string& Label() const {
        return label_;
    }
    // Peers are bound to the acceptor's loop, and accepted runs there.
    void Start(Accepted accepted);
    // Each descriptor accepted is handed to the loop place names, and
    // handedOver runs on that loop, which alone then ever touches the
    // peer's socket (so that loop's I/O needs no lock); a socket not open
    // when that loop could not take the descriptor, which is then closed.
    void StartHandingOver(HandedOver handedOver, PlaceForPeer place);
    void Close();

private:
    void Accept();
    void WaitForPeers();
    void HandOverPeers();
    void Retry(const asio::error_code& error);

    asio::io_context& loop_;
    std::string label_;
    typename Protocol::acceptor socket_;
    asio::steady_timer retry_;
    Accepted accepted_;
    PlaceForPeer place_;
    std::shared_ptr<const HandedOver> handedOver_;
    std::optional<typename Protocol::endpoint::protocol_type> peerProtocol_;
    std::chrono::steady_clock::time_point lastFailureLog_{};
};

extern template class Acceptor<asio::ip::tcp>;
extern template class Acceptor<asio::local::stream_protocol>;

// Opens socket on address and listens, reusing the address, an IPv6 one for
// IPv6 only; local is the address as bound, its port resolved.
asio::error_code ListenOn(asio::ip::tcp::acceptor& socket, const asio::ip::tcp::endpoint& address,
                          asio::ip::tcp::endpoint& local);

}  // namespace plvk
