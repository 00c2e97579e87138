// Accepting for every listening socket of the host: the client listeners,
// the control socket and the metrics endpoint.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <string>

// Accepts on one listening socket until closed. A failed accept (out of
// descriptors, say) is tried again after a pause rather than at once, and
// logged once a second at most.
template <class Protocol>
class Acceptor {
public:
    using Peer = typename Protocol::socket;
    // The loop the next connection's socket is bound to.
    using LoopForPeer = std::function<asio::io_context&()>;
    using Accepted = std::function<void(Peer peer)>;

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
    // accepted runs on the acceptor's loop; without loopForPeer peers are
    // bound to that loop too.
    void Start(Accepted accepted, LoopForPeer loopForPeer = {});
    void Close();

private:
    void Accept();
    void Retry(const asio::error_code& error);

    asio::io_context& loop_;
    std::string label_;
    typename Protocol::acceptor socket_;
    asio::steady_timer retry_;
    Accepted accepted_;
    LoopForPeer loopForPeer_;
    std::chrono::steady_clock::time_point lastFailureLog_{};
};

extern template class Acceptor<asio::ip::tcp>;
extern template class Acceptor<asio::local::stream_protocol>;

// Opens socket on address and listens, reusing the address, an IPv6 one for
// IPv6 only; local is the address as bound, its port resolved.
asio::error_code ListenOn(asio::ip::tcp::acceptor& socket, const asio::ip::tcp::endpoint& address,
                          asio::ip::tcp::endpoint& local);
