/*
 * Runs the host with one control loop, on the thread that calls Run, and one loop and thread for
 * each worker. Listen must have succeeded first, as Run only starts what it opened. A connection
 * goes from Accept through its intake, be it PROXY header, TLS handshake or neither, to
 * OnAccepted, which enters its session in sessions_ under sessionsMutex_; SessionReleased takes it
 * out. Signals and the stop's timers are handled on the control loop. A stop runs through
 * OnStopSignal, BeginStop and, if conversations linger, CloseRemaining to FinishStop, which ends
 * the control loop so that Run can join the workers.
 */
#include "plvk-host/runtime/server.h"

#include <malloc.h>

#include <asio/post.hpp>
#include <chrono>
#include <csignal>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "plvk-host/admin/control_commands.h"
#include "plvk-host/admin/control_socket.h"
#include "plvk-host/admin/metrics_endpoint.h"
#include "plvk-host/base/address_block.h"
#include "plvk-host/base/endpoint.h"
#include "plvk-host/config/config.h"
#include "plvk-host/fiber/fiber.h"
#include "plvk-host/hostops/host_state.h"
#include "plvk-host/output/access_log.h"
#include "plvk-host/output/metrics.h"
#include "plvk-host/output/output.h"
#include "plvk-host/regions/region_server.h"
#include "plvk-host/runtime/loop_clock.h"
#include "plvk-host/runtime/proxy_intake.h"
#include "plvk-host/runtime/session.h"

namespace {

// After the grace time the host closes what is left itself; this is how long
// it then waits for those conversations to end.
constexpr std::chrono::seconds FinalWait{2};

// A handler that throws is logged and the context runs on: one failed
// conversation must not stop the host.
void RunLoggingFailures(asio::io_context& context, const char* who) {
    // An exception leaves run with the loop still usable, so run is simply called again; it
    // returns normally once the loop is stopped or has no work left, and only then does this end.
    for (;;) {
        try {
            context.run();
            return;
        } catch (const std::exception& failure) {
            WriteHostLogLine(std::string("plvk-host: ") + who + " caught: " + failure.what());
        }
    }
}

}  // namespace

Server::Server(const ServerOptions& options)
    : options_(options),
      signals_(control_, SIGHUP, SIGTERM, SIGINT),
      settingsTimer_(control_),
      graceTimer_(control_),
      drainTimer_(control_) {
    // signal_set's constructor takes three signals at most, so the fourth is added here.
    signals_.add(SIGUSR1);
    // Accept picks workers modulo their count, so threads has to be at least 1.
    for (unsigned i = 0; i < options_.threads; ++i) workers_.push_back(std::make_unique<Worker>());
}

Server::~Server() = default;

ConnectorMainFunction Server::Connector() const {
    return options_.connectorMain;
}

const std::string& Server::ListenerText() const {
    return listenerTexts_.front();
}

const std::vector<std::string>& Server::ListenerTexts() const {
    return listenerTexts_;
}

const std::vector<std::string>& Server::ProxyListenerTexts() const {
    return proxyListenerTexts_;
}

bool Server::Listen(ControlTarget& control, std::string& error) {
    std::vector<asio::ip::tcp::endpoint> proxyListen;
    // EndpointOf's result is dereferenced untested, so a text that does not parse must not be in
    // the settings in force.
    for (const std::string& text : CurrentConfig()->settings.proxyListen)
        proxyListen.push_back(*EndpointOf(text));
    for (bool proxied : {false, true}) {
        for (const asio::ip::tcp::endpoint& address : proxied ? proxyListen : options_.listen) {
            auto listener = std::make_unique<Listener>(control_, std::string());
            asio::ip::tcp::endpoint local;
            if (asio::error_code failure = ListenOn(listener->Socket(), address, local)) {
                error = "cannot listen on " + EndpointText(address) + ": " + failure.message();
                return false;
            }
            // The text comes from the endpoint ListenOn reports, not the one asked for, and the
            // label has to be set before Accept copies it.
            std::vector<std::string>& texts = proxied ? proxyListenerTexts_ : listenerTexts_;
            texts.push_back(EndpointText(local));
            listener->SetLabel(std::string(proxied ? "the PROXY listener " : "the listener ") +
                               texts.back());
            (proxied ? proxyListeners_ : listeners_).push_back(std::move(listener));
        }
    }
    return ListenTls(error) && OpenControl(control, error);
}

