// The server and the service manager: the listening sockets it passed, and
// what the host tells it (ready, the status line, the watchdog's keep-alive).
// Both run on the control loop: a loop stuck there misses the watchdog.
#include <algorithm>
#include <string>

#include "plvk-host/base/endpoint.h"
#include "plvk-host/output/output.h"
#include "plvk-host/server/server.h"

namespace plvk {

namespace {

// How often the status line may change; the watchdog may want it sooner.
constexpr std::chrono::seconds StatusInterval{5};

}  // namespace

void Server::UseServiceManager(ServiceNotify notify, InheritedSockets inherited) {
    notify_ = std::move(notify);
    inherited_ = std::move(inherited);
    for (const std::string& note : inherited_.Notes()) WriteHostLogLine("plvk-host: " + note);
}

asio::error_code Server::TakeOrBind(asio::ip::tcp::acceptor& socket, std::string_view kind,
                                    const asio::ip::tcp::endpoint& address,
                                    asio::ip::tcp::endpoint& local) {
    if (int fd = handedOver_.Take(kind, address); fd >= 0) {
        asio::error_code failure = ListenOnTaken(fd, socket, address, local);
        if (!failure)
            WriteHostLogLine("plvk-host: " + std::string(kind) + " listener " +
                             EndpointText(local) + ": taken from the running host");
        return failure;
    }
    size_t before = inherited_.Count();
    asio::error_code failure = TakeOrListenOn(inherited_, kind, socket, address, local);
    if (!failure && inherited_.Count() < before)
        WriteHostLogLine("plvk-host: " + std::string(kind) + " listener " + EndpointText(local) +
                         ": the socket the service manager passed");
    return failure;
}

void Server::CloseUntakenSockets() {
    for (const std::string& line : inherited_.CloseUntaken())
        WriteHostLogLine("plvk-host: " + line);
    // Only this host's copy: the old host closes the socket itself as it stops.
    for (const std::string& line : handedOver_.CloseUntaken())
        WriteHostLogLine("plvk-host: " + line);
}

std::string Server::ServiceStatus() {
    size_t open = OpenSessions().size();
    const char* state = "serving";
    if (readiness_.load() == Readiness::Draining) state = "draining";
    if (readiness_.load() == Readiness::Stopping) state = "stopping";
    return std::string(state) + ": " + std::to_string(open) + " conversations live";
}

void Server::NotifyReady() {
    if (!notify_.Enabled()) return;
    notify_.Ready(ServiceStatus());
    notify_.Watchdog();
    TickServiceStatus();
}

// Half the watchdog's interval, as systemd advises, so that one late tick
// is not yet a missed one.
void Server::TickServiceStatus() {
    std::chrono::steady_clock::duration period = StatusInterval;
    if (std::optional<std::chrono::microseconds> watchdog = notify_.WatchdogInterval())
        period = std::min<std::chrono::steady_clock::duration>(period, *watchdog / 2);
    serviceTimer_.expires_after(period);
    serviceTimer_.async_wait([this](const asio::error_code& error) {
        if (error) return;
        notify_.Watchdog();
        notify_.Status(ServiceStatus());
        TickServiceStatus();
    });
}

}  // namespace plvk
