/*
 * Serves the metrics text and the readiness state over a small part of HTTP, one request to a
 * connection. Open must succeed before Start; from then on OnAccepted checks each peer's address,
 * makes room if the clients are at their limit, and starts a Client. The Client gathers input up
 * to the empty line that ends the header, has MetricsHttpAnswer choose the answer, and closes once
 * it is sent. Close stops accepting and shuts the clients.
 */
#include "plvk-host/admin/metrics_endpoint.h"

#include "plvk-host/base/address_block.h"
#include "plvk-host/base/endpoint.h"
#include "plvk-host/config/config.h"
#include "plvk-host/output/metrics.h"

namespace plvk {

namespace {

constexpr size_t LongestRequest = 8192;

std::string HttpAnswer(const char* status, const char* type, const std::string& body) {
    return std::string("HTTP/1.1 ") + status + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
}

// Balancers read the status; the body is for whoever looks by hand.
std::string ReadyAnswer(Readiness readiness) {
    // Every state but Ready gives 503, and the body names which one it is.
    const char* status = readiness == Readiness::Ready ? "200 OK" : "503 Service Unavailable";
    return HttpAnswer(status, "text/plain", std::string(ReadinessName(readiness)) + "\n");
}

}  // namespace

// Looks at the request line alone and ignores the other header fields. body is called just for GET
// /metrics, so readiness probes and bad requests do not pay for building the metrics text.
std::string MetricsHttpAnswer(const std::string& header, const std::function<std::string()>& body,
                              Readiness readiness) {
    std::string line = header.substr(0, header.find("\r\n"));
    size_t methodEnd = line.find(' ');
    // Without a first blank, npos is passed on as it is: npos + 1 would wrap to 0 and search from
    // the start.
    size_t targetEnd = methodEnd == std::string::npos ? methodEnd : line.find(' ', methodEnd + 1);
    if (targetEnd == std::string::npos || line.compare(targetEnd + 1, 7, "HTTP/1.") != 0)
        return HttpAnswer("400 Bad Request", "text/plain", "bad request\n");
    std::string method = line.substr(0, methodEnd);
    // "GET /metrics?x=1 HTTP/1.1" has its blanks at 3 and 16, so the target is the 12 characters
    // from 4, and the path is what precedes the "?".
    std::string target = line.substr(methodEnd + 1, targetEnd - methodEnd - 1);
    std::string path = target.substr(0, target.find('?'));
    if (method == "GET" && path == "/metrics")
        return HttpAnswer("200 OK", "text/plain; version=0.0.4", body());
    if (method == "GET" && path == "/ready") return ReadyAnswer(readiness);
    // Another method on a known path, such as POST /metrics, ends here as well.
    return HttpAnswer("404 Not Found", "text/plain", "not found\n");
}

class MetricsEndpoint::Client final : public StreamClient {
public:
    Client(MetricsEndpoint& owner, Socket socket)
        : StreamClient(owner.clients_, std::move(socket),
                       {.longestInput = LongestRequest,
                        .deadline = owner.limits_.requestTime,
                        .deadlineIsIdle = false},
                       std::string()),
          owner_(owner) {}

private:
    bool OnInput(std::string& input) override {
        // A connection gets one answer: whatever arrives after it is not looked at.
        if (answered_) return false;
        size_t end = input.find("\r\n\r\n");
        if (end == std::string::npos) return true;
        // The size is checked here too, as the end of an overlong header may already be in the
        // input: an empty line found at 8192 still passes, one at 8193 does not. Readiness is read
        // at this moment, so the answer gives the current state.
        Answer(end > LongestRequest ? TooLarge()
                                    : MetricsHttpAnswer(input.substr(0, end), owner_.body_,
                                                        owner_.readiness_.load()));
        input.clear();
        return false;
    }

    void OnOverrun() override {
        // Unlike the control socket, which drops such a client, this one tells it why, unless an
        // answer is already on its way, which a second would garble.
        if (!answered_) Answer(TooLarge());
    }

    static std::string TooLarge() {
        return HttpAnswer("431 Request Header Fields Too Large", "text/plain",
                          "request too large\n");
    }

    void Answer(std::string answer) {
        answered_ = true;
        Send(std::move(answer));
        CloseAfterOutput();
    }

    MetricsEndpoint& owner_;
    bool answered_ = false;
};

MetricsEndpoint::MetricsEndpoint(asio::io_context& loop, Body body, const ReadinessFlag& readiness,
                                 MetricsLimits limits)
    : body_(std::move(body)),
      readiness_(readiness),
      limits_(limits),
      acceptor_(loop, "the metrics listener") {}

MetricsEndpoint::~MetricsEndpoint() {
    // A timer's cancel may throw; a destructor must not.
    try {
        Close();
    } catch (const std::exception&) {
    }
}

// Without taken it listens afresh; with it, a socket handed over under the kind "metrics" may
// serve instead. local receives the address in use, which the label and AddressText show, while a
// failure names the address asked for.
bool MetricsEndpoint::Open(const asio::ip::tcp::endpoint& address, std::string& error,
                           InheritedSockets* taken) {
    asio::ip::tcp::endpoint local;
    asio::error_code failure =
        taken != nullptr ? TakeOrListenOn(*taken, "metrics", acceptor_.Socket(), address, local)
                         : ListenOn(acceptor_.Socket(), address, local);
    if (failure) {
        error = "cannot listen for metrics on " + EndpointText(address) + ": " + failure.message();
        return false;
    }
    addressText_ = EndpointText(local);
    acceptor_.SetLabel("the metrics listener " + addressText_);
    return true;
}

// The descriptor stays the acceptor's: a caller must not close it.
int MetricsEndpoint::Descriptor() {
    return acceptor_.Socket().native_handle();
}

const std::string& MetricsEndpoint::AddressText() const {
    return addressText_;
}

void MetricsEndpoint::Start() {
    acceptor_.Start([this](asio::ip::tcp::socket socket) { OnAccepted(std::move(socket)); });
}

void MetricsEndpoint::OnAccepted(asio::ip::tcp::socket socket) {
    // The metrics tell much about the host: by default only its own machine
    // may read them.
    asio::error_code error;
    asio::ip::tcp::endpoint peer = socket.remote_endpoint(error);
    // The peer may be gone already; returning destroys the socket and so closes it.
    if (error) return;
    // Checked ahead of the client limit, so a refused address can never push out a client that is
    // allowed. The configuration is fetched for each connection rather than kept from the start.
    if (!AnyBlockHolds(CurrentConfig()->settings.metricsAllow, peer.address())) {
        CountAddressRefusal(AddressRefusal::MetricsAllow);
        refusals_.Note(peer.address().to_string(),
                       "plvk-host: connection from " + EndpointText(peer) +
                           " to the metrics listener refused: not in [Control] metrics-allow");
        return;
    }
    if (clients_.Count() >= limits_.mostClients) {
        // Only when every client is being answered is the new one refused,
        // by the close.
        std::shared_ptr<StreamClient> idle = clients_.LongestIdle();
        if (!idle) return;
        // The client idle longest gives way, so that silent connections cannot keep a new one out.
        idle->Drop(std::string());
    }
    auto client = std::make_shared<Client>(*this, std::move(socket));
    clients_.Add(client);
    client->Start();
}

// Accepting ends first, so that no client joins after the others are shut. The destructor calls
// this again after an explicit Close.
void MetricsEndpoint::Close() {
    acceptor_.Close();
    clients_.ShutAll();
}

}  // namespace plvk
