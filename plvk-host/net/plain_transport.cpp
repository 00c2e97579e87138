/*
 * Carries out the transport operations directly on the TCP socket. The calls ending in Now act at
 * once and report through error, while the others start an asio operation whose handler reports to
 * events. Buffers passed to ReadSome and WriteRest must stay valid until that handler has run.
 */
#include "plvk-host/net/plain_transport.h"

#include <sys/socket.h>

#include <asio/write.hpp>
#include <cerrno>

namespace plvk {

size_t PlainTransport::ReadNow(char* data, size_t size, asio::error_code& error) {
    return Socket().read_some(asio::buffer(data, size), error);
}

// Returns the bytes sent even when error is set, so the caller knows where to go on: if 6000 of
// 10000 go out and the next call fails, it returns 6000.
size_t PlainTransport::WriteNow(const char* data, size_t length, asio::error_code& error) {
    size_t sent = 0;
    while (sent < length) {
        sent += Socket().write_some(asio::buffer(data + sent, length - sent), error);
        if (error == asio::error::interrupted) {
            error.clear();
            continue;
        }
        if (error) break;
    }
    return sent;
}

// Consumes nothing and needs no buffer while it waits; the bytes are still there to read
// afterwards.
void PlainTransport::WaitReadable(Events events) {
    Socket().async_wait(
        asio::socket_base::wait_read,
        [events = std::move(events)](const asio::error_code& error) { events->OnReadable(error); });
}

void PlainTransport::ReadSome(char* data, size_t size, Events events) {
    Socket().async_read_some(
        asio::buffer(data, size),
        [events = std::move(events)](const asio::error_code& error, size_t count) {
            events->OnRead(error, count);
        });
}

// Reports once, after the whole length or an error. No other write may start on this socket before
// that, or the bytes could interleave.
void PlainTransport::WriteRest(const char* data, size_t length, Events events) {
    asio::async_write(Socket(), asio::buffer(data, length),
                      [events = std::move(events)](const asio::error_code& error, size_t count) {
                          events->OnWritten(error, count);
                      });
}

bool PlainTransport::PeerClosed() {
    char byte = 0;
    for (;;) {
        ssize_t got = ::recv(Socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        // Peeking leaves the byte for the next real read. 0 is the end of the stream; 1 means data
        // waits, which counts as open even if the peer has closed behind it.
        if (got >= 0) return got == 0;
        if (errno == EINTR) continue;
        return errno != EAGAIN && errno != EWOULDBLOCK;
    }
}

bool PlainTransport::Unread() {
    asio::error_code error;
    return Socket().available(error) != 0;
}

}  // namespace plvk
