#include "plvk-host/admin/control_commands.h"

#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include "connector/items.h"
#include "plvk-host/base/text.h"
#include "plvk-host/config/config.h"
#include "plvk-host/hostops/host_conversation.h"
#include "plvk-host/hostops/host_state.h"
#include "plvk-host/output/metrics.h"
#include "plvk-host/output/output.h"
#include "plvk-host/regions/region_pool.h"
#include "plvk-host/regions/region_server.h"
#include "plvk-host/runtime/server.h"
#include "plvk-host/runtime/session.h"

namespace {

constexpr const char* HelpText =
    "help                                      this list\n"
    "show info                                 the host: version, uptime, configuration, counters\n"
    "show conversations                        one line per open conversation\n"
    "show conversation ID                      one conversation in full\n"
    "show metrics                              the counters in Prometheus' text format\n"
    "shutdown ID                               close conversation ID behind its next reply\n"
    "close ID                                  close conversation ID now\n"
    "send ID                                   an asynchronous send to ID (the connector refuses "
    "it)\n"
    "trace ID on|off [headers|data|dump] [file PATH]\n"
    "                                          trace conversation ID from its next request\n"
    "trace ID default                          conversation ID traces as the configuration says\n"
    "reload                                    reload the configuration, as SIGHUP\n"
    "reopen                                    reopen the log and trace files, as SIGUSR1\n"
    "quit                                      close this connection\n";

std::string Ok(const std::string& text) {
    return text + "\n\n";
}

std::string Error(const std::string& text) {
    return "error: " + text + "\n\n";
}

std::vector<std::string> WordsOf(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// Where the word of that index begins, words split as WordsOf splits them.
size_t WordStart(const std::string& line, size_t index) {
    size_t at = line.find_first_not_of(" \t\n\v\f\r");
    for (; index > 0 && at != std::string::npos; --index) {
        at = line.find_first_not_of(" \t\n\v\f\r", line.find_first_of(" \t\n\v\f\r", at));
    }
    return at == std::string::npos ? line.size() : at;
}

std::optional<int32_t> IdOf(const std::string& text) {
    std::optional<uint64_t> id = DigitsValue(text, INT32_MAX);
    if (!id) return std::nullopt;
    return static_cast<int32_t>(*id);
}

std::string Seconds(std::chrono::steady_clock::duration duration) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(duration).count()) + "s";
}

std::string StampOf(std::chrono::system_clock::time_point at) {
    return HostLogStamp(std::chrono::system_clock::to_time_t(at));
}

const char* StateName(int32_t state) {
    switch (state) {
    case ZqStateRequestReady:
        return "request";
    case ZqStateNewConversation:
        return "new";
    case ZqStateClosing:
        return "closing";
    default:
        return "none";
    }
}

// The data-trace mode as the connector reads the item.
const char* DataTraceName(const std::optional<std::string>& value) {
    return DataTraceModeNames[DataTraceModeFrom(value ? value->c_str() : nullptr)
                                  .value_or(DataTraceOff)];
}

struct TraceView {
    bool known = false;  // false once the conversation has begun to end
    bool on = false;
    std::string dataTrace;
    std::string file;
    std::string override;
};

// What the context store answers the conversation now, taken inside the
// AsyncAction bracket, which keeps its records from going.
TraceView TraceViewOf(Session& session) {
    TraceView view;
    if (!session.BeginAsync()) return view;
    HostSide* side = HostConversationOf(session.Context())->side;
    std::optional<std::string> trace = TraceItemFor(side, "trace");
    std::optional<std::string> file = TraceItemFor(side, "file");
    view.known = true;
    view.on = TraceOnFrom(trace ? trace->c_str() : nullptr);
    view.dataTrace = DataTraceName(TraceItemFor(side, "data-trace"));
    view.file = file ? *file : std::string("-");
    {
        std::lock_guard lock(side->traceOverrideMutex);
        if (const std::optional<TraceOverride>& override = side->traceOverride) {
            view.override = "trace=" + override->trace + " data-trace=" + override->dataTrace +
                            " file=" + override->file.value_or("(configuration)");
        }
    }
    session.EndAsync();
    return view;
}

// The figures a conversation's line and its full view both show, in order.
template <class Add>
void AddFigures(const SessionFigures& figures, Add add) {
    add("id", std::to_string(figures.id));
    add("client", figures.peer);
    add("age", Seconds(figures.age));
    add("idle", Seconds(figures.idle));
    add("requests", std::to_string(figures.requests));
    add("bytes-in", std::to_string(figures.bytesIn));
    add("bytes-out", std::to_string(figures.bytesOut));
    add("state", StateName(figures.state));
    add("in-flight", figures.requestInFlight ? "yes" : "no");
}

