#include "plvk-host/net/transport.h"

#include "plvk-host/base/endpoint.h"

namespace plvk {

void Transport::SetUp(std::string& local, const std::string& fallback) {
    asio::error_code error;
    // Each reply goes out whole in one write: waiting to coalesce only delays
    // pipelined conversations.
    socket_.set_option(asio::ip::tcp::no_delay(true), error);
    socket_.non_blocking(true, error);
    asio::ip::tcp::endpoint localEnd = socket_.local_endpoint(error);
    local = error ? fallback : EndpointText(localEnd);
}

void Transport::Cancel() {
    asio::error_code ignored;
    socket_.cancel(ignored);
}

void Transport::Linger(Events events) {
    Cancel();
    EndSending();
    asio::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    DropUntilEnd(std::move(events));
}

namespace {

// Lingering conversations of one loop read into this and drop it.
asio::mutable_buffer DroppedBytes() {
    thread_local char dropped[16384];
    return asio::buffer(dropped);
}

}  // namespace

void Transport::DropUntilEnd(Events events) {
    socket_.async_read_some(DroppedBytes(), [this, events = std::move(events)](
                                                const asio::error_code& error, size_t) mutable {
        if (error) {
            events->OnLingerEnded();
            return;
        }
        DropUntilEnd(std::move(events));
    });
}

void Transport::Close() {
    EndSending();
    asio::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

}  // namespace plvk
