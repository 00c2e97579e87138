// The listeners, the worker loops, the registry of sessions, signals and
// reload; the graceful stop is in server_stop.cpp. Each worker thread runs a
// loop of its own, and each conversation lives on one of them from accept to
// close; what comes between accept and its first request is the intake's.
// Accepting, signals, settings events and every AsyncAction call run on the
// control loop, which main's thread runs.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "plvk-host/admin/control_target.h"
#include "plvk-host/admin/hand_over_client.h"
#include "plvk-host/admin/readiness.h"
#include "plvk-host/base/source_table.h"
#include "plvk-host/conversation/loop_clock.h"
#include "plvk-host/conversation/session_handle.h"
#include "plvk-host/conversation/session_host.h"
#include "plvk-host/intake/intake.h"
#include "plvk-host/net/acceptor.h"
#include "plvk-host/net/inherited_sockets.h"
#include "plvk-host/net/tls_serving.h"
#include "plvk-host/output/rate_history.h"
#include "plvk-host/output/service_notify.h"
#include "plvk-host/server/reload_notes.h"
#include "plvk-host/server/settings_pacing.h"
#include "zq_host.h"

namespace plvk {

class ControlSocket;
class MetricsEndpoint;
class RegionChecker;
class RegionResolver;

struct HostConfig;

struct ServerOptions {
    std::string configFile;
    std::vector<asio::ip::tcp::endpoint> listen;
    // The file's [Host] listen is not in force; a reload then says nothing of it.
    bool listenFromCommandLine;
    unsigned threads;
    ConnectorMainFunction connectorMain;
    std::string module;
    std::string moduleIdentification;
};

class Server final : public SessionHost {
public:
    // A client's address, as accept gave it or a PROXY header: the socket
    // of a client that has reset no longer has one. nullopt when not known.
    using Peer = std::optional<asio::ip::tcp::endpoint>;

    explicit Server(const ServerOptions& options);
    ~Server();

    // The service manager's notify socket and the listening sockets it
    // passed (server_service.cpp); before Listen.
    void UseServiceManager(ServiceNotify notify, InheritedSockets inherited);
    // The listening sockets a running host handed over, taken before the
    // service manager's or a bind; once Run accepts on them, the old host is
    // told to stop (server_hand_over.cpp). Before Listen; client outlives Run.
    void UseHandOver(HandOverClient& client);

    // Listens on every address, and opens the control socket, whose commands
    // act on control, and the metrics listener the configuration names; false
    // with error set when one fails. control outlives Run.
    bool Listen(ControlTarget& control, std::string& error);
    // Runs until a stop signal has ended every conversation; the exit status.
    int Run();

    ConnectorMainFunction Connector() const override;
    // "ADDR:PORT" of each listener, in the order given, ports resolved.
    std::vector<std::string> ListenerTexts() const;
    // "ADDR:PORT" of each PROXY listener, from [Host] proxy-listen.
    std::vector<std::string> ProxyListenerTexts() const;
    // "ADDR:PORT" of each TLS listener, from [TLS] listen.
    std::vector<std::string> TlsListenerTexts() const;
    // "ADDR:PORT" of each PROXY TLS listener, from [TLS] proxy-listen.
    std::vector<std::string> TlsProxyListenerTexts() const;
    // The first of them: what conversations are labelled with.
    const std::string& ListenerText() const override;
    // From any thread, once a conversation has ended and its socket is closed.
    void SessionReleased(int32_t id) override;
    // Sends event 4, in a later second than the previous one; then sent runs.
    void SendSettingsEvent(std::function<void()> sent = {});

    // For the control socket, on the control loop.
    const ServerOptions& Options() const;
    std::chrono::system_clock::time_point StartedAt() const;
    std::chrono::steady_clock::duration Uptime() const;
    // Empty when there is none.
    std::string ControlSocketPath() const;
    std::string MetricsAddress() const;
    // From any thread: what other threads may ask of the open conversations.
    std::vector<SessionHandle> OpenSessions();
    // Up to most of them whose ids come after after, in the order of their ids.
    std::vector<SessionHandle> SessionsAfter(int32_t after, size_t most);
    std::optional<SessionHandle> SessionWithId(int32_t id);
    // From any thread: per worker, requests whose event waits on a region.
    std::vector<size_t> RelaysInFlight();
    // Once Run has begun serving: per worker, "io_uring" or "epoll (why)".
    std::vector<std::string> WorkerIo() const;
    // As SIGHUP. The file is read and its TLS context built on a thread of
    // their own, so that no loop waits on a file or on OpenSSL; then, on the
    // control loop, done runs with why the configuration was not installed,
    // or with nothing once conversations can take it up. Asked for while one
    // runs, another follows it, reading the file as it then stands.
    using ReloadDone = std::function<void(const std::string& failure)>;
    void Reload(ReloadDone done = {});
    // As SIGUSR1: the files that could not be opened again.
    std::vector<std::string> ReopenFiles();
    // From any thread: what GET /ready answers.
    Readiness ReadinessNow() const;
    // drain and ready; false, changing nothing, once a stop signal has come.
    bool SetDraining(bool draining);
    // On the control loop: what show info and show sources give (server_sources.cpp).
    RecentRates Rates();
    SourcesFigures Sources(size_t most);
    // For a new host: every listening socket, the metrics one included;
    // nullopt once the stop has begun.
    std::optional<std::vector<HandedListener>> ListenersToHandOver();
    // Accepts no more, at once, and after the seconds it gives, begins the
    // graceful stop; nullopt, changing nothing, once a stop has begun.
    std::optional<size_t> StopAfterHandOver();

private:
    struct Worker {
        // Only this loop's thread touches its sockets, the acceptor's
        // included (it hands descriptors over), so their I/O takes no lock.
        asio::io_context loop{ASIO_CONCURRENCY_HINT_UNSAFE_IO};
        asio::executor_work_guard<asio::io_context::executor_type> work{loop.get_executor()};
        asio::steady_timer clockTick{loop};
        LoopClock& clock{LoopClockOf(loop)};
        // What its conversations go through, set as it starts.
        std::string io{"epoll (built without io_uring)"};
        std::thread thread;
    };
    struct Listener {
        ListenerKind kind;
        // "ADDR:PORT", the port resolved.
        std::string text;
        std::unique_ptr<Acceptor<asio::ip::tcp>> acceptor;
    };
    // Where the graceful stop stands (server_stop.cpp). Only the control
    // loop changes it; from Grace on no conversation begins, and the
    // sessions' mutex is held for that step, so that none slips past it.
    enum class StopState : uint8_t {
        Running,
        Draining,   // a stop signal came: /ready answers 503 for drain-seconds
        Grace,      // conversations finish what they have received
        FinalWait,  // the grace time is over: the rest have been closed
        Stopped,
    };