std::string ConversationLine(Session& session) {
    std::string line;
    AddFigures(session.Figures(), [&line](const char* key, const std::string& value) {
        line.append(line.empty() ? "" : " ").append(key).append("=").append(value);
    });
    TraceView trace = TraceViewOf(session);
    if (!trace.known) return line + " trace=- data-trace=- file=-\n";
    return line + " trace=" + (trace.on ? "on" : "off") + " data-trace=" + trace.dataTrace +
           " file=" + trace.file + "\n";
}

std::string ShowConversation(Server& server, const std::string& idText) {
    std::optional<int32_t> id = IdOf(idText);
    if (!id) return Error("\"" + idText + "\" is not a conversation id");
    std::shared_ptr<Session> session = server.SessionWithId(*id);
    if (!session) return Error("no conversation " + idText);
    SessionFigures figures = session->Figures();
    std::string text;
    AddFigures(figures, [&text](const char* key, const std::string& value) {
        text.append(key).append(": ").append(value).append("\n");
    });
    text += "receive-timeout: " + std::to_string(figures.receiveTimeout) + "s\n";
    TraceView trace = TraceViewOf(*session);
    if (!trace.known) return text + "trace: - (closing)\n\n";
    return text + "trace: " + (trace.on ? "on" : "off") + "\ndata-trace: " + trace.dataTrace +
           "\ntrace-file: " + trace.file +
           "\ntrace-override: " + (trace.override.empty() ? "none" : trace.override) + "\n\n";
}

std::string ShowConversations(Server& server) {
    std::string text;
    for (const std::shared_ptr<Session>& session : server.OpenSessions())
        text += ConversationLine(*session);
    return text + "\n";
}

std::string ShowInfo(Server& server) {
    const ServerOptions& options = server.Options();
    std::shared_ptr<const HostConfig> config = CurrentConfig();
    std::string listen;
    for (const std::string& address : server.ListenerTexts())
        listen += (listen.empty() ? "" : " ") + address;
    std::string metricsAddress = server.MetricsAddress();
    std::string text;
    auto add = [&text](const std::string& key, const std::string& value) {
        text += key + ": " + value + "\n";
    };
    add("version", PLVK_HOST_VERSION);
    add("pid", std::to_string(::getpid()));
    add("started", StampOf(server.StartedAt()));
    add("uptime", Seconds(server.Uptime()));
    add("config", options.configFile);
    add("config-loaded", StampOf(config->loadedAt));
    add("module", options.module);
    add("module-identification", options.moduleIdentification);
    add("threads", std::to_string(options.threads));
    add("listen", listen);
    add("control-socket", server.ControlSocketPath());
    add("metrics-listen", metricsAddress.empty() ? "none" : metricsAddress);
    add("conversations", std::to_string(LiveConversations()));
    add("max-conversations", std::to_string(config->settings.maxConversations));
    add("region", RegionBackendText(config->settings));
    add("region-conversations", std::to_string(OpenRegionConversations().size()));
    RegionThreadCounts regionThreads = CountRegionThreads();
    add("region-threads", std::to_string(regionThreads.threads));
    add("region-threads-busy", std::to_string(regionThreads.busy));
    add("live-blocks", std::to_string(LiveBlocks()));
    MetricsSnapshot counts = ReadMetrics();
    add("accepted", std::to_string(counts.accepted));
    add("refused", std::to_string(counts.refused));
    for (int cause = 0; cause < CloseCauseCount; ++cause)
        add(std::string("closed-") + CloseCauseName(static_cast<CloseCause>(cause)),
            std::to_string(counts.closed[cause]));
    add("requests", std::to_string(counts.requests));
    add("replies", std::to_string(counts.replies));
    add("bytes-in", std::to_string(counts.bytesIn));
    add("bytes-out", std::to_string(counts.bytesOut));
    for (const auto& [result, count] : counts.connectorResults)
        add("connector-result-" + std::to_string(result), std::to_string(count));
    return text + "\n";
}

// As the region server sends it: from the control loop, inside the
// conversation's AsyncAction bracket.
std::string AsyncAnswer(Server& server, const std::vector<std::string>& words, int32_t action) {
    if (words.size() != 2) return Error("usage: " + words[0] + " ID");
    std::optional<int32_t> id = IdOf(words[1]);
    if (!id) return Error("\"" + words[1] + "\" is not a conversation id");
    std::shared_ptr<Session> session = server.SessionWithId(*id);
    if (!session) return Error("no conversation " + words[1]);
    AsyncActionCallback callback = RegionCallback();
    if (callback == nullptr) return Error("the connector has not registered with the region");
    if (!session->BeginAsync()) return Error("conversation " + words[1] + " is closing");
    // Before the call: the request behind which the close comes may already
    // be under way on the conversation's loop when the call returns.
    if (action == ZqAsyncShutdown) session->NoteShutdownRequested();
    AsyncRequest request{};
    request.conversation = session->Context();
    request.action = action;
    int32_t result = callback(&request);
    session->EndAsync();
    if (result == 0) return Ok("ok (result 0)");
    return Ok("refused (result " + std::to_string(result) + ")");
}