bool Server::OpenControl(ControlTarget& control, std::string& error) {
    std::shared_ptr<const HostConfig> config = CurrentConfig();
    const HostSettings& settings = config->settings;
    auto located = [&config](const char* key) {
        const IniItem* item = FindIniItem(config->items, "Control", key);
        return config->fileName + ":" + std::to_string(item ? item->line : 0) + ": ";
    };
    if (!settings.controlSocket.empty()) {
        // The callback keeps a reference to control, so control has to outlive the socket. It is
        // opened here, where a failure can still be returned, and started in Run.
        controlSocket_ = std::make_unique<ControlSocket>(
            control_, [&control](const std::string& line, const ControlReply& reply) {
                ControlAnswer(control, line, reply);
            });
        std::string reason;
        if (!controlSocket_->Open(settings.controlSocket, settings.controlMode, reason)) {
            error = located("socket") + reason;
            return false;
        }
    }
    if (!settings.metricsListen.empty()) {
        metricsEndpoint_ = std::make_unique<MetricsEndpoint>(
            control_, [this] { return MetricsText(RelaysInFlight(), ReadinessNow()); }, readiness_);
        std::string reason;
        if (!metricsEndpoint_->Open(*EndpointOf(settings.metricsListen), reason)) {
            error = located("metrics-listen") + reason;
            return false;
        }
    }
    return true;
}

const ServerOptions& Server::Options() const {
    return options_;
}

std::chrono::system_clock::time_point Server::StartedAt() const {
    return startedAt_;
}

std::chrono::steady_clock::duration Server::Uptime() const {
    return std::chrono::steady_clock::now() - startedSteady_;
}

std::string Server::ControlSocketPath() const {
    return controlSocket_ ? controlSocket_->Path() : std::string();
}

std::string Server::MetricsAddress() const {
    return metricsEndpoint_ ? metricsEndpoint_->AddressText() : std::string();
}

std::vector<size_t> Server::RelaysInFlight() {
    std::vector<size_t> counts;
    counts.reserve(workers_.size());
    for (const std::unique_ptr<Worker>& worker : workers_)
        counts.push_back(FibersOf(worker->loop).Busy());
    return counts;
}

std::shared_ptr<Session> Server::SessionWithId(int32_t id) {
    std::lock_guard lock(sessionsMutex_);
    auto found = sessions_.find(id);
    return found == sessions_.end() ? nullptr : found->second;
}

namespace {

Server::Peer PeerOf(const asio::ip::tcp::socket& socket) {
    asio::error_code error;
    asio::ip::tcp::endpoint peer = socket.remote_endpoint(error);
    if (error) return std::nullopt;
    return peer;
}

}  // namespace

// Each conversation, whichever listener took it, goes to the next worker's
// loop in turn, and OnAccepted runs there: its socket is that loop's alone.
void Server::Accept(Listener& listener, Intake intake) {
    listener.StartHandingOver(
        [this, intake, label = listener.Label()](asio::ip::tcp::socket socket, uint64_t order) {
            auto id = static_cast<int32_t>(order);
            Peer peer = PeerOf(socket);
            if (intake == Intake::Proxy) {
                TakeProxyHeader(std::move(socket), id, label, peer);
                return;
            }
            // Before a handshake: a refused client costs no key exchange.
            if (peer && Refused(*peer, label)) return;
            if (intake == Intake::Tls) {
                TakeTlsHandshake(std::move(socket), id, label, peer);
                return;
            }
            OnAccepted(std::move(socket), id, peer);
        },
        [this]() -> Listener::Placement {
            // Round robin: with 3 workers the sockets go to 0, 1, 2, 0. The read and the advance
            // are separate steps, so this callback must run on one thread only.
            Worker& worker = *workers_[nextWorker_];
            nextWorker_ = (nextWorker_ + 1) % workers_.size();
            return {&worker.loop, static_cast<uint64_t>(NextConversationId())};
        });
}

