// One TLS connection over a non-blocking socket that its owner waits on.
// OpenSSL reads and writes the descriptor itself through a BIO of recv and
// send, without the copies of a memory BIO, reading records ahead; each call
// says which readiness it needs next, so a read or write "now" never blocks
// and never loses bytes it has taken. What the owner's wait reads goes to
// OpenSSL before the socket does.
#pragma once

#include <openssl/ssl.h>

#include <asio/buffer.hpp>
#include <asio/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "plvk-host/net/tls_context.h"
#include "plvk-host/net/transport.h"

namespace plvk {

class TlsStream {
public:
    enum class Want : uint8_t { Read, Write };
    enum class Handshake : uint8_t { Done, Waiting, Failed };

    // Null when OpenSSL has no memory for it. fd stays its owner's.
    // What the stream's BIO reads and writes: the socket, and before it the
    // bytes a wait of the owner's read from it.
    struct SocketEnd {
        int fd = -1;
        bool ended = false;
        char* ahead = nullptr;
        size_t aheadBegin = 0;
        size_t aheadEnd = 0;
    };

    // received: bytes already read from the socket (the ClientHello), which
    // the handshake takes before the socket's own.
    static std::unique_ptr<TlsStream> Make(std::shared_ptr<const TlsContext> context, int fd,
                                           std::string received = {});
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;
    ~TlsStream();

    // The server's side of the handshake, as far as it goes now; after
    // Failed, FailureReason and Failure say why.
    Handshake Accept();
    TlsFailure Failure() const {
        return failure_;
    }
    const std::string& FailureReason() const {
        return failureReason_;
    }

    // As a socket's read_some and write_some on a non-blocking socket:
    // would_block when the stream must wait for Wants(); eof at the client's
    // close_notify or its plain close.
    size_t Read(char* data, size_t size, asio::error_code& error);
    size_t Write(const char* data, size_t length, asio::error_code& error);
    Want Wants() const {
        return want_;
    }
    // Bytes read from the socket that a read can take now: decrypted ones,
    // or records read ahead. Not a part of a record that waits for the rest,
    // since that wait ended on a drained socket.
    bool Buffered() const {
        return SSL_pending(ssl_) > 0 || end_.aheadBegin < end_.aheadEnd ||
               (!drained_ && SSL_has_pending(ssl_) == 1);
    }
    // After Read said would_block for want of bytes: the owner waits by
    // reading the socket into Ahead() (a read, where asio needs no change of
    // its epoll registration as a wait for readiness does), then says what
    // came with Came(count), or Ended() at the client's close.
    asio::mutable_buffer Ahead();
    void Came(size_t count) {
        end_.aheadBegin = 0;
        end_.aheadEnd = count;
    }
    void Ended() {
        end_.ended = true;
    }
    // The client sent close_notify or closed, or the connection failed.
    bool PeerClosed();
    // The close_notify alert, once, when the stream has not failed; a client
    // that does not read it loses nothing.
    void SendCloseNotify();

    // What the handshake negotiated, once it is done.
    const TransportFacts& Facts() const {
        return facts_;
    }

private:
    TlsStream(std::shared_ptr<const TlsContext> context, SSL* ssl);
    // After a call that returned result <= 0: whether to wait (error then
    // would_block), or the error that ended the stream.
    asio::error_code ErrorAfter(int result);
    void NoteFacts();

    // Its certificate and settings stay while the stream lives, whatever a
    // reload installs meanwhile.
    std::shared_ptr<const TlsContext> context_;
    SSL* ssl_;
    SocketEnd end_;
    std::unique_ptr<char[]> ahead_;
    // What Make was given, the read-ahead until the handshake has taken it.
    std::string received_;
    Want want_ = Want::Read;
    bool failed_ = false;
    // The last call waited for the socket to bring more.
    bool drained_ = false;
    bool closeNotified_ = false;
    TlsFailure failure_ = TlsFailure::Other;
    std::string failureReason_;
    TransportFacts facts_;
};

}  // namespace plvk
