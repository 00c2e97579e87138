// The graceful stop, one state after the other:
//   Running --stop signal--> Draining --drain-seconds--> Grace
//     --grace-seconds--> FinalWait --2 s--> Stopped
// Draining is skipped when drain-seconds is 0, and a second signal cuts it
// short. Grace ends at once when the last conversation has ended and no
// connection accepted is still in its intake; FinalWait when the last
// conversation has.
#include <chrono>
#include <mutex>

#include "plvk-host/admin/control_socket.h"
#include "plvk-host/admin/metrics_endpoint.h"
#include "plvk-host/base/on_loop.h"
#include "plvk-host/config/config.h"
#include "plvk-host/conversation/session_handle.h"
#include "plvk-host/output/output.h"
#include "plvk-host/regions/region_checker.h"
#include "plvk-host/regions/region_resolver.h"
#include "plvk-host/server/server.h"

namespace plvk {

namespace {

// After the grace time the host closes what is left itself; this is how long
// it then waits for those conversations to end.
constexpr std::chrono::seconds FinalWait{2};

}  // namespace

Readiness Server::ReadinessNow() const {
    return readiness_.load();
}

bool Server::SetDraining(bool draining) {
    PLVK_ON_LOOP(control_);
    Readiness wanted = draining ? Readiness::Draining : Readiness::Ready;
    if (stop_.load() != StopState::Running) return false;
    if (readiness_.load() == wanted) return true;
    readiness_.store(wanted);
    WriteHostLogLine(draining ? "plvk-host: draining: /ready answers 503 until the ready command"
                              : "plvk-host: ready: /ready answers 200");
    return true;
}

// From any thread, under the sessions' mutex: no conversation begins now.
bool Server::StopHasBegun() {
    return stop_.load(std::memory_order_relaxed) >= StopState::Grace;
}

// From any thread, under the sessions' mutex: what the stop waits for has
// ended. A connection accepted before the stop is served as a conversation
// once its intake is through, so the grace time waits for it too; its own
// deadline bounds it, as header-timeout does a request's header.
bool Server::StopMayEnd() {
    StopState stop = stop_.load(std::memory_order_relaxed);
    if (stop < StopState::Grace || !sessions_.empty()) return false;
    return stop != StopState::Grace || intake_.UnderWay() == 0;
}

// A balancer checking /ready takes the host out of rotation during
// drain-seconds, while it still accepts, so that no connect is refused; the
// graceful stop comes after. A second signal cuts the wait short; one
// during the grace time changes nothing.
void Server::OnStopSignal() {
    PLVK_ON_LOOP(control_);
    notify_.Stopping("stopping: " + std::to_string(OpenSessions().size()) + " conversations open");
    readiness_.store(Readiness::Stopping);
    if (stop_.load() != StopState::Running) {
        drainTimer_.cancel();
        BeginStop();
        return;
    }
    size_t seconds = CurrentConfig()->settings.drainSeconds;
    if (seconds == 0) {
        BeginStop();
        return;
    }
    stop_.store(StopState::Draining);
    WriteHostLogLine("plvk-host: draining: /ready answers 503; stopping in " +
                     std::to_string(seconds) + " seconds");
    drainTimer_.expires_after(std::chrono::seconds(seconds));
    drainTimer_.async_wait([this](const asio::error_code& error) {
        if (!error) BeginStop();
    });
}

// Every conversation answers the complete requests it has already received
// and then closes; the stop ends when the last one has, or at the grace time.
void Server::BeginStop() {
    PLVK_ON_LOOP(control_);
    std::vector<SessionHandle> open;
    size_t underWay = 0;
    bool idle = false;
    {
        std::lock_guard lock(sessionsMutex_);
        if (StopHasBegun()) return;
        stop_.store(StopState::Grace);
        for (auto& [id, session] : sessions_) open.push_back(session);
        underWay = intake_.UnderWay();
        idle = StopMayEnd();
    }
    std::string line = "plvk-host: stopping; " + std::to_string(open.size()) +
                       (open.size() == 1 ? " conversation open" : " conversations open");
    if (underWay != 0)
        line += ", " + std::to_string(underWay) +
                (underWay == 1 ? " connection in its intake" : " connections in their intake");
    WriteHostLogLine(line);
    for (Listener& listener : listeners_) listener.acceptor->Close();
    if (idle) {
        FinishStop();
        return;
    }
    for (const SessionHandle& session : open) session.Stop();
    graceTimer_.expires_after(std::chrono::seconds(CurrentConfig()->settings.graceSeconds));
    graceTimer_.async_wait([this](const asio::error_code& error) {
        if (!error) CloseRemaining();
    });
}

// A close ends a conversation's wait on its region at once, so that none
// holds the stop for as long as its reply timeout. Connections still in
// their intake are not waited for from here on, and begin no conversation.
void Server::CloseRemaining() {
    PLVK_ON_LOOP(control_);
    std::vector<SessionHandle> open;
    bool idle = false;
    {
        std::lock_guard lock(sessionsMutex_);
        stop_.store(StopState::FinalWait);
        for (auto& [id, session] : sessions_) open.push_back(session);
        idle = StopMayEnd();
    }
    if (idle) {
        FinishStop();
        return;
    }
    for (const SessionHandle& session : open)
        session.Close("closed: grace time over", CloseCause::Stop);
    graceTimer_.expires_after(FinalWait);
    graceTimer_.async_wait([this](const asio::error_code& error) {
        if (!error) FinishStop();
    });
}

void Server::FinishStop() {
    PLVK_ON_LOOP(control_);
    if (stop_.exchange(StopState::Stopped) == StopState::Stopped) return;
    graceTimer_.cancel();
    drainTimer_.cancel();
    settingsTimer_.cancel();
    serviceTimer_.cancel();
    heldLogTimer_.cancel();
    asio::error_code ignored;
    signals_.cancel(ignored);
    if (controlSocket_) controlSocket_->Close();
    if (metricsEndpoint_) metricsEndpoint_->Close();
    if (resolver_) resolver_->Stop();
    if (checker_) checker_->Stop();
    control_.stop();
}

}  // namespace plvk