// A PROXY listener believes its header only from a proxy the operator
// named: anyone else could claim any address.
void Server::TakeProxyHeader(asio::ip::tcp::socket socket, int32_t id, const std::string& label,
                             const Peer& peer) {
    std::string peerText = peer ? EndpointText(*peer) : std::string("an unknown address");
    std::shared_ptr<const HostConfig> config = CurrentConfig();
    if (!peer || !AnyBlockHolds(config->settings.proxyFrom, peer->address())) {
        CountAddressRefusal(AddressRefusal::ProxyFrom);
        refusals_.Note(peer ? peer->address().to_string() : peerText,
                       "plvk-host: connection from " + peerText + " to " + label +
                           " refused: not in [Host] proxy-from");
        return;
    }
    ProxyIntake::Start(std::move(socket), peerText, label,
                       std::chrono::seconds(config->settings.headerTimeoutSeconds),
                       config->settings.maxHeaderBytes,
                       [this, id, label, peer](asio::ip::tcp::socket proxied, const Peer& client) {
                           // A LOCAL header, or none: the proxy's own address.
                           Peer source = client ? client : peer;
                           if (source && Refused(*source, label)) return;
                           OnAccepted(std::move(proxied), id, source);
                       });
}

// [Host] deny, then allow, for a client's address; a refusal is logged once a
// second for each address at most.
bool Server::Refused(const asio::ip::tcp::endpoint& client, const std::string& label) {
    std::shared_ptr<const HostConfig> config = CurrentConfig();
    const HostSettings& settings = config->settings;
    std::optional<AddressRefusal> why;
    // Deny is tested first and wins: an address in both lists is refused. An empty allow list lets
    // in whoever deny does not name.
    if (AnyBlockHolds(settings.deny, client.address())) {
        why = AddressRefusal::Deny;
    } else if (!settings.allow.empty() && !AnyBlockHolds(settings.allow, client.address())) {
        why = AddressRefusal::NotAllowed;
    }
    if (!why) return false;
    CountAddressRefusal(*why);
    refusals_.Note(client.address().to_string(),
                   "plvk-host: connection from " + EndpointText(client) + " to " + label +
                       " refused: " +
                       (*why == AddressRefusal::Deny ? "in [Host] deny" : "not in [Host] allow"));
    return true;
}

// Drawn on the acceptor's thread, so that ids go in the order clients came;
// they start again at 1 rather than run past what an id can hold.
int32_t Server::NextConversationId() {
    int32_t id = nextId_.load(std::memory_order_relaxed);
    // A plain increment could not wrap to 1, hence the exchange loop: if another thread drew
    // first, id is reloaded with the new value and tried again. Drawing 2147483647 leaves 1 as the
    // next. The order is relaxed because only the number itself matters.
    while (!nextId_.compare_exchange_weak(
        id, id == std::numeric_limits<int32_t>::max() ? 1 : id + 1, std::memory_order_relaxed)) {
    }
    return id;
}

void Server::OnAccepted(asio::ip::tcp::socket socket, int32_t id, const Peer& peer,
                        std::unique_ptr<TlsStream> tls) {
    CountAccepted();
    std::string peerText = peer ? EndpointText(*peer) : std::string("unknown");
    HostConversation* conversation = nullptr;
    std::shared_ptr<Session> session;
    {
        std::lock_guard lock(sessionsMutex_);
        // Read under the lock with which BeginStop sets it: a session is either entered before
        // BeginStop takes its list or not at all. On return the socket closes as it goes out of
        // scope.
        if (stopping_) return;
        conversation = NewHostConversation(nullptr);
        try {
            if (conversation != nullptr)
                session = std::make_shared<Session>(*this, std::move(socket), conversation,
                                                    peerText, std::move(tls));
        } catch (const std::exception&) {
            FreeConversationRecords(conversation);
            session = nullptr;
        }
        if (session) {
            conversation->side->owner = session.get();
            // Ids come round again only after billions; one still in use then is skipped.
            while (sessions_.count(id) != 0) id = NextConversationId();
            // The id may have changed in the loop above; the record and the map key have to agree,
            // since SessionReleased erases by id.
            conversation->context.conversationId = id;
            sessions_.emplace(conversation->context.conversationId, session);
            AddLiveConversations(1);
        }
    }
    if (session) {
        // Outside the lock, because SessionReleased takes sessionsMutex_ as well and a session may
        // be over soon after it starts.
        session->Start();
    } else {
        CountRefused();
        WriteHostLogLine("plvk-host: out of memory for a new conversation from " +
                         (peer ? peerText : std::string("an unknown address")) +
                         "; connection refused");
    }
}

void Server::SessionReleased(int32_t id) {
    bool lastOne = false;
    {
        std::lock_guard lock(sessionsMutex_);
        sessions_.erase(id);
        // Decided under the lock, so of sessions ending together only the one that empties the map
        // sees true.
        lastOne = stopping_ && sessions_.empty();
    }
    // Posted because this may run on a worker's thread, while the timers and signals FinishStop
    // cancels belong to the control loop.
    if (lastOne) asio::post(control_, [this] { FinishStop(); });
}

