// What the control commands need of the running host, so that they never
// see the concrete server: its figures, its conversations' figures, and the
// actions a command may take. Every call is made on the control loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "plvk-host/admin/readiness.h"
#include "plvk-host/base/source_table.h"
#include "plvk-host/hostops/host_conversation.h"
#include "plvk-host/output/rate_history.h"

namespace plvk {

// What show info gives of the server itself; the counters and the
// configuration the commands read for themselves.
struct ServerFigures {
    std::string configFile;
    std::string module;
    std::string moduleIdentification;
    unsigned threads = 0;
    std::chrono::system_clock::time_point startedAt{};
    std::chrono::steady_clock::duration uptime{};
    std::vector<std::string> listen;          // "ADDR:PORT" each, ports resolved
    std::vector<std::string> proxyListen;     // the PROXY listeners', the same way
    std::vector<std::string> tlsListen;       // the TLS listeners'
    std::vector<std::string> tlsProxyListen;  // the PROXY TLS listeners'
    std::string controlSocket;                // empty for none
    std::string metricsAddress;               // empty for none
    // Per worker, in worker order: requests whose event waits on a region now.
    std::vector<size_t> relaysInFlight;
    // Per worker: "io_uring", or "epoll (why)".
    std::vector<std::string> workerIo;
    Readiness readiness = Readiness::Ready;
    RecentRates rates;
};

// What show sources gives: the table the per-source limits count in, and
// its busiest sources.
struct SourcesFigures {
    size_t tracked = 0;
    size_t capacity = 0;
    uint64_t uncounted = 0;  // admissions the full table could not count
    std::vector<SourceFigures> busiest;
};

// [Trace] items as the context store answers them for one conversation now.
struct ConversationTrace {
    std::optional<std::string> trace;
    std::optional<std::string> dataTrace;
    std::optional<std::string> file;
    std::optional<TraceOverride> override;
};

struct ConversationFigures {
    int32_t id = 0;
    std::string peer;
    std::chrono::steady_clock::duration age{};
    std::chrono::steady_clock::duration idle{};
    uint64_t requests = 0;
    uint64_t bytesIn = 0;
    uint64_t bytesOut = 0;
    int32_t state = 0;  // the context's, as the last event left it
    bool requestInFlight = false;
    int32_t receiveTimeout = 0;
    // Of a TLS listener's conversation: "TLSv1.3 TLS_AES_256_GCM_SHA384", and
    // the verified client certificate's subject; empty otherwise.
    std::string tls;
    std::string clientCertificate;
    // None once the conversation has begun to end.
    std::optional<ConversationTrace> trace;
};

// How an action on one conversation went.
enum class Reach {
    Done,
    NoConversation,
    Closing,        // its end has begun: no AsyncAction may start
    NotRegistered,  // the connector has no AsyncAction callback
};

struct AsyncOutcome {
    Reach reach = Reach::Done;
    int32_t result = 0;  // the callback's, when Done
};

// A listening socket a new host may take; the descriptor stays this host's.
struct HandedListener {
    int fd = -1;
    std::string kind;     // "plain", "proxy", "tls" or "metrics"
    std::string address;  // "ADDR:PORT", the port resolved
};

class ControlTarget {
public:
    virtual ~ControlTarget() = default;

    virtual ServerFigures Figures() = 0;
    // Up to most of the open conversations whose ids come after after, in
    // the order of their ids.
    virtual std::vector<ConversationFigures> ConversationsAfter(int32_t after, size_t most) = 0;
    virtual std::optional<ConversationFigures> Conversation(int32_t id) = 0;
    // As SourceTable::Busiest gives them.
    virtual SourcesFigures Sources(size_t most) = 0;
    // The connector's AsyncAction callback with action (ZqAsyncShutdown,
    // ZqAsyncClose, ZqAsyncSend), as the region server calls it.
    virtual AsyncOutcome Async(int32_t id, int32_t action) = 0;
    // Nullopt returns the conversation to the configuration's trace settings.
    virtual Reach SetTrace(int32_t id, std::optional<TraceOverride> override) = 0;
    // Sends the settings event; sent runs once it has gone.
    virtual void SendSettingsEvent(std::function<void()> sent) = 0;
    // As SIGHUP. done runs once, later or at once: with why the configuration
    // was not installed, or with nothing once conversations can take it up.
    virtual void Reload(std::function<void(const std::string& failure)> done) = 0;
    // As SIGUSR1: the files that could not be opened again.
    virtual std::vector<std::string> ReopenFiles() = 0;
    virtual std::string MetricsText() = 0;
    // drain (true) and ready (false): what GET /ready answers from now on,
    // while every conversation is served as before. False, changing nothing,
    // once a stop signal has come.
    virtual bool SetDraining(bool draining) = 0;
    // Every listening socket, for a new host to take; nullopt once a stop
    // has begun.
    virtual std::optional<std::vector<HandedListener>> ListenersToHandOver() = 0;
    // Accepts no more, at once, and stops gracefully after the seconds it
    // gives; nullopt, changing nothing, once a stop has begun.
    virtual std::optional<size_t> StopAfterHandOver() = 0;
};

}  // namespace plvk
