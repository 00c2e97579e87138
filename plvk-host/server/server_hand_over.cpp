// The server and a hand-over: as the old host, it passes its listening
// sockets and, told so, stops accepting and stops gracefully; as the new
// one, it listens on what it took and tells the old one once it serves.
// Both hosts hold the same sockets meanwhile, so the kernel's queue of each
// stays whole: no connection waiting in it is refused or reset.
#include <algorithm>
#include <string>

#include "plvk-host/admin/control_socket.h"
#include "plvk-host/admin/metrics_endpoint.h"
#include "plvk-host/base/on_loop.h"
#include "plvk-host/config/config.h"
#include "plvk-host/output/output.h"
#include "plvk-host/server/server.h"

namespace plvk {

namespace {

// The least the old host serves on after it stops accepting: a client it
// accepted just before has its first request answered, not closed unread.
constexpr size_t LeastSettleSeconds = 1;

const char* HandedKind(ListenerKind kind) {
    if (kind == ListenerKind::Tls) return "tls";
    return kind == ListenerKind::Proxy ? "proxy" : "plain";
}

}  // namespace

void Server::UseHandOver(HandOverClient& client) {
    handOver_ = &client;
    handedOver_ = client.TakeSockets();
    for (const std::string& note : handedOver_.Notes()) WriteHostLogLine("plvk-host: " + note);
}

std::optional<std::vector<HandedListener>> Server::ListenersToHandOver() {
    PLVK_ON_LOOP(control_);
    if (stop_.load() != StopState::Running) return std::nullopt;
    std::vector<HandedListener> listeners;
    for (Listener& listener : listeners_)
        listeners.push_back({listener.acceptor->Socket().native_handle(), HandedKind(listener.kind),
                             listener.text});
    if (metricsEndpoint_ && metricsEndpoint_->Descriptor() >= 0)
        listeners.push_back(
            {metricsEndpoint_->Descriptor(), "metrics", metricsEndpoint_->AddressText()});
    WriteHostLogLine("plvk-host: hand-over: " + std::to_string(listeners.size()) +
                     " listening sockets passed to a new host");
    return listeners;
}

// Closing its own descriptors closes no socket the new host holds. What the
// new host did not take goes with this host's descriptor.
std::optional<size_t> Server::StopAfterHandOver() {
    PLVK_ON_LOOP(control_);
    if (stop_.load() != StopState::Running) return std::nullopt;
    for (Listener& listener : listeners_) listener.acceptor->Close();
    if (metricsEndpoint_) metricsEndpoint_->Close();
    size_t seconds = std::max(CurrentConfig()->settings.drainSeconds, LeastSettleSeconds);
    notify_.Stopping("handed over: " + std::to_string(OpenSessions().size()) +
                     " conversations open");
    readiness_.store(Readiness::Stopping);
    stop_.store(StopState::Draining);
    WriteHostLogLine("plvk-host: hand-over: accepting no more; the new host serves; stopping in " +
                     std::to_string(seconds) + (seconds == 1 ? " second" : " seconds"));
    drainTimer_.expires_after(std::chrono::seconds(seconds));
    drainTimer_.async_wait([this](const asio::error_code& error) {
        if (!error) BeginStop();
    });
    return seconds;
}

// Once this host accepts: its control socket takes the path, then the old
// host is told to stop. Should either fail, both serve on, and the log says
// what the operator must do.
void Server::FinishHandOver() {
    if (handOver_ == nullptr || !handOver_->Connected()) return;
    std::string failure;
    if (controlSocket_ && !controlSocket_->PutInPlace(failure))
        WriteHostLogLine("plvk-host: hand-over: " + failure);
    std::string answer;
    if (handOver_->StopOld(answer)) {
        WriteHostLogLine("plvk-host: hand-over: the old host answered: " + answer);
        return;
    }
    WriteHostLogLine("plvk-host: hand-over: the old host was not stopped (" + answer +
                     "); it serves on beside this one until it gets SIGTERM");
}

}  // namespace plvk