std::vector<std::shared_ptr<Session>> Server::SessionsAfter(int32_t after, size_t most) {
    std::lock_guard lock(sessionsMutex_);
    std::vector<std::shared_ptr<Session>> some;
    // upper_bound starts just past after, so a caller pages through by passing the last id it got:
    // with 3, 7 and 9 open, after 3 and most 1 give 7.
    for (auto at = sessions_.upper_bound(after); at != sessions_.end() && some.size() < most; ++at)
        some.push_back(at->second);
    return some;
}

std::vector<std::shared_ptr<Session>> Server::OpenSessions() {
    std::lock_guard lock(sessionsMutex_);
    std::vector<std::shared_ptr<Session>> open;
    open.reserve(sessions_.size());
    for (auto& [id, session] : sessions_) open.push_back(session);
    return open;
}

void Server::TickLoopClock(Worker& worker) {
    // Each wait is set again from its own handler, so refreshes are a tick plus the handler's
    // delay apart. The worker is held by reference and has to outlive its loop's run.
    worker.clockTick.expires_after(LoopClockTick);
    worker.clockTick.async_wait([&worker](const asio::error_code& error) {
        if (error) return;
        worker.clock.Refresh();
        TickLoopClock(worker);
    });
}

void Server::WaitForSignal() {
    signals_.async_wait([this](const asio::error_code& error, int signal) {
        if (error) return;
        OnSignal(signal);
        // One async_wait delivers one signal, so it is asked for again after each. After
        // FinishStop the new wait never completes, as the loop is stopped.
        WaitForSignal();
    });
}

void Server::OnSignal(int signal) {
    if (signal == SIGHUP) {
        Reload();
        return;
    }
    if (signal == SIGUSR1) {
        ReopenFiles();
        return;
    }
    OnStopSignal();
}

Readiness Server::ReadinessNow() const {
    return readiness_.load();
}

bool Server::SetDraining(bool draining) {
    Readiness wanted = draining ? Readiness::Draining : Readiness::Ready;
    Readiness now = readiness_.load();
    // A stop cannot be taken back. The state is read and written in two steps, so this has to run
    // where OnStopSignal does, on the control loop, or it could overwrite Stopping.
    if (now == Readiness::Stopping) return false;
    if (now == wanted) return true;
    readiness_.store(wanted);
    WriteHostLogLine(draining ? "plvk-host: draining: /ready answers 503 until the ready command"
                              : "plvk-host: ready: /ready answers 200");
    return true;
}

// A balancer checking /ready takes the host out of rotation during
// drain-seconds, while it still accepts, so that no connect is refused; the
// graceful stop comes after. A second signal cuts the wait short; one
// during the grace time changes nothing.
void Server::OnStopSignal() {
    // exchange sets Stopping and tells in one step whether it was set before, which marks this as
    // a later signal. With 10 drain seconds and signals at 0 and 4 seconds, the stop begins at 4.
    if (readiness_.exchange(Readiness::Stopping) == Readiness::Stopping) {
        drainTimer_.cancel();
        BeginStop();
        return;
    }
    size_t seconds = CurrentConfig()->settings.drainSeconds;
    if (seconds == 0) {
        BeginStop();
        return;
    }
    WriteHostLogLine("plvk-host: draining: /ready answers 503; stopping in " +
                     std::to_string(seconds) + " seconds");
    drainTimer_.expires_after(std::chrono::seconds(seconds));
    drainTimer_.async_wait([this](const asio::error_code& error) {
        // A cancelled wait brings an error and does nothing; had the timer already fired, a second
        // BeginStop returns at stopping_.
        if (!error) BeginStop();
    });
}

