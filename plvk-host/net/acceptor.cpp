#include "plvk-host/net/acceptor.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <cerrno>

#include "plvk-host/output/output.h"

namespace plvk {

namespace {

// Long enough for a descriptor to come free, short enough that a waiting
// client hardly notices.
constexpr std::chrono::milliseconds RetryPause{100};
constexpr std::chrono::seconds LogInterval{1};
// Accepted in one go before other listeners' turn.
constexpr int AcceptBatch = 64;

// A descriptor on its way to its loop; closed if the loop never takes it.
class PeerDescriptor {
public:
    explicit PeerDescriptor(int fd) : fd_(fd) {}
    PeerDescriptor(PeerDescriptor&& other) noexcept : fd_(other.fd_) {
        other.fd_ = -1;
    }
    PeerDescriptor(const PeerDescriptor&) = delete;
    PeerDescriptor& operator=(const PeerDescriptor&) = delete;
    PeerDescriptor& operator=(PeerDescriptor&&) = delete;
    ~PeerDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int Release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// Failures that pass with the one connection they concern.
bool PassingAcceptError(int error) {
    return error == ECONNABORTED || error == EINTR || error == EPROTO || error == EPERM;
}

}  // namespace

template <class Protocol>
Acceptor<Protocol>::Acceptor(asio::io_context& loop, std::string label)
    : loop_(loop), label_(std::move(label)), socket_(loop), retry_(loop) {}

template <class Protocol>
void Acceptor<Protocol>::Start(Accepted accepted) {
    accepted_ = std::move(accepted);
    Accept();
}

template <class Protocol>
void Acceptor<Protocol>::StartHandingOver(HandedOver handedOver, PlaceForPeer place) {
    asio::error_code error;
    typename Protocol::endpoint local = socket_.local_endpoint(error);
    peerProtocol_ = local.protocol();
    handedOver_ = std::make_shared<const HandedOver>(std::move(handedOver));
    place_ = std::move(place);
    Accept();
}

template <class Protocol>
void Acceptor<Protocol>::Accept() {
    if (place_) {
        WaitForPeers();
        return;
    }
    socket_.async_accept(loop_, [this](const asio::error_code& error, Peer peer) {
        if (error == asio::error::operation_aborted || !socket_.is_open()) return;
        if (error) {
            Retry(error);
            return;
        }
        accepted_(std::move(peer));
        if (socket_.is_open()) Accept();
    });
}

// An asio accept bound to another loop would register the peer with that
// loop's reactor from this thread; a descriptor handed over is registered by
// its own loop.
template <class Protocol>
void Acceptor<Protocol>::WaitForPeers() {
    socket_.async_wait(Protocol::acceptor::wait_read, [this](const asio::error_code& error) {
        if (error == asio::error::operation_aborted || !socket_.is_open()) return;
        if (error) {
            Retry(error);
            return;
        }
        HandOverPeers();
    });
}

template <class Protocol>
void Acceptor<Protocol>::HandOverPeers() {
    for (int accepted = 0; accepted < AcceptBatch; ++accepted) {
        typename Protocol::endpoint from;
        socklen_t fromLength = static_cast<socklen_t>(from.capacity());
        int fd = ::accept4(socket_.native_handle(), from.data(), &fromLength,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK) break;
            if (PassingAcceptError(error)) continue;
            Retry(asio::error_code(error, asio::system_category()));
            return;
        }
        from.resize(std::min<size_t>(fromLength, from.capacity()));
        Placement placement = place_();
        // The acceptor may be closed and gone before the loop runs this.
        asio::post(*placement.loop, [handedOver = handedOver_, placement, protocol = *peerProtocol_,
                                     from, descriptor = PeerDescriptor(fd)]() mutable {
            Peer peer(*placement.loop);
            asio::error_code error;
            int peerFd = descriptor.Release();
            peer.assign(protocol, peerFd, error);
            // Handed over closed even so: whoever counted it at its placement
            // hears of its end.
            if (error) ::close(peerFd);
            (*handedOver)(std::move(peer), from, placement.order);
        });
    }
    if (socket_.is_open()) WaitForPeers();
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

}  // namespace plvk
