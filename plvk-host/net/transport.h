// The socket of one conversation and how its bytes go: reads, writes, the
// one wait for readability, and the linger of a close. Each transport (plain
// TCP, TLS) keeps its own state behind this one interface, as a connection's
// recv and send are swapped for the TLS ones once its handshake is done, so
// that the request cycle never asks which it has. It decides nothing about
// messages; the conversation tells it what to do and hears how it went
// through TransportEvents. Only the loop of its socket calls it.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <string>

namespace plvk {

// What a transport tells the conversation over it. Each runs on the
// transport's loop, never inside the call that began the wait; the
// transport holds the events' owner alive until then.
class TransportEvents {
public:
    // WaitReadable: bytes can be read now, or the wait failed.
    virtual void OnReadable(const asio::error_code& error) = 0;
    // ReadSome: count bytes came, or error ended the read.
    virtual void OnRead(const asio::error_code& error, size_t count) = 0;
    // WriteRest: every byte went, or error after count of them.
    virtual void OnWritten(const asio::error_code& error, size_t count) = 0;
    // Linger: the client closed, or the connection failed.
    virtual void OnLingerEnded() = 0;

protected:
    ~TransportEvents() = default;
};

// What a secured transport negotiated, fixed before the conversation begins,
// so that any thread may read it: "TLSv1.3", "TLS_AES_256_GCM_SHA384", and
// the verified client certificate's subject (RFC 2253), empty without one.
struct TransportFacts {
    std::string protocol;
    std::string cipher;
    std::string clientSubject;
};

class Transport {
public:
    using Events = std::shared_ptr<TransportEvents>;

    explicit Transport(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;
    virtual ~Transport() = default;

    asio::any_io_executor Executor() {
        return socket_.get_executor();
    }
    asio::io_context& Loop() {
        return static_cast<asio::io_context&>(
            asio::query(socket_.get_executor(), asio::execution::context));
    }
    // No delay and non-blocking; the local address as text, or fallback
    // when it cannot be read.
    virtual void SetUp(std::string& local, const std::string& fallback);
    // Null for a transport that secures nothing.
    virtual const TransportFacts* Facts() const {
        return nullptr;
    }

    // What the connection holds now, into [data, data + size), without
    // waiting: would_block when nothing is there.
    virtual size_t ReadNow(char* data, size_t size, asio::error_code& error) = 0;
    // Writes as much of [data, data + length) as the connection takes now;
    // error is would_block when it took less.
    virtual size_t WriteNow(const char* data, size_t length, asio::error_code& error) = 0;
    // OnReadable once a read can take something.
    virtual void WaitReadable(Events events) = 0;
    // OnRead with what came into [data, data + size).
    virtual void ReadSome(char* data, size_t size, Events events) = 0;
    // After WriteNow took less than all: the rest, then OnWritten.
    virtual void WriteRest(const char* data, size_t length, Events events) = 0;

    // Ends every wait at once, each with operation_aborted.
    virtual void Cancel();
    // Bytes the connection holds that nobody has read.
    virtual bool Unread() = 0;
    // The client closed its side, or the connection failed; a byte of a
    // next request is left to be read.
    virtual bool PeerClosed() = 0;
    // Ends the host's side and reads and drops what the client still sends
    // until it closes or fails; then OnLingerEnded.
    virtual void Linger(Events events);
    virtual void Close();

protected:
    // What goes before the host's side of the connection ends.
    virtual void EndSending() {}
    asio::ip::tcp::socket& Socket() {
        return socket_;
    }

private:
    void DropUntilEnd(Events events);

    asio::ip::tcp::socket socket_;
};

}  // namespace plvk