// Returns an empty string on success, else the reason, which is logged as well. The steps that can
// fail come first and the installs after them. The callback sent runs once the settings event has
// gone out, perhaps later than the return, and not at all when the reload fails.
std::string Server::Reload(std::function<void()> sent) {
    ConfigLoad load = LoadConfig(options_.configFile);
    if (!load.config) {
        WriteHostLogLine("plvk-host: configuration not reloaded: " + load.error);
        return load.error;
    }
    // Checked before anything is applied: a key that fails keeps the whole
    // configuration in force, the certificate and key in force with it.
    std::shared_ptr<const TlsContext> tls;
    if (std::string reason = PrepareTlsReload(*load.config, tls); !reason.empty()) {
        WriteHostLogLine("plvk-host: configuration not reloaded: " + reason +
                         "; the TLS certificate and key in force stay");
        return reason;
    }
    const AccessLogSettings& accessLog = load.config->settings.accessLog;
    AccessSinkOpening access = OpenAccessSink(accessLog);
    if (!access.error.empty()) {
        std::string reason = options_.configFile + ":" + std::to_string(accessLog.line) +
                             ": cannot open the access log " + access.error;
        WriteHostLogLine("plvk-host: configuration not reloaded: " + reason);
        return reason;
    }
    std::string error;
    const char* failedKey = nullptr;
    // The last step that can fail, so that a refusal before it leaves the output settings as they
    // were. On failure failedKey names the key whose line is reported.
    if (!ApplyOutputSettings(load.config->settings, error, failedKey)) {
        const IniItem* item = FindIniItem(load.config->items, "Host", failedKey);
        std::string reason = options_.configFile + ":" + std::to_string(item ? item->line : 0) +
                             ": cannot open " + error;
        WriteHostLogLine("plvk-host: configuration not reloaded: " + reason);
        return reason;
    }
    InstallAccessLog(std::move(access.sink), accessLog.format);
    if (!access.warning.empty()) WriteHostLogLine("plvk-host: warning: " + access.warning);
    for (const std::string& warning : load.warnings) WriteHostLogLine("plvk-host: " + warning);
    InstallTls(std::move(tls));
    // The notes compare the settings in force with the new ones, so they have to come before
    // InstallConfig replaces the former.
    ReloadFacts facts{options_.configFile, options_.listen, options_.listenFromCommandLine};
    for (const std::string& note :
         ReloadNotes(facts, CurrentConfig()->settings, load.config->settings))
        WriteHostLogLine(note);
    InstallConfig(load.config);
    // A count, not a flag: three reloads while one event is held back give one event but three log
    // lines.
    ++reloadsToAnnounce_;
    SendSettingsEvent(std::move(sent));
    return {};
}

// For log rotation: files renamed away are created anew at their paths.
std::vector<std::string> Server::ReopenFiles() {
    std::vector<std::string> failures = ReopenOutputFiles();
    for (std::string& failure : ReopenAccessLog()) failures.push_back(std::move(failure));
    for (const std::string& failure : failures) WriteHostLogLine("plvk-host: " + failure);
    WriteHostLogLine("plvk-host: log and trace files reopened");
    return failures;
}

void Server::SendSettingsEvent(std::function<void()> sent) {
    // Kept until an event goes out, so one event answers every caller that came while it was held
    // back.
    if (sent) whenSettingsSent_.push_back(std::move(sent));
    if (settingsEventPending_) return;
    std::optional<std::chrono::system_clock::duration> wait = settingsPacing_.WaitBeforeEvent();
    if (!wait) {
        options_.connectorMain(4, nullptr);
        // Announced only now: from here on conversations take up the new settings.
        for (; reloadsToAnnounce_ > 0; --reloadsToAnnounce_)
            WriteHostLogLine("plvk-host: configuration reloaded");
        std::vector<std::function<void()>> waiting;
        // Swapped out first, as a callback may ask for another event and add to whenSettingsSent_,
        // which would upset the loop over it.
        waiting.swap(whenSettingsSent_);
        for (std::function<void()>& call : waiting) call();
        return;
    }
    settingsEventPending_ = true;
    settingsTimer_.expires_after(*wait);
    settingsTimer_.async_wait([this](const asio::error_code& error) {
        // Cleared before the call below, which would otherwise return at once as if an event were
        // still to come. The pacing is asked again then and may set another wait.
        settingsEventPending_ = false;
        if (!error) SendSettingsEvent();
    });
}

// Every conversation answers the complete requests it has already received
// and then closes; the stop ends when the last one has, or at the grace time.
void Server::BeginStop() {
    {
        std::lock_guard lock(sessionsMutex_);
        // The drain timer and a second signal can both lead here; the first to arrive does the
        // stop.
        if (stopping_) return;
        stopping_ = true;
    }
    std::vector<std::shared_ptr<Session>> open = OpenSessions();
    WriteHostLogLine("plvk-host: stopping; " + std::to_string(open.size()) + " conversations open");
    for (std::unique_ptr<Listener>& listener : listeners_) listener->Close();
    for (std::unique_ptr<Listener>& listener : proxyListeners_) listener->Close();
    for (std::unique_ptr<Listener>& listener : tlsListeners_) listener->Close();
    if (open.empty()) {
        // With no session open there is no SessionReleased to finish the stop.
        FinishStop();
        return;
    }
    for (const std::shared_ptr<Session>& session : open) session->Stop();
    graceTimer_.expires_after(std::chrono::seconds(CurrentConfig()->settings.graceSeconds));
    graceTimer_.async_wait([this](const asio::error_code& error) {
        if (!error) CloseRemaining();
    });
}

