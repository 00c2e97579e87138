// The socket of one conversation: reads, writes, the one wait for
// readability, and the linger of a close. It decides nothing about
// messages; the session tells it what to do and hears how it went.
// A conversation of a TLS listener goes through its TLS stream; the plain
// path pays one well-predicted branch on a member set at the start.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <cstddef>
#include <memory>
#include <string>

#include "plvk-host/net/tls_stream.h"

class Connection {
public:
    explicit Connection(asio::ip::tcp::socket socket, std::unique_ptr<TlsStream> tls = nullptr)
        : socket_(std::move(socket)), tls_(std::move(tls)) {}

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
    // Null for a plain conversation; set before the conversation begins and
    // never changed, so that any thread may read its facts.
    const TlsStream* Tls() const {
        return tls_.get();
    }

    // What the socket holds now, into [data, data + size), without waiting.
    size_t ReadNow(char* data, size_t size, asio::error_code& error) {
        if (tls_) [[unlikely]]
            return tls_->Read(data, size, error);
        return socket_.read_some(asio::buffer(data, size), error);
    }
    // Writes as much of [data, data + length) as the socket takes now;
    // error is would_block when it took less.
    size_t WriteNow(const char* data, size_t length, asio::error_code& error) {
        size_t sent = 0;
        while (sent < length) {
            if (tls_) [[unlikely]] {
                sent += tls_->Write(data + sent, length - sent, error);
            } else {
                sent += socket_.write_some(asio::buffer(data + sent, length - sent), error);
            }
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
        if (tls_) [[unlikely]] {
            TlsWaitReadable(std::forward<Handler>(handler));
            return;
        }
        socket_.async_wait(asio::socket_base::wait_read, std::forward<Handler>(handler));
    }
    template <class Handler>
    void ReadSome(char* data, size_t size, Handler&& handler) {
        if (tls_) [[unlikely]] {
            TlsReadSome(data, size, std::forward<Handler>(handler));
            return;
        }
        socket_.async_read_some(asio::buffer(data, size), std::forward<Handler>(handler));
    }
    // After WriteNow took less than all: the rest, when the socket takes it.
    template <class Handler>
    void WriteRest(const char* data, size_t length, Handler&& handler) {
        if (tls_) [[unlikely]] {
            TlsWriteRest(data, length, 0, std::forward<Handler>(handler));
            return;
        }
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

    asio::socket_base::wait_type TlsWait() const {
        return tls_->Wants() == TlsStream::Want::Write ? asio::socket_base::wait_write
                                                       : asio::socket_base::wait_read;
    }
    // Bytes already decrypted are readable now, whatever the socket says.
    template <class Handler>
    void TlsWaitReadable(Handler&& handler) {
        if (tls_->Buffered()) {
            asio::post(socket_.get_executor(),
                       [handler = std::forward<Handler>(handler)]() mutable { handler({}); });
            return;
        }
        socket_.async_wait(TlsWait(), std::forward<Handler>(handler));
    }
    // Completes through the loop, never inside the call, as asio's reads do.
    // A wait for more of the client's records is a read into the stream's
    // read-ahead, as on the plain path.
    template <class Handler>
    void TlsReadSome(char* data, size_t size, Handler handler, bool completing = false) {
        asio::error_code error;
        size_t count = tls_->Read(data, size, error);
        if (error != asio::error::would_block) {
            if (completing) {
                handler(error, count);
                return;
            }
            asio::post(socket_.get_executor(), [handler = std::move(handler), error,
                                                count]() mutable { handler(error, count); });
            return;
        }
        if (tls_->Wants() == TlsStream::Want::Write) {
            socket_.async_wait(asio::socket_base::wait_write,
                               [this, data, size, handler = std::move(handler)](
                                   const asio::error_code& waitError) mutable {
                                   if (waitError) {
                                       handler(waitError, 0);
                                       return;
                                   }
                                   TlsReadSome(data, size, std::move(handler), true);
                               });
            return;
        }
        // Read said would_block for want of bytes, so the read-ahead is empty.
        socket_.async_read_some(tls_->Ahead(),
                                [this, data, size, handler = std::move(handler)](
                                    const asio::error_code& readError, size_t came) mutable {
                                    if (readError == asio::error::eof) {
                                        tls_->Ended();
                                    } else if (readError) {
                                        handler(readError, 0);
                                        return;
                                    } else {
                                        tls_->Came(came);
                                    }
                                    TlsReadSome(data, size, std::move(handler), true);
                                });
    }
    // WriteNow has just been told to wait, so the handler never runs inside
    // this call.
    template <class Handler>
    void TlsWriteRest(const char* data, size_t length, size_t sent, Handler handler) {
        socket_.async_wait(TlsWait(), [this, data, length, sent, handler = std::move(handler)](
                                          const asio::error_code& waitError) mutable {
            if (waitError) {
                handler(waitError, sent);
                return;
            }
            asio::error_code error;
            size_t more = WriteNow(data + sent, length - sent, error);
            if (error == asio::error::would_block) {
                TlsWriteRest(data, length, sent + more, std::move(handler));
                return;
            }
            handler(error, sent + more);
        });
    }

    asio::ip::tcp::socket socket_;
    std::unique_ptr<TlsStream> tls_;
};