    static void TickLoopClock(Worker& worker);
    bool ListenOnEvery(std::string& error);
    std::string ListenItemLocation(const HostConfig& config, ListenerKind kind) const;
    void Accept(Listener& listener);
    void OnArrival(Arrival arrival);
    struct PreparedReload;
    void StartReload();
    void FinishReload(PreparedReload& prepared);
    // Empty once prepared is in force, else why it is not.
    std::string ApplyReload(PreparedReload& prepared, std::function<void()> sent);
    int32_t NextConversationId();
    void WaitForSignal();
    void WriteHeldLogLines();
    void OnSignal(int signal);
    bool OpenControl(ControlTarget& control, std::string& error);
    std::vector<std::string> TextsOf(ListenerKind kind) const;

    // The graceful stop (server_stop.cpp).
    void OnStopSignal();
    void BeginStop();
    void CloseRemaining();
    void FinishStop();
    bool StopHasBegun();
    bool StopMayEnd();
    void OnIntakesSettled();
    // Takes the socket the service manager passed for this kind and
    // address, or binds one.
    asio::error_code TakeOrBind(asio::ip::tcp::acceptor& socket, std::string_view kind,
                                const asio::ip::tcp::endpoint& address,
                                asio::ip::tcp::endpoint& local);
    void CloseUntakenSockets();
    void FinishHandOver();
    void NotifyReady();
    void TickServiceStatus();
    std::string ServiceStatus();
    void SampleRates();

    ServerOptions options_;
    // Before the workers, so that it outlives a hold still in a handler on
    // their loops (a handshake's).
    SourceTable sources_;
    // Before the control loop, so that they outlive an accept still pending
    // on it with a socket of theirs.
    std::vector<std::unique_ptr<Worker>> workers_;
    asio::io_context control_{1};
    size_t nextWorker_ = 0;
    // In the order they were opened: plain, PROXY, TLS.
    std::vector<Listener> listeners_;
    asio::signal_set signals_;
    asio::steady_timer settingsTimer_;
    asio::steady_timer graceTimer_;
    asio::steady_timer drainTimer_;
    ServiceNotify notify_;
    InheritedSockets inherited_;
    HandOverClient* handOver_ = nullptr;
    InheritedSockets handedOver_;
    asio::steady_timer serviceTimer_;
    // Writes what the intake's pacers held back, once a second.
    asio::steady_timer heldLogTimer_;
    asio::steady_timer rateTimer_;
    RateHistory rates_;
    TlsServing tls_;
    Intake intake_;
    std::chrono::system_clock::time_point startedAt_ = std::chrono::system_clock::now();
    std::chrono::steady_clock::time_point startedSteady_ = std::chrono::steady_clock::now();
    // What GET /ready answers; the metrics endpoint reads it from its loop.
    // Draining by the drain command, Stopping once StopState leaves Running.
    ReadinessFlag readiness_{Readiness::Ready};
    // After the control loop and readiness_, so that they go before them.
    std::unique_ptr<ControlSocket> controlSocket_;
    std::unique_ptr<MetricsEndpoint> metricsEndpoint_;
    // The names of [Region] backend, on the control loop.
    std::unique_ptr<RegionResolver> resolver_;
    std::unique_ptr<RegionChecker> checker_;

    // Touched at accept and at the end of a conversation, never per request.
    std::mutex sessionsMutex_;
    std::map<int32_t, SessionHandle> sessions_;
    // The conversations the per-source limits counted, by id.
    std::unordered_map<int32_t, std::shared_ptr<SourceHold>> sourceHolds_;
    std::atomic<int32_t> nextId_{1};
    std::atomic<StopState> stop_{StopState::Running};

    SettingsPacing settingsPacing_;
    bool settingsEventPending_ = false;
    std::vector<std::function<void()>> whenSettingsSent_;
    int reloadsToAnnounce_ = 0;
    // On the control loop only: the reload running, who waits for it, and
    // who asked since it began.
    bool reloading_ = false;
    std::vector<ReloadDone> reloadWaiting_;
    std::vector<ReloadDone> reloadNext_;
    bool reloadAgain_ = false;
    // Reads the file and builds the TLS context of one reload at a time.
    std::thread reloadThread_;
};

}  // namespace plvk