// A close ends a conversation's wait on its region at once, so that none
// holds the stop for as long as its reply timeout.
void Server::CloseRemaining() {
    for (const std::shared_ptr<Session>& session : OpenSessions())
        session->Close("closed: grace time over", CloseCause::Stop);
    // The timer of the grace time is used again. With 30 grace seconds the stop ends after about
    // 32 at most, sooner if the last SessionReleased comes first.
    graceTimer_.expires_after(FinalWait);
    graceTimer_.async_wait([this](const asio::error_code& error) {
        if (!error) FinishStop();
    });
}

void Server::FinishStop() {
    // Reached from the last SessionReleased, from BeginStop and from the final wait. Two of them
    // can come, as when the last session ends just before BeginStop takes its list, and the second
    // must do nothing.
    if (stopFinished_) return;
    stopFinished_ = true;
    graceTimer_.cancel();
    drainTimer_.cancel();
    settingsTimer_.cancel();
    asio::error_code ignored;
    signals_.cancel(ignored);
    if (controlSocket_) controlSocket_->Close();
    if (metricsEndpoint_) metricsEndpoint_->Close();
    // Comes last, as it makes the control loop's run return without taking further handlers; Run
    // then goes on to the workers.
    control_.stop();
}

int Server::Run() {
    // A fixed threshold keeps every large message buffer in a mapping of its
    // own, so that its memory goes back to the system when it is freed
    // rather than staying in the heap.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);  // NOLINT(concurrency-mt-unsafe): no worker runs yet
    WaitForSignal();
    for (std::unique_ptr<Listener>& listener : listeners_) Accept(*listener, Intake::Plain);
    for (std::unique_ptr<Listener>& listener : proxyListeners_) Accept(*listener, Intake::Proxy);
    for (std::unique_ptr<Listener>& listener : tlsListeners_) Accept(*listener, Intake::Tls);
    if (controlSocket_) controlSocket_->Start();
    if (metricsEndpoint_) metricsEndpoint_->Start();
    for (std::unique_ptr<Worker>& worker : workers_) {
        // Runs on the worker's own loop; without it the clock would first be read a whole tick, 50
        // ms, after the start.
        asio::post(worker->loop, [&clock = worker->clock] { clock.Refresh(); });
        TickLoopClock(*worker);
        worker->thread =
            std::thread([&loop = worker->loop] { RunLoggingFailures(loop, "worker"); });
    }
    RunLoggingFailures(control_, "control");
    size_t waiting = 0;
    for (std::unique_ptr<Worker>& worker : workers_) {
        worker->work.reset();
        // stop makes run return without the handlers still queued. Busy is read only after the
        // join, when the worker's thread can no longer change the count.
        worker->loop.stop();
        worker->thread.join();
        waiting += FibersOf(worker->loop).Busy();
    }
    // Every loop has ended, so every access-log line is buffered; what the
    // stop says of them comes before its last line.
    StopAccessLog();
    // Only a conversation whose close never came would leave one; its fiber
    // is left suspended, never destroyed.
    if (waiting != 0)
        WriteHostLogLine("plvk-host: " + std::to_string(waiting) +
                         " relayed requests still waiting on a region at the stop");
    std::vector<uint32_t> regions = OpenRegionConversations();
    // FreeConversationRecords only unties a handle, so one that was never ended is still listed
    // here.
    for (uint32_t handle : regions) {
        WriteHostLogLine("plvk-host: region conversation " + std::to_string(handle) + " left open");
    }
    WriteHostLogLine("plvk-host: stopped; live blocks: " + std::to_string(LiveBlocks()) +
                     "; open region conversations: " + std::to_string(regions.size()));
    std::lock_guard lock(sessionsMutex_);
    // Sessions that never reported their end are let go here, after the joins, so no handler of
    // theirs can be running.
    sessions_.clear();
    return 0;
}
