// A connection to a TLS listener until its handshake is done: on the worker
// loop that will own the conversation, bounded by header-timeout, as a
// PROXY header is.
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "plvk-host/net/tls_context.h"
#include "plvk-host/net/tls_stream.h"

class TlsIntake : public std::enable_shared_from_this<TlsIntake> {
public:
    using Done = std::function<void(asio::ip::tcp::socket socket, std::unique_ptr<TlsStream> tls)>;

    // peerText and listenerText name the connection in the log line of a
    // handshake that fails, which closes it.
    static void Start(asio::ip::tcp::socket socket, std::shared_ptr<const TlsContext> context,
                      std::string peerText, std::string listenerText, std::chrono::seconds timeout,
                      Done done);

    TlsIntake(asio::ip::tcp::socket socket, std::shared_ptr<const TlsContext> context,
              std::string peerText, std::string listenerText, Done done);

private:
    void WaitForFirstByte();
    void OnFirstByte(const asio::error_code& error);
    void Step();
    void Refuse(TlsFailure failure, std::string why);

    asio::ip::tcp::socket socket_;
    std::shared_ptr<const TlsContext> context_;
    asio::steady_timer timer_;
    std::string peerText_;
    std::string listenerText_;
    Done done_;
    std::unique_ptr<TlsStream> tls_;
    bool finished_ = false;
};
