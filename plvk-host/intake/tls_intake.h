// A connection to a TLS listener until its handshake is done: on the worker
// loop that will own the conversation, bounded by header-timeout, as a
// PROXY header is, and counted against [TLS] max-handshakes from the accept.
// Its TLS state is built only once the whole ClientHello has come: until
// then it costs the bytes received.
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "plvk-host/net/tls_context.h"
#include "plvk-host/net/tls_stream.h"

namespace plvk {

class KeyedLogPacer;

class TlsIntake : public std::enable_shared_from_this<TlsIntake> {
public:
    using Done = std::function<void(asio::ip::tcp::socket socket, std::unique_ptr<TlsStream> tls)>;

    // Whom the log lines of a handshake that fails or is refused name; they
    // go through the pacer, once a second for each address.
    struct Names {
        std::string peer;      // "ADDR:PORT", or "an unknown address"
        std::string address;   // what the pacer counts lines by
        std::string listener;  // "the TLS listener ADDR:PORT"
    };
    struct Limits {
        std::chrono::seconds timeout;
        size_t mostInProgress;  // with more under way the connection is closed at once
    };

    static void Start(asio::ip::tcp::socket socket, std::shared_ptr<const TlsContext> context,
                      Names names, Limits limits, KeyedLogPacer& log, Done done);

    TlsIntake(asio::ip::tcp::socket socket, std::shared_ptr<const TlsContext> context, Names names,
              KeyedLogPacer& log, Done done);
    ~TlsIntake();
    TlsIntake(const TlsIntake&) = delete;
    TlsIntake& operator=(const TlsIntake&) = delete;

private:
    void WaitForHello();
    void OnReadable(const asio::error_code& error);
    void Step();
    // The client went before its handshake was done.
    void Closed(const std::string& why);
    void Refuse(TlsFailure failure, std::string why);
    void Finish();

    asio::ip::tcp::socket socket_;
    std::shared_ptr<const TlsContext> context_;
    asio::steady_timer timer_;
    Names names_;
    KeyedLogPacer& log_;
    Done done_;
    std::unique_ptr<TlsStream> tls_;
    // The ClientHello as far as it has come, for the stream once it is whole.
    std::string hello_;
    bool sentBytes_ = false;
    // Set once its place in TlsHandshakesInProgress is given back.
    bool finished_ = false;
};

}  // namespace plvk
