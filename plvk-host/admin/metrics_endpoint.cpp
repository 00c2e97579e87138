#include "plvk-host/admin/metrics_endpoint.h"

#include <asio/write.hpp>

#include "plvk-host/base/endpoint.h"

namespace {

constexpr size_t LongestRequest = 8192;
constexpr std::chrono::seconds RequestTime{10};
constexpr size_t MostClients = 64;

std::string HttpAnswer(const char* status, const char* type, const std::string& body) {
    return std::string("HTTP/1.1 ") + status + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
}

}  // namespace

std::string MetricsHttpAnswer(const std::string& header, const std::function<std::string()>& body) {
    std::string line = header.substr(0, header.find("\r\n"));
    size_t methodEnd = line.find(' ');
    size_t targetEnd = methodEnd == std::string::npos ? methodEnd : line.find(' ', methodEnd + 1);
    if (targetEnd == std::string::npos || line.compare(targetEnd + 1, 7, "HTTP/1.") != 0)
        return HttpAnswer("400 Bad Request", "text/plain", "bad request\n");
    std::string method = line.substr(0, methodEnd);
    std::string target = line.substr(methodEnd + 1, targetEnd - methodEnd - 1);
    std::string path = target.substr(0, target.find('?'));
    if (method != "GET" || path != "/metrics")
        return HttpAnswer("404 Not Found", "text/plain", "not found\n");
    return HttpAnswer("200 OK", "text/plain; version=0.0.4", body());
}

class MetricsEndpoint::Client : public std::enable_shared_from_this<Client> {
public:
    Client(MetricsEndpoint& owner, asio::ip::tcp::socket socket)
        : owner_(owner), socket_(std::move(socket)), timer_(owner.loop_) {}

    void Start() {
        timer_.expires_after(RequestTime);
        timer_.async_wait([self = shared_from_this()](const asio::error_code& error) {
            if (!error) self->Done();
        });
        Read();
    }

    void Shut() {
        closed_ = true;
        asio::error_code ignored;
        socket_.close(ignored);
        timer_.cancel();
    }

private:
    void Read() {
        socket_.async_read_some(
            asio::buffer(buffer_),
            [self = shared_from_this()](const asio::error_code& error, size_t count) {
                self->OnRead(error, count);
            });
    }

    void OnRead(const asio::error_code& error, size_t count) {
        if (closed_) return;
        if (error) {
            Done();
            return;
        }
        request_.append(buffer_, count);
        size_t end = request_.find("\r\n\r\n");
        if (end == std::string::npos && request_.size() <= LongestRequest) {
            Read();
            return;
        }
        answer_ = end > LongestRequest ? HttpAnswer("431 Request Header Fields Too Large",
                                                    "text/plain", "request too large\n")
                                       : MetricsHttpAnswer(request_.substr(0, end), owner_.body_);
        asio::async_write(socket_, asio::buffer(answer_),
                          [self = shared_from_this()](const asio::error_code&, size_t) {
                              if (self->closed_) return;
                              asio::error_code ignored;
                              self->socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
                              self->Done();
                          });
    }

    void Done() {
        if (closed_) return;
        Shut();
        owner_.clients_.erase(this);
    }

    MetricsEndpoint& owner_;
    asio::ip::tcp::socket socket_;
    asio::steady_timer timer_;
    char buffer_[2048];
    std::string request_;
    std::string answer_;
    bool closed_ = false;
};

MetricsEndpoint::MetricsEndpoint(asio::io_context& loop, Body body)
    : loop_(loop), body_(std::move(body)), acceptor_(loop), retry_(loop) {}

MetricsEndpoint::~MetricsEndpoint() {
    // A timer's cancel may throw; a destructor must not.
    try {
        Close();
    } catch (const std::exception&) {
    }
}

bool MetricsEndpoint::Open(const asio::ip::tcp::endpoint& address, std::string& error) {
    asio::error_code failure;
    acceptor_.open(address.protocol(), failure);
    if (!failure) acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true), failure);
    if (!failure) acceptor_.bind(address, failure);
    if (!failure) acceptor_.listen(asio::socket_base::max_listen_connections, failure);
    asio::ip::tcp::endpoint local;
    if (!failure) local = acceptor_.local_endpoint(failure);
    if (failure) {
        error = "cannot listen for metrics on " + EndpointText(address) + ": " + failure.message();
        return false;
    }
    addressText_ = EndpointText(local);
    return true;
}

const std::string& MetricsEndpoint::AddressText() const {
    return addressText_;
}

void MetricsEndpoint::Start() {
    Accept();
}

void MetricsEndpoint::Accept() {
    acceptor_.async_accept(loop_,
                           [this](const asio::error_code& error, asio::ip::tcp::socket socket) {
                               if (error == asio::error::operation_aborted || !acceptor_.is_open())
                                   return;
                               if (error) {
                                   retry_.expires_after(std::chrono::milliseconds(100));
                                   retry_.async_wait([this](const asio::error_code& waitError) {
                                       if (!waitError) Accept();
                                   });
                                   return;
                               }
                               // Beyond the bound a scraper is refused by the close, not queued.
                               if (clients_.size() < MostClients) {
                                   auto client = std::make_shared<Client>(*this, std::move(socket));
                                   clients_.emplace(client.get(), client);
                                   client->Start();
                               }
                               Accept();
                           });
}

void MetricsEndpoint::Close() {
    asio::error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
    for (auto& [key, client] : clients_) client->Shut();
    clients_.clear();
}
