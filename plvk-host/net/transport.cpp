#include "plvk-host/net/transport.h"

#include <sys/socket.h>

#include <cerrno>

#include "plvk-host/base/endpoint.h"

void Connection::SetUp(std::string& local, const std::string& fallback) {
    asio::error_code error;
    // Each reply goes out whole in one write: waiting to coalesce only delays
    // pipelined conversations.
    socket_.set_option(asio::ip::tcp::no_delay(true), error);
    socket_.non_blocking(true, error);
    asio::ip::tcp::endpoint localEnd = socket_.local_endpoint(error);
    local = error ? fallback : EndpointText(localEnd);
}

void Connection::Cancel() {
    asio::error_code ignored;
    socket_.cancel(ignored);
}

bool Connection::PeerClosed() {
    if (tls_) return tls_->PeerClosed();
    char byte = 0;
    for (;;) {
        ssize_t got = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (got >= 0) return got == 0;
        if (errno == EINTR) continue;
        return errno != EAGAIN && errno != EWOULDBLOCK;
    }
}

bool Connection::Unread() {
    if (tls_ && tls_->Buffered()) return true;
    asio::error_code error;
    return socket_.available(error) != 0;
}

void Connection::ShutdownSend() {
    if (tls_) tls_->SendCloseNotify();
    asio::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

void Connection::Close() {
    if (tls_) tls_->SendCloseNotify();
    asio::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

// Lingering conversations of one loop read into this and drop it.
asio::mutable_buffer Connection::DroppedBytes() {
    thread_local char dropped[16384];
    return asio::buffer(dropped);
}
