/*
 * Answers the control commands by asking the Server, mostly by passing the call on. What concerns
 * one conversation takes the same path: the id is looked up for a session handle, an AsyncAction
 * bracket is opened on it, and the context and side records are touched only while that bracket
 * lives. Either step can come back empty, because a conversation may end between two calls, so
 * both are checked each time. Nothing is kept here between calls.
 */
#include "plvk-host/server/host_control.h"

#include <memory>
#include <mutex>

#include "plvk-host/admin/control_commands.h"
#include "plvk-host/conversation/session_handle.h"
#include "plvk-host/output/metrics.h"
#include "plvk-host/regions/region_server.h"
#include "plvk-host/server/server.h"

namespace plvk {

namespace {

// What the context store answers the conversation now, taken inside the
// AsyncAction bracket, which keeps its records from going.
std::optional<ConversationTrace> TraceOf(const SessionHandle& session) {
    std::optional<AsyncBracket> bracket = session.BeginAsync();
    if (!bracket) return std::nullopt;
    HostSide* side = HostConversationOf(bracket->Context())->side;
    ConversationTrace trace;
    trace.trace = TraceItemFor(side, "trace");
    trace.dataTrace = TraceItemFor(side, "data-trace");
    trace.file = TraceItemFor(side, "file");
    {
        std::lock_guard lock(side->traceOverrideMutex);
        trace.override = side->traceOverride;
    }
    return trace;
}

ConversationFigures FiguresOf(const SessionHandle& session) {
    ConversationFigures figures = session.Figures();
    // Taken after the other figures, not with them: a conversation that begins to close in between
    // keeps its figures and has no trace.
    figures.trace = TraceOf(session);
    return figures;
}

}  // namespace

ServerFigures HostControl::Figures() {
    const ServerOptions& options = server_.Options();
    ServerFigures figures;
    figures.configFile = options.configFile;
    figures.module = options.module;
    figures.moduleIdentification = options.moduleIdentification;
    figures.threads = options.threads;
    figures.startedAt = server_.StartedAt();
    figures.uptime = server_.Uptime();
    figures.listen = server_.ListenerTexts();
    figures.proxyListen = server_.ProxyListenerTexts();
    figures.tlsListen = server_.TlsListenerTexts();
    figures.tlsProxyListen = server_.TlsProxyListenerTexts();
    figures.controlSocket = server_.ControlSocketPath();
    figures.metricsAddress = server_.MetricsAddress();
    figures.relaysInFlight = server_.RelaysInFlight();
    figures.workerIo = server_.WorkerIo();
    figures.readiness = server_.ReadinessNow();
    figures.rates = server_.Rates();
    return figures;
}

// after is exclusive, so the last id of one page asks for the next: with ids 3, 5 and 9, after 3
// and most 1 give 5, then after 5 gives 9. The registry's mutex is free again before any bracket
// opens.
std::vector<ConversationFigures> HostControl::ConversationsAfter(int32_t after, size_t most) {
    std::vector<ConversationFigures> some;
    for (const SessionHandle& session : server_.SessionsAfter(after, most))
        some.push_back(FiguresOf(session));
    return some;
}

std::optional<ConversationFigures> HostControl::Conversation(int32_t id) {
    std::optional<SessionHandle> session = server_.SessionWithId(id);
    if (!session) return std::nullopt;
    return FiguresOf(*session);
}

SourcesFigures HostControl::Sources(size_t most) {
    return server_.Sources(most);
}

// As the region server sends it: from the control loop, inside the
// conversation's AsyncAction bracket.
AsyncOutcome HostControl::Async(int32_t id, int32_t action) {
    std::optional<SessionHandle> session = server_.SessionWithId(id);
    if (!session) return {Reach::NoConversation};
    AsyncActionCallback callback = RegionCallback();
    if (callback == nullptr) return {Reach::NotRegistered};
    // Lives until the callback's answer is in the return value, so the context stays valid for the
    // whole call.
    std::optional<AsyncBracket> bracket = session->BeginAsync();
    if (!bracket) return {Reach::Closing};
    // Before the call: the request behind which the close comes may already
    // be under way on the conversation's loop when the call returns.
    if (action == ZqAsyncShutdown) session->NoteShutdownRequested();
    AsyncRequest request{};
    request.conversation = bracket->Context();
    request.action = action;
    return {Reach::Done, callback(&request)};
}

Reach HostControl::SetTrace(int32_t id, std::optional<TraceOverride> override) {
    std::optional<SessionHandle> session = server_.SessionWithId(id);
    if (!session) return Reach::NoConversation;
    std::optional<AsyncBracket> bracket = session->BeginAsync();
    if (!bracket) return Reach::Closing;
    SetTraceOverride(HostConversationOf(bracket->Context())->side, std::move(override));
    return Reach::Done;
}

// sent runs before this returns when the pacing lets the event go at once, otherwise from the
// settings timer; calls made during the wait share one event.
void HostControl::SendSettingsEvent(std::function<void()> sent) {
    server_.SendSettingsEvent(std::move(sent));
}

// done gets an empty text once the settings event is out, or the reason the old configuration
// stays. Asked for during a running reload, it waits for another that starts after it.
void HostControl::Reload(std::function<void(const std::string& failure)> done) {
    server_.Reload(std::move(done));
}

std::vector<std::string> HostControl::ReopenFiles() {
    return server_.ReopenFiles();
}

std::string HostControl::MetricsText() {
    // Qualified because the member of the same name hides the free function.
    return plvk::MetricsText(MetricsGaugesNow(server_.RelaysInFlight(), server_.ReadinessNow()));
}

bool HostControl::SetDraining(bool draining) {
    return server_.SetDraining(draining);
}

std::optional<std::vector<HandedListener>> HostControl::ListenersToHandOver() {
    return server_.ListenersToHandOver();
}

std::optional<size_t> HostControl::StopAfterHandOver() {
    return server_.StopAfterHandOver();
}

}  // namespace plvk