using Reply = std::function<void(std::string)>;

void TraceAnswer(Server& server, const std::string& line, const std::vector<std::string>& words,
                 const Reply& reply) {
    const std::string usage =
        "usage: trace ID on|off [headers|data|dump] [file PATH], or trace ID default";
    if (words.size() < 3) return reply(Error(usage));
    std::optional<int32_t> id = IdOf(words[1]);
    if (!id) return reply(Error("\"" + words[1] + "\" is not a conversation id"));
    std::optional<TraceOverride> override;
    if (words[2] == "default") {
        if (words.size() != 3) return reply(Error(usage));
    } else {
        if (words[2] != "on" && words[2] != "off") return reply(Error(usage));
        override = TraceOverride{words[2] == "on" ? "yes" : "no", "no", std::nullopt};
        size_t next = 3;
        if (next < words.size() &&
            (words[next] == "headers" || words[next] == "data" || words[next] == "dump"))
            override->dataTrace = words[next++];
        if (next < words.size()) {
            if (words[next] != "file" || next + 1 >= words.size()) return reply(Error(usage));
            // The path is the rest of the line, blanks and all.
            std::string path = line.substr(WordStart(line, next + 1));
            while (!path.empty() && (path.back() == ' ' || path.back() == '\t')) path.pop_back();
            override->file = path;
        }
    }
    std::shared_ptr<Session> session = server.SessionWithId(*id);
    if (!session) return reply(Error("no conversation " + words[1]));
    if (!session->BeginAsync()) return reply(Error("conversation " + words[1] + " is closing"));
    SetTraceOverride(HostConversationOf(session->Context())->side, override);
    session->EndAsync();
    // Every conversation reads its settings again at its next request; only
    // this one's answers have changed.
    // The answer waits for the event, so that the next request is traced.
    std::string done =
        Ok("ok: conversation " + words[1] + " takes up " +
           (override ? "its new" : "the configuration's") + " trace settings at its next request");
    server.SendSettingsEvent([reply, done] { reply(done); });
}

}  // namespace

std::string MetricsText() {
    MetricsGauges gauges;
    gauges.openConversations = LiveConversations();
    gauges.regionConversations = static_cast<int64_t>(OpenRegionConversations().size());
    RegionThreadCounts regionThreads = CountRegionThreads();
    gauges.regionThreads = static_cast<int64_t>(regionThreads.threads);
    gauges.regionThreadsBusy = static_cast<int64_t>(regionThreads.busy);
    gauges.liveBlocks = LiveBlocks();
    gauges.lastLoadTime =
        std::chrono::duration<double>(CurrentConfig()->loadedAt.time_since_epoch()).count();
    return PrometheusText(ReadMetrics(), gauges);
}

// The commands that answer at once.
std::string ImmediateAnswer(Server& server, const std::string& line,
                            const std::vector<std::string>& words) {
    const std::string& verb = words[0];
    if (verb == "help" && words.size() == 1) return std::string(HelpText) + "\n";
    if (verb == "show" && words.size() == 2 && words[1] == "info") return ShowInfo(server);
    if (verb == "show" && words.size() == 2 && words[1] == "conversations")
        return ShowConversations(server);
    if (verb == "show" && words.size() == 3 && words[1] == "conversation")
        return ShowConversation(server, words[2]);
    if (verb == "show" && words.size() == 2 && words[1] == "metrics") return MetricsText() + "\n";
    if (verb == "shutdown") return AsyncAnswer(server, words, ZqAsyncShutdown);
    if (verb == "close") return AsyncAnswer(server, words, ZqAsyncClose);
    if (verb == "send") return AsyncAnswer(server, words, ZqAsyncSend);
    if (verb == "reopen" && words.size() == 1) {
        std::string failures;
        for (const std::string& failure : server.ReopenFiles())
            failures += (failures.empty() ? "" : "; ") + failure;
        if (!failures.empty()) return Error(failures);
        return Ok("ok: log and trace files reopened");
    }
    return Error("unknown command \"" + line + "\"; \"help\" lists the commands");
}

void ControlAnswer(Server& server, const std::string& line, const Reply& reply) {
    std::vector<std::string> words = WordsOf(line);
    if (words.empty()) return reply(Error("empty command"));
    if (words[0] == "trace") return TraceAnswer(server, line, words, reply);
    if (words[0] == "reload" && words.size() == 1) {
        std::string failure = server.Reload([reply] {
            reply(Ok("ok: configuration reloaded; conversations take it up at their next request"));
        });
        if (!failure.empty()) reply(Error("configuration not reloaded: " + failure));
        return;
    }
    reply(ImmediateAnswer(server, line, words));
}
