#include "plvk-host/server/server.h"

#include <malloc.h>

#include <asio/post.hpp>
#include <chrono>
#include <csignal>
#include <latch>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "plvk-host/admin/control_commands.h"
#include "plvk-host/admin/control_socket.h"
#include "plvk-host/admin/metrics_endpoint.h"
#include "plvk-host/base/endpoint.h"
#include "plvk-host/base/on_loop.h"
#include "plvk-host/config/config.h"
#include "plvk-host/conversation/loop_clock.h"
#include "plvk-host/conversation/session.h"
#include "plvk-host/fiber/fiber.h"
#ifdef PLVK_HAS_URING
#include "plvk-host/net/uring_loop.h"
#include "plvk-host/net/uring_transport.h"
#endif
#include "plvk-host/hostops/host_state.h"
#include "plvk-host/output/access_log.h"
#include "plvk-host/output/metrics.h"
#include "plvk-host/output/output.h"
#include "plvk-host/regions/region_backend.h"
#include "plvk-host/regions/region_checker.h"
#include "plvk-host/regions/region_resolver.h"
#include "plvk-host/regions/region_server.h"

namespace plvk {

namespace {

// A handler that throws is logged and the context runs on: one failed
// conversation must not stop the host.
void RunLoggingFailures(asio::io_context& context, const char* who) {
    for (;;) {
        try {
            context.run();
            return;
        } catch (const std::exception& failure) {
            WriteHostLogLine(std::string("plvk-host: ") + who + " caught: " + failure.what());
        }
    }
}

// The names a socket unit gives its sockets (FileDescriptorName=).
const char* KindName(ListenerKind kind) {
    switch (kind) {
    case ListenerKind::Plain:
        return "plain";
    case ListenerKind::Proxy:
        return "proxy";
    case ListenerKind::Tls:
        return "tls";
    case ListenerKind::ProxyTls:
        return "tls-proxy";
    }
    return "plain";
}

// How the log names a listener of kind, before its address.
const char* LabelOf(ListenerKind kind) {
    switch (kind) {
    case ListenerKind::Plain:
        return "the listener ";
    case ListenerKind::Proxy:
        return "the PROXY listener ";
    case ListenerKind::Tls:
        return "the TLS listener ";
    case ListenerKind::ProxyTls:
        return "the PROXY TLS listener ";
    }
    return "the listener ";
}

}  // namespace

Server::Server(const ServerOptions& options)
    : options_(options),
      sources_(CurrentConfig()->settings.sourceTableSize),
      signals_(control_, SIGHUP, SIGTERM, SIGINT),
      settingsTimer_(control_),
      graceTimer_(control_),
      drainTimer_(control_),
      serviceTimer_(control_),
      heldLogTimer_(control_),
      rateTimer_(control_),
      intake_(
          tls_, sources_, [this](Arrival arrival) { OnArrival(std::move(arrival)); },
          [this] { OnIntakesSettled(); }) {
    signals_.add(SIGUSR1);
    for (unsigned i = 0; i < options_.threads; ++i) workers_.push_back(std::make_unique<Worker>());
}

Server::~Server() {
    if (reloadThread_.joinable()) reloadThread_.join();
}

ConnectorMainFunction Server::Connector() const {
    return options_.connectorMain;
}

const std::string& Server::ListenerText() const {
    return listeners_.front().text;
}

std::vector<std::string> Server::TextsOf(ListenerKind kind) const {
    std::vector<std::string> texts;
    for (const Listener& listener : listeners_)
        if (listener.kind == kind) texts.push_back(listener.text);
    return texts;
}

std::vector<std::string> Server::ListenerTexts() const {
    return TextsOf(ListenerKind::Plain);
}

std::vector<std::string> Server::ProxyListenerTexts() const {
    return TextsOf(ListenerKind::Proxy);
}

std::vector<std::string> Server::TlsListenerTexts() const {
    return TextsOf(ListenerKind::Tls);
}

std::vector<std::string> Server::TlsProxyListenerTexts() const {
    return TextsOf(ListenerKind::ProxyTls);
}

// "FILE:LINE: " of the item that names a listener of kind, empty for the
// command line's, or the default when the file names none.
std::string Server::ListenItemLocation(const HostConfig& config, ListenerKind kind) const {
    if (kind == ListenerKind::Tls) return ItemLocation(config, "TLS", "listen");
    if (kind == ListenerKind::ProxyTls) return ItemLocation(config, "TLS", "proxy-listen");
    if (kind == ListenerKind::Proxy) return ItemLocation(config, "Host", "proxy-listen");
    bool fromFile =
        !options_.listenFromCommandLine && FindIniItem(config.items, "Host", "listen") != nullptr;
    return fromFile ? ItemLocation(config, "Host", "listen") : std::string();
}

bool Server::Listen(ControlTarget& control, std::string& error) {
    bool listening = ListenOnEvery(error) && OpenControl(control, error);
    // After the metrics listener, which may take one too.
    CloseUntakenSockets();
    return listening;
}

// Every listener of the command line and the configuration, in one list:
// the plain ones, [Host] proxy-listen, then [TLS] listen and proxy-listen,
// whose context is built before the first of them opens.
bool Server::ListenOnEvery(std::string& error) {
    std::shared_ptr<const HostConfig> config = CurrentConfig();
    struct Wanted {
        ListenerKind kind;
        asio::ip::tcp::endpoint address;
    };
    std::vector<Wanted> wanted;
    for (const asio::ip::tcp::endpoint& address : options_.listen)
        wanted.push_back({ListenerKind::Plain, address});
    for (const std::string& text : config->settings.proxyListen)
        wanted.push_back({ListenerKind::Proxy, *EndpointOf(text)});
    for (const std::string& text : config->settings.tls.listen)
        wanted.push_back({ListenerKind::Tls, *EndpointOf(text)});
    for (const std::string& text : config->settings.tls.proxyListen)
        wanted.push_back({ListenerKind::ProxyTls, *EndpointOf(text)});
    for (const Wanted& one : wanted) {
        bool speaksTls = one.kind == ListenerKind::Tls || one.kind == ListenerKind::ProxyTls;
        if (speaksTls && !tls_.Current()) {
            error = tls_.Start(*config);
            if (!error.empty()) return false;
        }
        auto acceptor = std::make_unique<Acceptor<asio::ip::tcp>>(control_, std::string());
        asio::ip::tcp::endpoint local;
        if (asio::error_code failure =
                TakeOrBind(acceptor->Socket(), KindName(one.kind), one.address, local)) {
            error = ListenItemLocation(*config, one.kind) + "cannot listen on " +
                    EndpointText(one.address) + ": " + failure.message();
            return false;
        }
        std::string text = EndpointText(local);
        acceptor->SetLabel(LabelOf(one.kind) + text);
        listeners_.push_back({one.kind, std::move(text), std::move(acceptor)});
    }
    return true;
}

bool Server::OpenControl(ControlTarget& control, std::string& error) {
    std::shared_ptr<const HostConfig> config = CurrentConfig();
    const HostSettings& settings = config->settings;
    auto located = [&config](const char* key) { return ItemLocation(*config, "Control", key); };
    if (!settings.controlSocket.empty()) {
        controlSocket_ = std::make_unique<ControlSocket>(
            control_, [&control](const std::string& line, const ControlReply& reply) {
                ControlAnswer(control, line, reply);
            });
        std::string reason;
        bool replace = handOver_ != nullptr && handOver_->Connected();
        if (!controlSocket_->Open(settings.controlSocket, settings.controlMode, reason, replace)) {
            error = located("socket") + reason;
            return false;
        }
    }
    if (!settings.metricsListen.empty()) {
        metricsEndpoint_ = std::make_unique<MetricsEndpoint>(
            control_,
            [this] { return MetricsText(MetricsGaugesNow(RelaysInFlight(), ReadinessNow())); },
            readiness_);
        std::string reason;
        if (!metricsEndpoint_->Open(*EndpointOf(settings.metricsListen), reason, &handedOver_)) {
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

std::vector<std::string> Server::WorkerIo() const {
    std::vector<std::string> paths;
    paths.reserve(workers_.size());
    for (const std::unique_ptr<Worker>& worker : workers_) paths.push_back(worker->io);
    return paths;
}

std::optional<SessionHandle> Server::SessionWithId(int32_t id) {
    std::lock_guard lock(sessionsMutex_);
    auto found = sessions_.find(id);
    if (found == sessions_.end()) return std::nullopt;
    return found->second;
}

// Each conversation, whichever listener took it, goes to the next worker's
// loop in turn, and its intake runs there: its socket is that loop's alone.
void Server::Accept(Listener& listener) {
    listener.acceptor->StartHandingOver(
        [this, kind = listener.kind, label = listener.acceptor->Label()](
            asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& from, uint64_t order) {
            struct Taken {
                Intake& intake;
                ~Taken() {
                    intake.Taken();
                }
            } taken{intake_};
            if (!socket.is_open()) return;
            intake_.Take(kind, std::move(socket), from, static_cast<int32_t>(order), label);
        },
        [this]() -> Acceptor<asio::ip::tcp>::Placement {
            Worker& worker = *workers_[nextWorker_];
            nextWorker_ = (nextWorker_ + 1) % workers_.size();
            // Accepted: the stop waits for it from here, not only once its loop has it.
            intake_.Expect();
            return {&worker.loop, static_cast<uint64_t>(NextConversationId())};
        });
}

// Drawn on the acceptor's thread, so that ids go in the order clients came;
// they start again at 1 rather than run past what an id can hold.
int32_t Server::NextConversationId() {
    int32_t id = nextId_.load(std::memory_order_relaxed);
    while (!nextId_.compare_exchange_weak(
        id, id == std::numeric_limits<int32_t>::max() ? 1 : id + 1, std::memory_order_relaxed)) {
    }
    return id;
}

// On the worker's loop, once the intake is through. One through during the
// grace time was accepted before the stop and is served as those open at
// it; after the grace time, none begins.
void Server::OnArrival(Arrival arrival) {
    PLVK_ON_LOOP(arrival.transport->Loop());
    CountAccepted();
    const Peer& peer = arrival.peer;
    int32_t id = arrival.id;
    std::string peerText = peer ? EndpointText(*peer) : std::string("unknown");
    std::shared_ptr<Session> session;
    {
        std::lock_guard lock(sessionsMutex_);
        StopState stop = stop_.load(std::memory_order_relaxed);
        if (stop >= StopState::FinalWait) return;
        HostConversation* conversation = NewHostConversation(nullptr);
        // Ids come round again only after billions; one still in use then is skipped.
        while (sessions_.count(id) != 0) id = NextConversationId();
        try {
            if (conversation != nullptr)
                session = std::make_shared<Session>(*this, std::move(arrival.transport),
                                                    conversation, id, peerText);
        } catch (const std::exception&) {
            FreeConversationRecords(conversation);
            session = nullptr;
        }
        if (session) {
            conversation->side->owner = session.get();
            conversation->context.conversationId = id;
            sessions_.emplace(id, SessionHandle(session));
            if (arrival.hold) sourceHolds_.emplace(id, std::move(arrival.hold));
            AddLiveConversations(1);
            // Under the mutex, so that its beginning comes before anything
            // another thread asks of it through the registry.
            using Begins = Session::Begins;
            Begins begins = stop != StopState::Grace ? Begins::Serving
                            : arrival.clientSpoke    ? Begins::StoppingAfterFirstRequest
                                                     : Begins::Stopping;
            session->Start(begins);
            return;
        }
    }
    CountRefused();
    WriteHostLogLine("plvk-host: out of memory for a new conversation from " +
                     (peer ? peerText : std::string("an unknown address")) +
                     "; connection refused");
}

void Server::SessionReleased(int32_t id) {
    bool lastOne = false;
    {
        std::lock_guard lock(sessionsMutex_);
        sessions_.erase(id);
        sourceHolds_.erase(id);
        lastOne = StopMayEnd();
    }
    if (lastOne) asio::post(control_, [this] { FinishStop(); });
}

// From the loop of the intake that ended last.
void Server::OnIntakesSettled() {
    {
        std::lock_guard lock(sessionsMutex_);
        if (!StopMayEnd()) return;
    }
    asio::post(control_, [this] { FinishStop(); });
}

std::vector<SessionHandle> Server::SessionsAfter(int32_t after, size_t most) {
    std::lock_guard lock(sessionsMutex_);
    std::vector<SessionHandle> some;
    for (auto at = sessions_.upper_bound(after); at != sessions_.end() && some.size() < most; ++at)
        some.push_back(at->second);
    return some;
}

std::vector<SessionHandle> Server::OpenSessions() {
    std::lock_guard lock(sessionsMutex_);
    std::vector<SessionHandle> open;
    open.reserve(sessions_.size());
    for (auto& [id, session] : sessions_) open.push_back(session);
    return open;
}

void Server::TickLoopClock(Worker& worker) {
    worker.clockTick.expires_after(LoopClockTick);
    worker.clockTick.async_wait([&worker](const asio::error_code& error) {
        if (error) return;
        worker.clock.Refresh();
        TickLoopClock(worker);
    });
}

void Server::WriteHeldLogLines() {
    intake_.WriteHeldLogLines();
    heldLogTimer_.expires_after(std::chrono::seconds(1));
    heldLogTimer_.async_wait([this](const asio::error_code& error) {
        if (!error) WriteHeldLogLines();
    });
}

void Server::WaitForSignal() {
    signals_.async_wait([this](const asio::error_code& error, int signal) {
        if (error) return;
        OnSignal(signal);
        WaitForSignal();
    });
}

void Server::OnSignal(int signal) {
    PLVK_ON_LOOP(control_);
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

// What a reload's thread made: the file's configuration, and its TLS
// context when there are TLS listeners.
struct Server::PreparedReload {
    ConfigLoad load;
    std::shared_ptr<const TlsContext> tls;
    std::string tlsFailure;
};

// The file is read and the TLS context built on a thread of their own, so
// that a slow disk or a large CA bundle holds no accept, control command or
// /ready meanwhile; what they made is applied on the control loop.
void Server::Reload(ReloadDone done) {
    PLVK_ON_LOOP(control_);
    if (reloading_) {
        // The one running may have read the file before this was asked for.
        if (done) reloadNext_.push_back(std::move(done));
        reloadAgain_ = true;
        return;
    }
    if (done) reloadWaiting_.push_back(std::move(done));
    StartReload();
}

void Server::StartReload() {
    reloading_ = true;
    // A reload during the stop is no reload to systemd: it saw STOPPING=1.
    if (readiness_.load() != Readiness::Stopping) notify_.Reloading();
    // Ended, or about to: its last step was to post what it made.
    if (reloadThread_.joinable()) reloadThread_.join();
    auto prepared = std::make_shared<PreparedReload>();
    auto prepare = [this, prepared] {
        prepared->load = LoadConfig(options_.configFile);
        if (prepared->load.config)
            prepared->tlsFailure = tls_.PrepareReload(*prepared->load.config, prepared->tls);
    };
    try {
        reloadThread_ = std::thread([this, prepared, prepare] {
            prepare();
            asio::post(control_, [this, prepared] { FinishReload(*prepared); });
        });
    } catch (const std::system_error&) {
        // No thread to be had: the loop waits this once rather than reload nothing.
        prepare();
        asio::post(control_, [this, prepared] { FinishReload(*prepared); });
    }
}

void Server::FinishReload(PreparedReload& prepared) {
    PLVK_ON_LOOP(control_);
    std::vector<ReloadDone> waiting;
    waiting.swap(reloadWaiting_);
    auto sent = [waiting] {
        for (const ReloadDone& done : waiting) done({});
    };
    std::string failure = ApplyReload(prepared, sent);
    if (!failure.empty()) {
        for (const ReloadDone& done : waiting) done(failure);
    }
    if (readiness_.load() != Readiness::Stopping)
        notify_.Ready(failure.empty() ? ServiceStatus() : "configuration not reloaded: " + failure);
    reloading_ = false;
    if (!reloadAgain_) return;
    reloadAgain_ = false;
    reloadWaiting_.swap(reloadNext_);
    StartReload();
}

std::string Server::ApplyReload(PreparedReload& prepared, std::function<void()> sent) {
    ConfigLoad& load = prepared.load;
    if (!load.config) {
        WriteHostLogLine("plvk-host: configuration not reloaded: " + load.error);
        return load.error;
    }
    // Checked before anything is applied: a key that fails keeps the whole
    // configuration in force, the certificate and key in force with it.
    if (!prepared.tlsFailure.empty()) {
        WriteHostLogLine("plvk-host: configuration not reloaded: " + prepared.tlsFailure +
                         "; the TLS certificate and key in force stay");
        return prepared.tlsFailure;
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
    if (!ApplyOutputSettings(load.config->settings, error, failedKey)) {
        std::string reason = ItemLocation(*load.config, "Host", failedKey) + "cannot open " + error;
        WriteHostLogLine("plvk-host: configuration not reloaded: " + reason);
        return reason;
    }
    InstallAccessLog(std::move(access.sink), accessLog.format);
    if (!access.warning.empty()) WriteHostLogLine("plvk-host: warning: " + access.warning);
    for (const std::string& warning : load.warnings)
        WriteHostLogLine("plvk-host: warning: " + warning);
    tls_.Install(std::move(prepared.tls));
    ReloadFacts facts{options_.configFile, options_.listen, options_.listenFromCommandLine};
    for (const std::string& note :
         ReloadNotes(facts, CurrentConfig()->settings, load.config->settings))
        WriteHostLogLine(note);
    InstallConfig(load.config);
    if (resolver_) resolver_->Follow();
    if (checker_) checker_->Follow();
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
    if (sent) whenSettingsSent_.push_back(std::move(sent));
    if (settingsEventPending_) return;
    std::optional<std::chrono::system_clock::duration> wait = settingsPacing_.WaitBeforeEvent();
    if (!wait) {
        options_.connectorMain(4, nullptr);
        // Announced only now: from here on conversations take up the new settings.
        for (; reloadsToAnnounce_ > 0; --reloadsToAnnounce_)
            WriteHostLogLine("plvk-host: configuration reloaded");
        std::vector<std::function<void()>> waiting;
        waiting.swap(whenSettingsSent_);
        for (std::function<void()>& call : waiting) call();
        return;
    }
    settingsEventPending_ = true;
    settingsTimer_.expires_after(*wait);
    settingsTimer_.async_wait([this](const asio::error_code& error) {
        settingsEventPending_ = false;
        if (!error) SendSettingsEvent();
    });
}

int Server::Run() {
    // A fixed threshold keeps every large message buffer in a mapping of its
    // own, so that its memory goes back to the system when it is freed
    // rather than staying in the heap.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);  // NOLINT(concurrency-mt-unsafe): no worker runs yet
    WaitForSignal();
    WriteHeldLogLines();
    SampleRates();
    for (Listener& listener : listeners_) Accept(listener);
    if (controlSocket_) controlSocket_->Start();
    if (metricsEndpoint_) metricsEndpoint_->Start();
    resolver_ = std::make_unique<RegionResolver>(control_);
    resolver_->Follow();
    checker_ = std::make_unique<RegionChecker>(control_);
    checker_->Follow();
    FinishHandOver();
    NotifyReady();
    // Every worker has its ring before the control loop accepts or answers,
    // so that the host's descriptors stand still from its first conversation.
    std::latch prepared(static_cast<std::ptrdiff_t>(workers_.size()));
#ifdef PLVK_HAS_URING
    // A worker's backend connections go on its ring with its conversations.
    SetBackendRing(&UringTransportOver);
#endif
    for (std::unique_ptr<Worker>& worker : workers_) {
        asio::post(worker->loop, [&clock = worker->clock] { clock.Refresh(); });
        asio::post(worker->loop, [&worker = *worker, &prepared] {
            // Counted down however the preparation ends, a throw included.
            struct CountDown {
                std::latch& latch;
                ~CountDown() {
                    latch.count_down();
                }
            } done{prepared};
#ifdef PLVK_HAS_URING
            worker.io = PrepareUringLoop(worker.loop);
#endif
        });
        TickLoopClock(*worker);
        worker->thread =
            std::thread([&loop = worker->loop] { RunLoggingFailures(loop, "worker"); });
    }
    prepared.wait();
    RunLoggingFailures(control_, "control");
    if (reloadThread_.joinable()) reloadThread_.join();
    size_t waiting = 0;
    for (std::unique_ptr<Worker>& worker : workers_) {
        worker->work.reset();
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
    intake_.WriteHeldLogLines(true);
    std::vector<uint32_t> regions = OpenRegionConversations();
    for (uint32_t handle : regions) {
        WriteHostLogLine("plvk-host: region conversation " + std::to_string(handle) + " left open");
    }
    WriteHostLogLine("plvk-host: stopped; live blocks: " + std::to_string(LiveBlocks()) +
                     "; open region conversations: " + std::to_string(regions.size()));
    std::lock_guard lock(sessionsMutex_);
    sessions_.clear();
    return 0;
}

}  // namespace plvk
