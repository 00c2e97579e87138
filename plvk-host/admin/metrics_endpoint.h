// GET /metrics and GET /ready over HTTP/1.1 on the control loop, one answer
// a connection; anything else is answered 404. /ready answers 200 while the
// host takes new conversations and 503 once it drains or stops, for a load
// balancer's health check. Requests are small and quick or dropped,
// and at the bound on clients the one that has waited longest for its
// request to end makes room for a new one, so that slow clients cannot hold
// a scraper out.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "plvk-host/admin/readiness.h"
#include "plvk-host/net/acceptor.h"
#include "plvk-host/net/inherited_sockets.h"
#include "plvk-host/net/stream_client.h"
#include "plvk-host/output/output.h"

namespace plvk {

struct MetricsLimits {
    // For the whole request, from the connection to its answer sent.
    std::chrono::steady_clock::duration requestTime = std::chrono::seconds(5);
    size_t mostClients = 64;
};

class MetricsEndpoint {
public:
    using Body = std::function<std::string()>;

    // readiness outlives the endpoint.
    MetricsEndpoint(asio::io_context& loop, Body body, const ReadinessFlag& readiness,
                    MetricsLimits limits = {});
    ~MetricsEndpoint();
    MetricsEndpoint(const MetricsEndpoint&) = delete;
    MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

    // Takes the socket for address from taken, when given and it has one.
    bool Open(const asio::ip::tcp::endpoint& address, std::string& error,
              InheritedSockets* taken = nullptr);
    // The listening socket's, for a new host to take; -1 once closed.
    int Descriptor();
    // "ADDR:PORT" as bound, the port resolved.
    const std::string& AddressText() const;
    void Start();
    void Close();

private:
    class Client;

    void OnAccepted(asio::ip::tcp::socket socket);

    Body body_;
    const ReadinessFlag& readiness_;
    MetricsLimits limits_;
    Acceptor<asio::ip::tcp> acceptor_;
    KeyedLogPacer refusals_;
    std::string addressText_;
    StreamClients clients_;
};

// The answer to a request whose header is header, "\r\n\r\n" not included.
std::string MetricsHttpAnswer(const std::string& header, const std::function<std::string()>& body,
                              Readiness readiness);

}  // namespace plvk
