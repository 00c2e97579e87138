// The socket of one conversation: reads, writes, the one wait for
// readability, and the linger of a close. It decides nothing about
// messages; the session tells it what to do and hears how it went.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <cstddef>
#include <string>

class Connection {
public:
    explicit Connection(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

    asio::any_io_executor Executor() {
        return socket_.get_executor();
    }
    asio::io_context& Loop() {
        return static_cast<asio::io_context&>(
            asio::query(socket_.get_executor(), asio::execution::context));
    }
    // No delay and non-blocking; the local address as text, or fallback
    // when it cannot be read.
    void SetUp(std::string& local, const std::string& fallback);

    // What the socket holds now, into [data, data + size), without waiting.
    size_t ReadNow(char* data, size_t size, asio::error_code& error) {
        return socket_.read_some(asio::buffer(data, size), error);
    }
    // Writes as much of [data, data + length) as the socket takes now;
    // error is would_block when it took less.
    size_t WriteNow(const char* data, size_t length, asio::error_code& error) {
        size_t sent = 0;
        while (sent < length) {
            sent += socket_.write_some(asio::buffer(data + sent, length - sent), error);
            if (error == asio::error::interrupted) {
                error.clear();
                continue;
            }
            if (error) break;
        }
        return sent;
    }

    template <class Handler>
    void WaitReadable(Handler&& handler) {
        socket_.async_wait(asio::socket_base::wait_read, std::forward<Handler>(handler));
    }
    template <class Handler>
    void ReadSome(char* data, size_t size, Handler&& handler) {
        socket_.async_read_some(asio::buffer(data, size), std::forward<Handler>(handler));
    }
    template <class Handler>
    void WriteRest(const char* data, size_t length, Handler&& handler) {
        asio::async_write(socket_, asio::buffer(data, length), std::forward<Handler>(handler));
    }

    // Ends every wait at once, each with operation_aborted.
    void Cancel();
    // Bytes the kernel holds that nobody has read.
    bool Unread();
    // The client closed its side, or the connection failed; a byte of a
    // next request is left to be read.
    bool PeerClosed();
    // Ends the host's side and reads and drops what the client still sends
    // until it closes or fails; then ended runs.
    template <class Handler>
    void Linger(Handler ended) {
        Cancel();
        ShutdownSend();
        DropUntilEnd(std::move(ended));
    }
    void Close();

private:
    void ShutdownSend();
    template <class Handler>
    void DropUntilEnd(Handler ended) {
        socket_.async_read_some(DroppedBytes(), [this, ended = std::move(ended)](
                                                    const asio::error_code& error, size_t) mutable {
            if (error) {
                ended();
                return;
            }
            DropUntilEnd(std::move(ended));
        });
    }
    static asio::mutable_buffer DroppedBytes();

    asio::ip::tcp::socket socket_;
};
