// The listeners, the worker loops, the signals and the graceful stop.
// Each worker thread runs a loop of its own, and each conversation lives on
// one of them from accept to close. Accepting, signals, settings events and
// every AsyncAction call run on the control loop, which main's thread runs.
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
#include <thread>
#include <vector>

#include "plvk-host/admin/readiness.h"
#include "plvk-host/net/acceptor.h"
#include "plvk-host/output/output.h"
#include "plvk-host/runtime/loop_clock.h"
#include "plvk-host/runtime/reload_notes.h"
#include "plvk-host/runtime/session_host.h"
#include "plvk-host/runtime/settings_pacing.h"
#include "zq_host.h"

class ControlSocket;
class TlsContext;
class TlsStream;
class ControlTarget;
class MetricsEndpoint;
class RegionResolver;
class Session;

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

    // Listens on every address, and opens the control socket, whose commands
    // act on control, and the metrics listener the configuration names; false
    // with error set when one fails. control outlives Run.
    bool Listen(ControlTarget& control, std::string& error);
    // Runs until a stop signal has ended every conversation; the exit status.
    int Run();

    ConnectorMainFunction Connector() const override;
    // "ADDR:PORT" of each listener, in the order given, ports resolved.
    const std::vector<std::string>& ListenerTexts() const;
    // "ADDR:PORT" of each PROXY listener, from [Host] proxy-listen.
    const std::vector<std::string>& ProxyListenerTexts() const;
    // "ADDR:PORT" of each TLS listener, from [TLS] listen.
    const std::vector<std::string>& TlsListenerTexts() const;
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
    std::vector<std::shared_ptr<Session>> OpenSessions();
    // Up to most of them whose ids come after after, in the order of their ids.
    std::vector<std::shared_ptr<Session>> SessionsAfter(int32_t after, size_t most);
    std::shared_ptr<Session> SessionWithId(int32_t id);
    // From any thread: per worker, requests whose event waits on a region.
    std::vector<size_t> RelaysInFlight();
    // As SIGHUP: empty when the configuration was installed, else why not;
    // sent runs once conversations can take it up.
    std::string Reload(std::function<void()> sent = {});
    // As SIGUSR1: the files that could not be opened again.
    std::vector<std::string> ReopenFiles();
    // From any thread: what GET /ready answers.
    Readiness ReadinessNow() const;
    // drain and ready; false, changing nothing, once a stop signal has come.
    bool SetDraining(bool draining);

private:
    struct Worker {
        // Only this loop's thread touches its sockets, the acceptor's
        // included (it hands descriptors over), so their I/O takes no lock.
        asio::io_context loop{ASIO_CONCURRENCY_HINT_UNSAFE_IO};
        asio::executor_work_guard<asio::io_context::executor_type> work{loop.get_executor()};
        asio::steady_timer clockTick{loop};
        LoopClock& clock{LoopClockOf(loop)};
        std::thread thread;
    };

    using Listener = Acceptor<asio::ip::tcp>;

    static void TickLoopClock(Worker& worker);
    enum class Intake : uint8_t { Plain, Proxy, Tls };
    void Accept(Listener& listener, Intake intake);
    // peer: the client's address, as the socket had it at accept or a PROXY
    // header gave it.
    void TakeProxyHeader(asio::ip::tcp::socket socket, int32_t id, const std::string& label,
                         const Peer& peer);
    bool Refused(const asio::ip::tcp::endpoint& client, const std::string& label);
    void OnAccepted(asio::ip::tcp::socket socket, int32_t id, const Peer& peer,
                    std::unique_ptr<TlsStream> tls = nullptr);
    // TLS: the listeners and the context they serve with (server_tls.cpp).
    bool ListenTls(std::string& error);
    void TakeTlsHandshake(asio::ip::tcp::socket socket, int32_t id, const std::string& label,
                          const Peer& peer);
    std::shared_ptr<const TlsContext> CurrentTls();
    // Empty when [TLS] of config loads or no TLS listener runs; else why not.
    std::string PrepareTlsReload(const HostConfig& config,
                                 std::shared_ptr<const TlsContext>& context);
    void InstallTls(std::shared_ptr<const TlsContext> context);
    int32_t NextConversationId();
    void WaitForSignal();
    void OnSignal(int signal);
    void OnStopSignal();
    void BeginStop();
    void CloseRemaining();
    void FinishStop();
    bool OpenControl(ControlTarget& control, std::string& error);

    ServerOptions options_;
    // Before the control loop, so that they outlive an accept still pending
    // on it with a socket of theirs.
    std::vector<std::unique_ptr<Worker>> workers_;
    asio::io_context control_{1};
    size_t nextWorker_ = 0;
    std::vector<std::unique_ptr<Listener>> listeners_;
    std::vector<std::unique_ptr<Listener>> proxyListeners_;
    std::vector<std::unique_ptr<Listener>> tlsListeners_;
    asio::signal_set signals_;
    asio::steady_timer settingsTimer_;
    asio::steady_timer graceTimer_;
    asio::steady_timer drainTimer_;
    std::vector<std::string> listenerTexts_;
    std::vector<std::string> proxyListenerTexts_;
    std::vector<std::string> tlsListenerTexts_;
    // Taken by each handshake on its worker; replaced whole at a reload.
    std::mutex tlsMutex_;
    std::shared_ptr<const TlsContext> tls_;
    // Anyone may knock: the log says so once a second for each address.
    KeyedLogPacer refusals_;
    std::chrono::system_clock::time_point startedAt_ = std::chrono::system_clock::now();
    std::chrono::steady_clock::time_point startedSteady_ = std::chrono::steady_clock::now();
    // Written on the control loop only; the metrics endpoint reads it.
    ReadinessFlag readiness_{Readiness::Ready};
    // After the control loop and readiness_, so that they go before them.
    std::unique_ptr<ControlSocket> controlSocket_;
    std::unique_ptr<MetricsEndpoint> metricsEndpoint_;
    // The names of [Region] backend, on the control loop.
    std::unique_ptr<RegionResolver> resolver_;

    // Touched at accept and at the end of a conversation, never per request.
    std::mutex sessionsMutex_;
    std::map<int32_t, std::shared_ptr<Session>> sessions_;
    std::atomic<int32_t> nextId_{1};
    bool stopping_ = false;

    SettingsPacing settingsPacing_;
    bool settingsEventPending_ = false;
    std::vector<std::function<void()>> whenSettingsSent_;
    int reloadsToAnnounce_ = 0;
    bool stopFinished_ = false;
};
