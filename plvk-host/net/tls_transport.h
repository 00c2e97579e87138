// A conversation's bytes through its TLS stream, once the handshake is done.
// The stream reads and writes the socket's descriptor itself; this waits on
// the socket for what the stream says it needs, and completes through the
// loop, never inside the call, as asio's reads do.
#pragma once

#include <memory>

#include "plvk-host/net/tls_stream.h"
#include "plvk-host/net/transport.h"

namespace plvk {

class TlsTransport final : public Transport {
public:
    // stream: its handshake done over socket.
    TlsTransport(asio::ip::tcp::socket socket, std::unique_ptr<TlsStream> stream)
        : Transport(std::move(socket)), stream_(std::move(stream)) {}
    const TransportFacts* Facts() const override {
        return &stream_->Facts();
    }
    size_t ReadNow(char* data, size_t size, asio::error_code& error) override;
    size_t WriteNow(const char* data, size_t length, asio::error_code& error) override;
    void WaitReadable(Events events) override;
    void ReadSome(char* data, size_t size, Events events) override;
    void WriteRest(const char* data, size_t length, Events events) override;
    bool Unread() override;
    bool PeerClosed() override;

private:
    void EndSending() override;
    asio::socket_base::wait_type WaitWanted() const;
    void ReadSome(char* data, size_t size, Events events, bool completing);
    void WriteRest(const char* data, size_t length, size_t sent, Events events);

    std::unique_ptr<TlsStream> stream_;
};

}  // namespace plvk
