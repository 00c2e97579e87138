#include "plvk-host/admin/control_commands.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include "connector/items.h"
#include "plvk-host/base/text.h"
#include "plvk-host/config/config.h"
#include "plvk-host/hostops/host_state.h"
#include "plvk-host/output/metrics.h"
#include "plvk-host/output/output.h"
#include "plvk-host/regions/backend_pool.h"
#include "plvk-host/regions/region_server.h"

namespace {

constexpr const char* HelpText =
    "help                                      this list\n"
    "show info                                 the host: version, uptime, configuration, counters\n"
    "show conversations                        one line per open conversation\n"
    "show conversation ID                      one conversation in full\n"
    "show metrics                              the counters in Prometheus' text format\n"
    "show backends                             one line per region backend\n"
    "drain backend ADDR                        send no new conversations to backend ADDR\n"
    "enable backend ADDR                       undo drain backend ADDR\n"
    "shutdown ID                               close conversation ID behind its next reply\n"
    "close ID                                  close conversation ID now\n"
    "send ID                                   an asynchronous send to ID (the connector refuses "
    "it)\n"
    "trace ID on|off [headers|data|dump] [file NAME]\n"
    "                                          trace conversation ID from its next request\n"
    "trace ID default                          conversation ID traces as the configuration says\n"
    "reload                                    reload the configuration, as SIGHUP\n"
    "reopen                                    reopen the log, access-log and trace files, as "
    "SIGUSR1\n"
    "drain                                     GET /ready answers 503; everything still served\n"
    "ready                                     GET /ready answers 200 again\n"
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

TraceView TraceViewOf(const std::optional<ConversationTrace>& items) {
    TraceView view;
    if (!items) return view;
    view.known = true;
    view.on = TraceOnFrom(items->trace ? items->trace->c_str() : nullptr);
    view.dataTrace = DataTraceName(items->dataTrace);
    view.file = items->file ? *items->file : std::string("-");
    if (const std::optional<TraceOverride>& override = items->override) {
        view.override = "trace=" + override->trace + " data-trace=" + override->dataTrace +
                        " file=" + override->file.value_or("(configuration)");
    }
    return view;
}

// The figures a conversation's line and its full view both show, in order.
template <class Add>
void AddFigures(const ConversationFigures& figures, Add add) {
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

std::string ConversationLine(const ConversationFigures& figures) {
    std::string line;
    AddFigures(figures, [&line](const char* key, const std::string& value) {
        line.append(line.empty() ? "" : " ").append(key).append("=").append(value);
    });
    TraceView trace = TraceViewOf(figures.trace);
    if (!trace.known) return line + " trace=- data-trace=- file=-\n";
    return line + " trace=" + (trace.on ? "on" : "off") + " data-trace=" + trace.dataTrace +
           " file=" + trace.file + "\n";
}

using Reply = ControlReply;
using Words = std::vector<std::string>;

// One command line: as typed, and split into its words.
struct Command {
    const std::string& line;
    const Words& words;
};

std::string ReachError(Reach reach, const std::string& idText) {
    switch (reach) {
    case Reach::NoConversation:
        return Error("no conversation " + idText);
    case Reach::Closing:
        return Error("conversation " + idText + " is closing");
    case Reach::NotRegistered:
        return Error("the connector has not registered with the region");
    case Reach::Done:
        break;
    }
    return {};
}

std::string NotAnId(const std::string& text) {
    return Error("\"" + text + "\" is not a conversation id");
}

void Help(ControlTarget&, const Command&, const Reply& reply) {
    reply.end(std::string(HelpText) + "\n");
}

// Only a TLS listener's conversation has these lines.
std::string TlsLines(const ConversationFigures& figures) {
    if (figures.tls.empty()) return {};
    std::string lines = "tls: " + figures.tls + "\n";
    if (!figures.clientCertificate.empty())
        lines += "client-certificate: " + figures.clientCertificate + "\n";
    return lines;
}

void ShowConversation(ControlTarget& host, const Command& command, const Reply& reply) {
    const std::string& idText = command.words[2];
    std::optional<int32_t> id = IdOf(idText);
    if (!id) return reply.end(NotAnId(idText));
    std::optional<ConversationFigures> figures = host.Conversation(*id);
    if (!figures) return reply.end(Error("no conversation " + idText));
    std::string text;
    AddFigures(*figures, [&text](const char* key, const std::string& value) {
        text.append(key).append(": ").append(value).append("\n");
    });
    text += "receive-timeout: " + std::to_string(figures->receiveTimeout) + "s\n";
    text += TlsLines(*figures);
    TraceView trace = TraceViewOf(figures->trace);
    if (!trace.known) return reply.end(text + "trace: - (closing)\n\n");
    reply.end(text + "trace: " + (trace.on ? "on" : "off") + "\ndata-trace: " + trace.dataTrace +
              "\ntrace-file: " + trace.file +
              "\ntrace-override: " + (trace.override.empty() ? "none" : trace.override) + "\n\n");
}

// Lines for so many conversations at a time, each part made in a turn of its
// own, so that accepting and AsyncAction calls go on between them.
constexpr size_t ConversationsPerPart = 128;

// The lines of the conversations whose ids follow after, as they are when
// their part is made: one that ended before it is not there.
void ShowConversationsAfter(ControlTarget& host, int32_t after, const Reply& reply) {
    std::vector<ConversationFigures> some = host.ConversationsAfter(after, ConversationsPerPart);
    std::string text;
    for (const ConversationFigures& figures : some) text += ConversationLine(figures);
    if (some.size() < ConversationsPerPart) return reply.end(text + "\n");
    int32_t last = some.back().id;
    reply.part(std::move(text),
               [&host, last, reply] { ShowConversationsAfter(host, last, reply); });
}

void ShowConversations(ControlTarget& host, const Command&, const Reply& reply) {
    ShowConversationsAfter(host, 0, reply);
}

void ShowInfo(ControlTarget& host, const Command&, const Reply& reply) {
    ServerFigures server = host.Figures();
    std::shared_ptr<const HostConfig> config = CurrentConfig();
    std::string listen;
    for (const std::string& address : server.listen)
        listen += (listen.empty() ? "" : " ") + address;
    std::string text;
    auto add = [&text](const std::string& key, const std::string& value) {
        text += key + ": " + value + "\n";
    };
    add("version", PLVK_HOST_VERSION);
    add("pid", std::to_string(::getpid()));
    add("started", StampOf(server.startedAt));
    add("uptime", Seconds(server.uptime));
    add("config", server.configFile);
    add("config-loaded", StampOf(config->loadedAt));
    add("module", server.module);
    add("module-identification", server.moduleIdentification);
    add("threads", std::to_string(server.threads));
    add("listen", listen);
    add("control-socket", server.controlSocket);
    add("metrics-listen", server.metricsAddress.empty() ? "none" : server.metricsAddress);
    add("ready", server.readiness == Readiness::Ready ? "yes" : ReadinessName(server.readiness));
    add("conversations", std::to_string(LiveConversations()));
    add("max-conversations", std::to_string(config->settings.maxConversations));
    add("region", RegionBackendText(config->settings));
    add("region-conversations", std::to_string(OpenRegionConversationCount()));
    std::string inFlight;
    for (size_t count : server.relaysInFlight) {
        if (!inFlight.empty()) inFlight += ' ';
        inFlight += std::to_string(count);
    }
    add("relays-in-flight", inFlight.empty() ? "0" : inFlight);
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
    reply.end(text + "\n");
}

void ShowMetrics(ControlTarget& host, const Command&, const Reply& reply) {
    reply.end(host.MetricsText() + "\n");
}

std::string BackendLine(const BackendStatus& status) {
    return "backend=" + status.text + " state=" + BackendStateName(status.state) +
           " conversations=" + std::to_string(status.conversations) +
           " failures=" + std::to_string(status.connectFailures) + " last-failure=" +
           (status.lastFailure ? StampOf(*status.lastFailure) : std::string("-")) + "\n";
}

void ShowBackends(ControlTarget&, const Command&, const Reply& reply) {
    std::string text;
    for (const BackendStatus& status : RegionBackendPool().Status()) text += BackendLine(status);
    reply.end(text + "\n");
}

// drain backend ADDR and enable backend ADDR.
template <bool Draining>
void DrainAnswer(ControlTarget&, const Command& command, const Reply& reply) {
    const Words& words = command.words;
    if (words.size() != 3) return reply.end(Error("usage: " + words[0] + " backend ADDR"));
    if (!RegionBackendPool().SetDraining(words[2], Draining))
        return reply.end(Error("no backend " + words[2]));
    if (Draining)
        return reply.end(
            Ok("ok: backend " + words[2] + " takes no new conversations; live ones stay on it"));
    reply.end(Ok("ok: backend " + words[2] + " takes new conversations"));
}

// shutdown, close and send: the AsyncAction of that name.
template <int32_t Action>
void AsyncAnswer(ControlTarget& host, const Command& command, const Reply& reply) {
    const Words& words = command.words;
    if (words.size() != 2) return reply.end(Error("usage: " + words[0] + " ID"));
    std::optional<int32_t> id = IdOf(words[1]);
    if (!id) return reply.end(NotAnId(words[1]));
    AsyncOutcome outcome = host.Async(*id, Action);
    if (outcome.reach != Reach::Done) return reply.end(ReachError(outcome.reach, words[1]));
    if (outcome.result == 0) return reply.end(Ok("ok (result 0)"));
    reply.end(Ok("refused (result " + std::to_string(outcome.result) + ")"));
}

// The answer refusing override's file, the name a control client gave for
// conversation id (word), or empty with the file held open in the trace
// directory. A conversation that is not there creates no file.
std::string TraceFileRefusal(ControlTarget& host, int32_t id, const std::string& word,
                             TraceOverride& override) {
    std::optional<ConversationFigures> figures = host.Conversation(id);
    if (!figures) return ReachError(Reach::NoConversation, word);
    if (!figures->trace) return ReachError(Reach::Closing, word);
    std::shared_ptr<const HostConfig> config = CurrentConfig();
    if (config->settings.traceDirectory.empty())
        return Error(
            "no trace file may be named: the configuration sets no [Control] "
            "trace-directory");
    std::string error, warning;
    override.fileHold =
        HoldTraceFile(config->settings.traceDirectory, *override.file, error, warning);
    if (!override.fileHold) return Error("trace file " + error);
    if (!warning.empty()) WriteHostLogLine("plvk-host: warning: " + warning);
    override.file = override.fileHold->Path();
    return {};
}

void TraceAnswer(ControlTarget& host, const Command& command, const Reply& reply) {
    const Words& words = command.words;
    const std::string usage =
        "usage: trace ID on|off [headers|data|dump] [file NAME], or trace ID default";
    if (words.size() < 3) return reply.end(Error(usage));
    std::optional<int32_t> id = IdOf(words[1]);
    if (!id) return reply.end(NotAnId(words[1]));
    std::optional<TraceOverride> override;
    if (words[2] == "default") {
        if (words.size() != 3) return reply.end(Error(usage));
    } else {
        if (words[2] != "on" && words[2] != "off") return reply.end(Error(usage));
        override = TraceOverride{words[2] == "on" ? "yes" : "no", "no", std::nullopt};
        size_t next = 3;
        if (next < words.size() &&
            (words[next] == "headers" || words[next] == "data" || words[next] == "dump"))
            override->dataTrace = words[next++];
        if (next < words.size()) {
            if (words[next] != "file" || next + 1 >= words.size()) return reply.end(Error(usage));
            // The name is the rest of the line, blanks and all.
            std::string name = command.line.substr(WordStart(command.line, next + 1));
            while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
            override->file = name;
        }
    }
    if (override && override->file) {
        std::string refusal = TraceFileRefusal(host, *id, words[1], *override);
        if (!refusal.empty()) return reply.end(refusal);
    }
    bool clears = !override;
    Reach reach = host.SetTrace(*id, std::move(override));
    if (reach != Reach::Done) return reply.end(ReachError(reach, words[1]));
    // Every conversation reads its settings again at its next request; only
    // this one's answers have changed. The answer waits for the event, so
    // that the next request is traced.
    std::string done =
        Ok("ok: conversation " + words[1] + " takes up " +
           (clears ? "the configuration's" : "its new") + " trace settings at its next request");
    host.SendSettingsEvent([reply, done] { reply.end(done); });
}

void ReloadAnswer(ControlTarget& host, const Command&, const Reply& reply) {
    std::string failure = host.Reload([reply] {
        reply.end(Ok("ok: configuration reloaded; conversations take it up at their next request"));
    });
    if (!failure.empty()) reply.end(Error("configuration not reloaded: " + failure));
}

void ReopenAnswer(ControlTarget& host, const Command&, const Reply& reply) {
    std::string failures;
    for (const std::string& failure : host.ReopenFiles())
        failures += (failures.empty() ? "" : "; ") + failure;
    if (!failures.empty()) return reply.end(Error(failures));
    reply.end(Ok("ok: log and trace files reopened"));
}

// drain and ready: only what GET /ready answers changes; the conversations
// and the listeners go on as they are.
template <bool Draining>
void ReadinessAnswer(ControlTarget& host, const Command&, const Reply& reply) {
    if (!host.SetDraining(Draining))
        return reply.end(Error("the host is stopping; /ready answers 503 until it exits"));
    reply.end(Ok(Draining ? "ok: draining; /ready answers 503, every conversation still served"
                          : "ok: ready; /ready answers 200"));
}

// A command is the first row whose keywords begin the line and, where
// arguments is not AnyArguments, that many words follow them.
constexpr int AnyArguments = -1;

struct Keyword {
    std::array<std::string_view, 2> keywords;  // the second empty for a one-word command
    int arguments;
    void (*answer)(ControlTarget& host, const Command& command, const Reply& reply);
};

const Keyword Keywords[] = {
    {{"help"}, 0, Help},
    {{"show", "info"}, 0, ShowInfo},
    {{"show", "conversations"}, 0, ShowConversations},
    {{"show", "conversation"}, 1, ShowConversation},
    {{"show", "metrics"}, 0, ShowMetrics},
    {{"show", "backends"}, 0, ShowBackends},
    {{"drain", "backend"}, AnyArguments, DrainAnswer<true>},
    {{"enable", "backend"}, AnyArguments, DrainAnswer<false>},
    // Their own usage errors: a wrong count of arguments is theirs to explain.
    {{"shutdown"}, AnyArguments, AsyncAnswer<ZqAsyncShutdown>},
    {{"close"}, AnyArguments, AsyncAnswer<ZqAsyncClose>},
    {{"send"}, AnyArguments, AsyncAnswer<ZqAsyncSend>},
    {{"trace"}, AnyArguments, TraceAnswer},
    {{"reload"}, 0, ReloadAnswer},
    {{"reopen"}, 0, ReopenAnswer},
    {{"drain"}, 0, ReadinessAnswer<true>},
    {{"ready"}, 0, ReadinessAnswer<false>},
};

bool Matches(const Keyword& row, const Words& words) {
    size_t count = row.keywords[1].empty() ? 1 : 2;
    if (words.size() < count) return false;
    if (row.arguments != AnyArguments && words.size() != count + static_cast<size_t>(row.arguments))
        return false;
    for (size_t at = 0; at < count; ++at) {
        if (words[at] != row.keywords[at]) return false;
    }
    return true;
}

}  // namespace

std::string MetricsText(const std::vector<size_t>& relaysInFlight, Readiness readiness) {
    MetricsGauges gauges;
    gauges.openConversations = LiveConversations();
    gauges.regionConversations = static_cast<int64_t>(OpenRegionConversationCount());
    gauges.relaysInFlight = relaysInFlight;
    gauges.liveBlocks = LiveBlocks();
    gauges.lastLoadTime =
        std::chrono::duration<double>(CurrentConfig()->loadedAt.time_since_epoch()).count();
    gauges.ready = readiness == Readiness::Ready;
    for (const BackendStatus& status : RegionBackendPool().Status()) {
        RegionBackendMetrics& backend = gauges.regionBackends.emplace_back();
        backend.backend = status.text;
        backend.up = !status.down;
        backend.conversations = status.conversations;
        backend.connections = status.connections;
        std::copy(std::begin(status.failures), std::end(status.failures), backend.failures);
    }
    return PrometheusText(ReadMetrics(), gauges);
}

void ControlAnswer(ControlTarget& host, const std::string& line, const Reply& reply) {
    Words words = WordsOf(line);
    if (words.empty()) return reply.end(Error("empty command"));
    for (const Keyword& row : Keywords) {
        if (Matches(row, words)) return row.answer(host, Command{line, words}, reply);
    }
    reply.end(Error("unknown command \"" + line + "\"; \"help\" lists the commands"));
}
