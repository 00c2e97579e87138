#include "plvk-host/net/acceptor.h"

#include <asio/ip/v6_only.hpp>

#include "plvk-host/output/output.h"

namespace {

// Long enough for a descriptor to come free, short enough that a waiting
// client hardly notices.
constexpr std::chrono::milliseconds RetryPause{100};
constexpr std::chrono::seconds LogInterval{1};

}  // namespace

template <class Protocol>
Acceptor<Protocol>::Acceptor(asio::io_context& loop, std::string label)
    : loop_(loop), label_(std::move(label)), socket_(loop), retry_(loop) {}

template <class Protocol>
void Acceptor<Protocol>::Start(Accepted accepted, LoopForPeer loopForPeer) {
    accepted_ = std::move(accepted);
    loopForPeer_ = std::move(loopForPeer);
    Accept();
}

template <class Protocol>
void Acceptor<Protocol>::Accept() {
    asio::io_context& peerLoop = loopForPeer_ ? loopForPeer_() : loop_;
    socket_.async_accept(peerLoop, [this](const asio::error_code& error, Peer peer) {
        if (error == asio::error::operation_aborted || !socket_.is_open()) return;
        if (error) {
            Retry(error);
            return;
        }
        accepted_(std::move(peer));
        if (socket_.is_open()) Accept();
    });
}

template <class Protocol>
void Acceptor<Protocol>::Retry(const asio::error_code& error) {
    auto now = std::chrono::steady_clock::now();
    if (now - lastFailureLog_ >= LogInterval) {
        lastFailureLog_ = now;
        WriteHostLogLine("plvk-host: accept failed: " + error.message() + " on " + label_ +
                         "; trying again");
    }
    retry_.expires_after(RetryPause);
    retry_.async_wait([this](const asio::error_code& waitError) {
        if (!waitError && socket_.is_open()) Accept();
    });
}

template <class Protocol>
void Acceptor<Protocol>::Close() {
    asio::error_code ignored;
    socket_.close(ignored);
    retry_.cancel();
}

template class Acceptor<asio::ip::tcp>;
template class Acceptor<asio::local::stream_protocol>;

asio::error_code ListenOn(asio::ip::tcp::acceptor& socket, const asio::ip::tcp::endpoint& address,
                          asio::ip::tcp::endpoint& local) {
    asio::error_code failure;
    socket.open(address.protocol(), failure);
    if (!failure) socket.set_option(asio::ip::tcp::acceptor::reuse_address(true), failure);
    // [::] then serves IPv6 only, so that 0.0.0.0 beside it can be bound too.
    if (!failure && address.protocol() == asio::ip::tcp::v6())
        socket.set_option(asio::ip::v6_only(true), failure);
    if (!failure) socket.bind(address, failure);
    if (!failure) socket.listen(asio::socket_base::max_listen_connections, failure);
    if (!failure) local = socket.local_endpoint(failure);
    return failure;
}
