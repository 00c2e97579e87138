// GET /metrics over HTTP/1.1 on the control loop, one answer a connection;
// anything else is answered 404. Requests are small and quick or dropped.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>

class MetricsEndpoint {
public:
    using Body = std::function<std::string()>;

    MetricsEndpoint(asio::io_context& loop, Body body);
    ~MetricsEndpoint();
    MetricsEndpoint(const MetricsEndpoint&) = delete;
    MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

    bool Open(const asio::ip::tcp::endpoint& address, std::string& error);
    // "ADDR:PORT" as bound, the port resolved.
    const std::string& AddressText() const;
    void Start();
    void Close();

private:
    class Client;

    void Accept();

    asio::io_context& loop_;
    Body body_;
    asio::ip::tcp::acceptor acceptor_;
    asio::steady_timer retry_;
    std::string addressText_;
    std::map<Client*, std::shared_ptr<Client>> clients_;
};

// The answer to a request whose header is header, "\r\n\r\n" not included.
std::string MetricsHttpAnswer(const std::string& header, const std::function<std::string()>& body);
