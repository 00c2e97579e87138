/*
 * Turns one line of text from a control client into an answer. ControlAnswer splits the line into
 * words, walks the Keywords table and hands the line to the first row that fits; that row's
 * function reads or changes the host through ControlTarget, the current configuration or the
 * region backend pool, and answers through the Reply it was given. Most functions end the reply
 * before they return, while a reload, a trace change and a long list of conversations end it from
 * a callback, so these copy the Reply. Answers built here close with an empty line, which marks
 * their end for the client. MetricsGaugesNow stands apart from the commands and gathers the
 * momentary values for the metrics.
 */
#include "plvk-host/admin/control_commands.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include "host/items.h"
#include "plvk-host/admin/control_hand_over.h"
#include "plvk-host/base/text.h"
#include "plvk-host/config/config.h"
#include "plvk-host/hostops/host_state.h"
#include "plvk-host/output/metrics.h"
#include "plvk-host/output/output.h"
#include "plvk-host/regions/backend_pool.h"
#include "plvk-host/regions/region_server.h"

namespace plvk {

namespace {

// The first line end closes the text and the second makes the empty line that ends the answer, so
// text comes without a line end of its own.
std::string Ok(const std::string& text) {
    return text + "\n\n";
}

// The "error: " prefix is how a client tells a failed command from a done one; the ending is the
// same as Ok's.
std::string Error(const std::string& text) {
    return "error: " + text + "\n\n";
}

// Extraction skips runs of white space, so no word is ever empty and a line of blanks gives no
// words at all.
std::vector<std::string> WordsOf(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// Where the word of that index begins, words split as WordsOf splits them.
size_t WordStart(const std::string& line, size_t index) {
    // These six characters are the ones WordsOf's extraction skips in the C locale. Were the two
    // sets to differ, an index into the words would lead to another place in the line.
    size_t at = line.find_first_not_of(" \t\n\v\f\r");
    // Each round steps over one word and the blanks behind it. In "trace 7 on file my log", index
    // 4 goes from 0 to 6, 8, 11 and ends at 16, where "my" begins.
    for (; index > 0 && at != std::string::npos; --index) {
        // When the last word runs to the end of the line, the inner search gives npos, the outer
        // one then gives npos too, and the loop stops.
        at = line.find_first_not_of(" \t\n\v\f\r", line.find_first_of(" \t\n\v\f\r", at));
    }
    // An index past the last word gives the line's length, which substr accepts and answers with
    // an empty text, where npos would make it throw.
    return at == std::string::npos ? line.size() : at;
}

// The bound handed to DigitsValue is the greatest int32_t, which is what allows the narrowing
// below.
std::optional<int32_t> IdOf(const std::string& text) {
    std::optional<uint64_t> id = DigitsValue(text, INT32_MAX);
    if (!id) return std::nullopt;
    return static_cast<int32_t>(*id);
}

// The cast cuts off fractions: 1999 milliseconds show as "1s".
std::string Seconds(std::chrono::steady_clock::duration duration) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(duration).count()) + "s";
}

std::string StampOf(std::chrono::system_clock::time_point at) {
    return HostLogStamp(std::chrono::system_clock::to_time_t(at));
}

// A state outside the three named ones has a word as well, so the "state" figure is never blank.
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
    // A missing item goes in as null and reads as off, and a word the connector does not know
    // falls back to off as well, so both show "no". "Header" shows as "headers", the name of the
    // mode and not the word that was configured. The modes run from 0 to 3 and so stay within the
    // four names.
    return DataTraceModeNames[DataTraceModeFrom(value ? value->c_str() : nullptr)
                                  .value_or(DataTraceOff)];
}

// The trace settings of one conversation, made into texts for printing. While known is false the
// other fields keep their defaults and mean nothing, so callers test it first; an empty override
// means that none is set.
struct TraceView {
    bool known = false;  // false once the conversation has begun to end
    bool on = false;
    std::string dataTrace;
    std::string file;
    std::string override;
};

// Items that are absent stand for a conversation that is ending, and the view then comes back with
// known false.
TraceView TraceViewOf(const std::optional<ConversationTrace>& items) {
    TraceView view;
    if (!items) return view;
    view.known = true;
    // The same test as the module's own: just the first letter counts, so "yes", "Y" and "yellow"
    // are all on.
    view.on = TraceOnFrom(items->trace ? items->trace->c_str() : nullptr);
    view.dataTrace = DataTraceName(items->dataTrace);
    view.file = items->file ? *items->file : std::string("-");
    // A name such as override is allowed here because the word is special to the language only
    // behind a member function's declarator.
    if (const std::optional<TraceOverride>& override = items->override) {
        // An override without a file leaves the choice of file to the configuration, which the
        // text says in brackets so that it cannot pass for a file name.
        view.override = "trace=" + override->trace + " data-trace=" + override->dataTrace +
                        " file=" + override->file.value_or("(configuration)");
    }
    return view;
}

// The figures a conversation's line and its full view both show, in order.
template <class Add>
void AddFigures(const ConversationFigures& figures, Add add) {
    // The caller's add decides the layout, "key=value" on one line or "key: value" on lines of
    // their own. A figure added here appears in both views under the same key.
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
    // A conversation that is ending still gets its three trace keys, each with "-", so that a
    // reader of the line finds the same keys whatever its state.
    TraceView trace = TraceViewOf(figures.trace);
    // trace-file, as show conversation names it.
    if (!trace.known) return line + " trace=- data-trace=- trace-file=-\n";
    return line + " trace=" + (trace.on ? "on" : "off") + " data-trace=" + trace.dataTrace +
           " trace-file=" + trace.file + "\n";
}

using Reply = ControlReply;
using Words = std::vector<std::string>;

// One command line: as typed, and split into its words.
struct Command {
    // Both members are references to what ControlAnswer holds, so a Command is good only until the
    // answering function returns. A function that answers later copies what it needs first, as
    // TraceAnswer does with its text.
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
    // Reach::Done gives an empty text. Callers test for Done before they ask, since an empty text
    // sent as an answer would lack the closing empty line.
    return {};
}

std::string NotAnId(const std::string& text) {
    return Error("\"" + text + "\" is not a conversation id");
}

// Declared ahead because the Keywords table points to Help while Help itself walks that table.
void Help(ControlTarget&, const Command&, const Reply& reply);

// Only a TLS listener's conversation has these lines.
std::string TlsLines(const ConversationFigures& figures) {
    if (figures.tls.empty()) return {};
    std::string lines = "tls: " + figures.tls + "\n";
    if (!figures.clientCertificate.empty())
        lines += "client-certificate: " + figures.clientCertificate + "\n";
    return lines;
}

// The figures are read once, and the whole answer is made from that one reading.
void ShowConversation(ControlTarget& host, const Command& command, const Reply& reply) {
    // words[2] is there because the table's row asks for exactly one word behind "show
    // conversation"; Matches turns away a line with fewer or more.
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
    // For a conversation that is ending, one "trace" line takes the place of the four trace lines;
    // the figures above it are still given.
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
    // Asks for one part's worth of conversations, starting behind the last id already listed.
    std::vector<ConversationFigures> some = host.ConversationsAfter(after, ConversationsPerPart);
    std::string text;
    for (const ConversationFigures& figures : some) text += ConversationLine(figures);
    // A part that is not full is the last. 300 conversations make parts of 128, 128 and 44;
    // exactly 256 make two full parts and a third with nothing but the closing empty line.
    if (some.size() < ConversationsPerPart) return reply.end(text + "\n");
    // The next part goes on from this id, so the list has to come in ascending order of ids;
    // otherwise conversations would be skipped or shown twice.
    int32_t last = some.back().id;
    // The continuation runs after this call has returned. It therefore holds its own copy of reply
    // and of the last id, while host is kept by reference and must outlive the answer.
    reply.part(std::move(text),
               [&host, last, reply] { ShowConversationsAfter(host, last, reply); });
}

void ShowConversations(ControlTarget& host, const Command&, const Reply& reply) {
    // Id 0 stands for "nothing listed yet": the first part begins with the ids that follow it.
    ShowConversationsAfter(host, 0, reply);
}

// The addresses with a blank between them, or "none".
std::string AddressList(const std::vector<std::string>& addresses) {
    std::string list;
    for (const std::string& address : addresses) list += (list.empty() ? "" : " ") + address;
    // The word "none" keeps a value behind the key, so that an empty list does not look like a
    // line cut short.
    return list.empty() ? "none" : list;
}

// "1s=12 10s=9.5 60s=0.2": per second over each window, a tenth at most.
std::string RatesText(const std::array<double, RateWindows.size()>& rates) {
    std::string text;
    for (size_t window = 0; window < RateWindows.size(); ++window) {
        // Rounds once, to whole tenths, and prints from the integer: 9.46 becomes 95 and then
        // "9.5", 12.04 becomes 120 and then "12". The unsigned type relies on a rate never being
        // negative.
        auto tenths = static_cast<uint64_t>(std::llround(rates[window] * 10));
        if (!text.empty()) text += ' ';
        text.append(std::to_string(RateWindows[window].count())).append("s=");
        text.append(std::to_string(tenths / 10));
        if (tenths % 10 != 0) text.append(1, '.').append(std::to_string(tenths % 10));
    }
    return text;
}

// "io_uring" when every worker took it, else each path with how many took it:
// "io_uring (3 workers); epoll (why) (1 worker)".
std::string IoText(const std::vector<std::string>& workers) {
    // A vector of pairs and not a map, so that the paths stay in the order in which the workers
    // first name them.
    std::vector<std::pair<std::string, size_t>> paths;
    for (const std::string& path : workers) {
        auto same = std::find_if(paths.begin(), paths.end(),
                                 [&path](const auto& seen) { return seen.first == path; });
        if (same == paths.end()) {
            paths.emplace_back(path, 1);
        } else {
            ++same->second;
        }
    }
    // With one path in use the counts would add nothing, so the path stands alone; it is a
    // disagreement between workers that brings the counts out.
    if (paths.size() == 1) return paths.front().first;
    std::string text;
    for (const auto& [path, count] : paths) {
        if (!text.empty()) text += "; ";
        text += path + " (" + std::to_string(count) + (count == 1 ? " worker)" : " workers)");
    }
    return text.empty() ? "none" : text;
}

void ShowInfo(ControlTarget& host, const Command&, const Reply& reply) {
    // The server's figures are taken in one call at the start, so the lines drawn from them belong
    // to the same reading.
    ServerFigures server = host.Figures();
    // The shared pointer keeps this configuration alive to the end of the answer, and the lines
    // taken from it agree with each other even if another one is loaded meanwhile.
    std::shared_ptr<const HostConfig> config = CurrentConfig();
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
    add("io", IoText(server.workerIo));
    // [Host] listen and proxy-listen, then [TLS] listen and proxy-listen.
    add("listen", AddressList(server.listen));
    add("proxy-listen", AddressList(server.proxyListen));
    add("tls-listen", AddressList(server.tlsListen));
    add("tls-proxy-listen", AddressList(server.tlsProxyListen));
    add("control-socket", server.controlSocket);
    add("metrics-listen", server.metricsAddress.empty() ? "none" : server.metricsAddress);
    // Anything other than Ready shows the name of the readiness, so the line also tells why the
    // host is not ready.
    add("ready", server.readiness == Readiness::Ready ? "yes" : ReadinessName(server.readiness));
    add("conversations", std::to_string(LiveConversations()));
    add("max-conversations", std::to_string(config->settings.maxConversations));
    add("tls-handshakes", std::to_string(TlsHandshakesInProgress()));
    add("tls-max-handshakes", std::to_string(MaxTlsHandshakes(config->settings.tls)));
    add("region", RegionBackendText(config->settings));
    add("region-conversations", std::to_string(OpenRegionConversationCount()));
    // The counts stay separate, in the order they came, and are not summed: 3, 0 and 2 give "3 0
    // 2".
    std::string inFlight;
    for (size_t count : server.relaysInFlight) {
        if (!inFlight.empty()) inFlight += ' ';
        inFlight += std::to_string(count);
    }
    add("relays-in-flight", inFlight.empty() ? "0" : inFlight);
    add("live-blocks", std::to_string(LiveBlocks()));
    // One snapshot serves the counter lines below, so they are not read at different moments while
    // the answer is being put together.
    MetricsSnapshot counts = ReadMetrics();
    add("accepted", std::to_string(counts.accepted));
    add("refused", std::to_string(counts.refused));
    // The keys come from the causes' own names, and a cause without any closing is listed with its
    // 0.
    for (int cause = 0; cause < CloseCauseCount; ++cause)
        add(std::string("closed-") + CloseCauseName(static_cast<CloseCause>(cause)),
            std::to_string(counts.closed[cause]));
    add("requests", std::to_string(counts.requests));
    add("replies", std::to_string(counts.replies));
    add("bytes-in", std::to_string(counts.bytesIn));
    add("bytes-out", std::to_string(counts.bytesOut));
    add("request-rate", RatesText(server.rates.requests));
    add("conversation-rate", RatesText(server.rates.conversations));
    // One line for each result code that the snapshot holds, with the code as part of the key: a
    // result of 0 gives "connector-result-0".
    for (const auto& [result, count] : counts.connectorResults)
        add("connector-result-" + std::to_string(result), std::to_string(count));
    reply.end(text + "\n");
}

void ShowMetrics(ControlTarget& host, const Command&, const Reply& reply) {
    reply.end(host.MetricsText() + "\n");
}

// "source=192.0.2.7 conversations=40 new-10s=12 refused-10s=0".
std::string SourceLine(const SourceFigures& source) {
    // The length of the window comes from the table's constant and forms part of the two keys
    // below, so the keys change along with it.
    const std::string window = std::to_string(SourceTable::RecentWindow.count()) + "s=";
    std::string line = "source=" + SourceKeyText(source.key);
    line.append(" conversations=").append(std::to_string(source.conversations));
    line.append(" new-").append(window).append(std::to_string(source.recentNew));
    line.append(" refused-").append(window).append(std::to_string(source.recentRefused));
    return line + "\n";
}

// How many sources are listed when the command names no number, and below it the most that a
// client may ask for.
constexpr size_t SourcesShown = 20;
constexpr uint64_t MostSourcesShown = 10000;

// A line for the table and the limits in force, then one for each source.
void ShowSources(ControlTarget& host, const Command& command, const Reply& reply) {
    const Words& words = command.words;
    size_t most = SourcesShown;
    // The table lets any number of words through to this function, so the count is checked here,
    // where a usage line can be given.
    if (words.size() > 3) return reply.end(Error("usage: show sources [N]"));
    if (words.size() == 3) {
        std::optional<uint64_t> count = DigitsValue(words[2], MostSourcesShown);
        // 0 is refused along with whatever DigitsValue does not accept, so most is at least 1 by
        // the time it reaches Sources.
        if (!count || *count == 0)
            return reply.end(
                Error("usage: show sources [N], N from 1 to " + std::to_string(MostSourcesShown)));
        most = *count;
    }
    SourcesFigures sources = host.Sources(most);
    std::shared_ptr<const HostConfig> config = CurrentConfig();
    const HostSettings& settings = config->settings;
    SourceLimits limits = SourceLimitsOf(settings);
    std::string text;
    // The first element spells out its type because the type of the whole list is deduced from it;
    // the bare braces after it then convert to the same pair.
    for (auto [key, value] : {
             std::pair<const char*, uint64_t>{"tracked", sources.tracked},
             {"capacity", sources.capacity},
             {"uncounted", sources.uncounted},
             {"max-conversations-per-source", limits.conversations},
             {"new-conversations-per-second-per-source", limits.perSecond},
             {"new-conversations-burst", limits.burst},
             {"source-prefix-ipv6", settings.sourcePrefixIpv6},
         })
        text.append(text.empty() ? "" : " ").append(key).append("=").append(std::to_string(value));
    text += '\n';
    for (const SourceFigures& source : sources.busiest) text += SourceLine(source);
    reply.end(text + "\n");
}

// " check=up last-check=ok check-ago=3ms check-passes=5 check-fails=0";
// passes and failures are in a row.
std::string CheckWords(const BackendStatus& status) {
    // The words begin with a blank because they are appended to a line that is already under way.
    std::string words = std::string(" check=") + (status.check.up ? "up" : "down");
    // Before a first check has finished there is no time and no run of results to report, so the
    // words stop at "-".
    if (status.lastCheck.empty()) return words + " last-check=-";
    auto ago = std::chrono::duration_cast<std::chrono::milliseconds>(status.lastCheckAgo);
    return words + " last-check=" + status.lastCheck + " check-ago=" + std::to_string(ago.count()) +
           "ms check-passes=" + std::to_string(status.check.passes) +
           " check-fails=" + std::to_string(status.check.fails);
}

// Weight, backup and the control socket's changes only where they differ
// from a configured backend's defaults; last-failure stays last.
std::string BackendLine(const BackendStatus& status) {
    std::string line = "backend=" + status.text + " state=" + BackendStateName(status.state) +
                       " conversations=" + std::to_string(status.conversations) +
                       " failures=" + std::to_string(status.connectFailures);
    // A weight of 1 is what a backend has when none is given, so leaving the word out means 1.
    if (status.weight != 1) line += " weight=" + std::to_string(status.weight);
    if (status.backup) line += " backup";
    if (!status.name.empty()) line += " name=" + status.name;
    if (status.unresolved) line += " unresolved";
    if (status.change == BackendChange::Added) line += " runtime=added";
    if (status.change == BackendChange::Removed) line += " runtime=removed";
    // Without any check words the backend is not checked at all, whereas "last-check=-" means that
    // it is checked but has no result yet.
    if (status.checked) line += CheckWords(status);
    return line + " last-failure=" +
           (status.lastFailure ? StampOf(*status.lastFailure) : std::string("-")) + "\n";
}

// The echo region, in the host, is always up and never fails to connect.
void ShowBackends(ControlTarget&, const Command&, const Reply& reply) {
    std::vector<BackendStatus> backends = RegionBackendPool().Status();
    // An empty pool means the echo region, and DrainAnswer and RemoveBackendAnswer tell it by the
    // same test. One made-up row keeps the answer from being empty.
    if (backends.empty()) {
        BackendStatus& echo = backends.emplace_back();
        echo.text = "echo";
        echo.conversations = static_cast<int64_t>(OpenRegionConversationCount());
    }
    std::string text;
    for (const BackendStatus& status : backends) text += BackendLine(status);
    reply.end(text + "\n");
}

// drain backend ADDR and enable backend ADDR.
template <bool Draining>
void DrainAnswer(ControlTarget&, const Command& command, const Reply& reply) {
    const Words& words = command.words;
    // words[0] is the keyword that was typed, so this one template gives the right usage line for
    // both drain and enable.
    if (words.size() != 3) return reply.end(Error("usage: " + words[0] + " backend ADDR"));
    if (RegionBackendPool().Status().empty())
        return reply.end(
            Error("the region is the echo region, in the host: it has no backend to " + words[0]));
    // False means that the pool knows no backend by this text; the text goes in as typed, without
    // being parsed first.
    if (!RegionBackendPool().SetDraining(words[2], Draining))
        return reply.end(Error("no backend " + words[2]));
    if (Draining)
        return reply.end(
            Ok("ok: backend " + words[2] + " takes no new conversations; live ones stay on it"));
    reply.end(Ok("ok: backend " + words[2] + " takes new conversations"));
}

// add backend ADDR [weight N] [backup]: its timeouts and limits those of the
// configured backends.
void AddBackendAnswer(ControlTarget&, const Command& command, const Reply& reply) {
    const Words& words = command.words;
    const char* usage = "usage: add backend ADDR [weight N] [backup]";
    if (words.size() < 3) return reply.end(Error(usage));
    std::shared_ptr<const HostConfig> config = CurrentConfig();
    // Besides refusing the echo region, this guards the front() below, which needs at least one
    // configured backend.
    if (config->settings.regionBackends.empty())
        return reply.end(Error("the region is the echo region, in the host: it takes no backend"));
    std::string why;
    std::optional<RegionBackend> named = RegionBackendOf(words[2], why);
    if (!named) return reply.end(Error("backend " + words[2] + " " + why));
    // A name would first have to be resolved, and might stand for several backends; this command
    // adds exactly one, so it takes only what can be connected to as it stands.
    if (named->resolve != RegionBackend::Resolve::None)
        return reply.end(Error("backend " + words[2] +
                               " is a name; add backend takes an address or a socket path"));
    // Starts from a copy of the first configured backend, which brings its timeouts and limits
    // along. The fields that say where to connect are then replaced by those of the address just
    // read.
    RegionBackend backend = *config->settings.regionBackends.front();
    backend.kind = named->kind;
    backend.text = named->text;
    backend.host = named->host;
    backend.port = named->port;
    backend.path = named->path;
    // Back to the defaults, or the new backend would inherit the weight and the backup role of the
    // one it was copied from.
    backend.weight = 1;
    backend.backup = false;
    for (size_t at = 3; at < words.size(); ++at) {
        std::string option = words[at];
        // Joins the two words into one option: "weight 3 backup" is read as "weight=3" and then
        // "backup". The increment uses up the number, so that the loop does not take it for an
        // option. A "weight" with nothing behind it goes on as a bare word.
        if (option == "weight" && at + 1 < words.size()) option += "=" + words[++at];
        if (!ReadBackendOptions(option, backend, why)) return reply.end(Error(usage));
    }
    // The pool gets a copy of its own behind a shared pointer, so nothing in it depends on this
    // function's locals or on the configuration copied from.
    if (!RegionBackendPool().Add(std::make_shared<const RegionBackend>(backend)))
        return reply.end(Error("backend " + backend.text + " is there already"));
    reply.end(Ok("ok: backend " + backend.text + " added until the next reload"));
}

// remove backend ADDR.
void RemoveBackendAnswer(ControlTarget&, const Command& command, const Reply& reply) {
    const Words& words = command.words;
    if (words.size() != 3) return reply.end(Error("usage: remove backend ADDR"));
    if (RegionBackendPool().Status().empty())
        return reply.end(Error("the region is the echo region, in the host: it has no backend"));
    std::string why;
    // Remove puts the reason for a refusal into why, and that text is the whole error.
    if (!RegionBackendPool().Remove(words[2], why)) return reply.end(Error(why));
    reply.end(Ok("ok: backend " + words[2] +
                 " takes no new conversations and is forgotten when its last one ends"));
}

// shutdown, close and send: the AsyncAction of that name.
template <int32_t Action>
void AsyncAnswer(ControlTarget& host, const Command& command, const Reply& reply) {
    const Words& words = command.words;
    if (words.size() != 2) return reply.end(Error("usage: " + words[0] + " ID"));
    std::optional<int32_t> id = IdOf(words[1]);
    if (!id) return reply.end(NotAnId(words[1]));
    // Two things can go wrong here, and they are told apart: reach says whether the request got to
    // the connector at all, result is what the connector answered.
    AsyncOutcome outcome = host.Async(*id, Action);
    if (outcome.reach != Reach::Done) return reply.end(ReachError(outcome.reach, words[1]));
    if (outcome.result == 0) return reply.end(Ok("ok (result 0)"));
    // The connector's refusal, such as "refused (result -1)", is an answer that was obtained, so
    // it goes out without the "error: " prefix that a request which never got there has.
    reply.end(Ok("refused (result " + std::to_string(outcome.result) + ")"));
}

// The answer refusing override's file, the name a control client gave for
// conversation id (word), or empty with the file held open in the trace
// directory. A conversation that is not there creates no file.
std::string TraceFileRefusal(ControlTarget& host, int32_t id, const std::string& word,
                             TraceOverride& override) {
    // The checks come before HoldTraceFile so that a mistyped id, a conversation that is ending or
    // a configuration without a trace directory leaves nothing behind on disk. The caller must
    // have set override.file, which is dereferenced below.
    std::optional<ConversationFigures> figures = host.Conversation(id);
    if (!figures) return ReachError(Reach::NoConversation, word);
    if (!figures->trace) return ReachError(Reach::Closing, word);
    std::shared_ptr<const HostConfig> config = CurrentConfig();
    if (config->settings.traceDirectory.empty())
        return Error(
            "no trace file may be named: the configuration sets no [Control] "
            "trace-directory");
    std::string error, warning;
    // The hold is stored in the override itself, so the file stays open for as long as the
    // override or a copy of its hold lives.
    override.fileHold =
        HoldTraceFile(config->settings.traceDirectory, *override.file, error, warning);
    if (!override.fileHold) return Error("trace file " + error);
    // A warning does not stop the trace; it goes to the host's log, and the client's answer does
    // not mention it.
    if (!warning.empty()) WriteHostLogLine("plvk-host: warning: " + warning);
    // From here on the override names the file that was really opened, in place of the word the
    // client typed.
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
    // Left empty, this stands for "default": SetTrace then takes the conversation's override away
    // instead of setting one.
    std::optional<TraceOverride> override;
    if (words[2] == "default") {
        if (words.size() != 3) return reply.end(Error(usage));
    } else {
        if (words[2] != "on" && words[2] != "off") return reply.end(Error(usage));
        // The texts are the ones the connector reads from its configuration items: "yes" and "no"
        // for the trace, and "no" for the data trace unless a mode follows.
        override = TraceOverride{words[2] == "on" ? "yes" : "no", "no", std::nullopt};
        // The index of the first word not yet read. In "trace 7 on data file a b" it goes from 3
        // to 4 past "data", and the name then begins at word 5.
        size_t next = 3;
        if (next < words.size() &&
            (words[next] == "headers" || words[next] == "data" || words[next] == "dump"))
            override->dataTrace = words[next++];
        if (next < words.size()) {
            // Whatever stands here must be "file" with a name behind it. Since the name takes the
            // rest of the line, a mode has to come before it and nothing can come after it.
            if (words[next] != "file" || next + 1 >= words.size()) return reply.end(Error(usage));
            // The name is the rest of the line, blanks and all.
            std::string name = command.line.substr(WordStart(command.line, next + 1));
            while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
            // The name is cut from the line as typed and not joined from words, so two blanks
            // inside it stay two; those at its end have been dropped.
            override->file = name;
        }
    }
    // The file has to be held before the override is handed over, so that a conversation is never
    // given a file that could not be opened.
    if (override && override->file) {
        std::string refusal = TraceFileRefusal(host, *id, words[1], *override);
        if (!refusal.empty()) return reply.end(refusal);
    }
    // Noted now, because override is moved away in the next statement and the answer's text still
    // depends on it.
    bool clears = !override;
    Reach reach = host.SetTrace(*id, std::move(override));
    // Needed even after the checks made for a file: without a file named, this is the first place
    // where an unknown or ending conversation shows.
    if (reach != Reach::Done) return reply.end(ReachError(reach, words[1]));
    // Every conversation reads its settings again at its next request; only
    // this one's answers have changed. The answer waits for the event, so
    // that the next request is traced.
    std::string done =
        Ok("ok: conversation " + words[1] + " takes up " +
           (clears ? "the configuration's" : "its new") + " trace settings at its next request");
    // The callback owns copies of the reply and of the finished text, since the command's words
    // may be gone by the time it runs.
    host.SendSettingsEvent([reply, done] { reply.end(done); });
}

void ReloadAnswer(ControlTarget& host, const Command&, const Reply& reply) {
    // The reply is copied into the callback, which may run after this function has returned. An
    // empty failure text means that the new configuration is in force.
    host.Reload([reply](const std::string& failure) {
        if (!failure.empty()) return reply.end(Error("configuration not reloaded: " + failure));
        reply.end(Ok("ok: configuration reloaded; conversations take it up at their next request"));
    });
}

void ReopenAnswer(ControlTarget& host, const Command&, const Reply& reply) {
    std::string failures;
    // Collects the failures of all files into one error, parted by "; ", so that one file that
    // cannot be opened does not hide another.
    for (const std::string& failure : host.ReopenFiles())
        failures += (failures.empty() ? "" : "; ") + failure;
    if (!failures.empty()) return reply.end(Error(failures));
    reply.end(Ok("ok: log and trace files reopened"));
}

// drain and ready: only what GET /ready answers changes; the conversations
// and the listeners go on as they are.
template <bool Draining>
void ReadinessAnswer(ControlTarget& host, const Command&, const Reply& reply) {
    // A host that is stopping refuses both commands: neither may change its readiness any more.
    if (!host.SetDraining(Draining))
        return reply.end(Error("the host is stopping; /ready answers 503 until it exits"));
    reply.end(Ok(Draining ? "ok: draining; /ready answers 503, every conversation still served"
                          : "ok: ready; /ready answers 200"));
}

// A command is the first row whose keywords begin the line and, where
// arguments is not AnyArguments, that many words follow them.
constexpr int AnyArguments = -1;

// One line of help: the command as typed, and what it does.
struct HelpLine {
    // Views into string literals, which live as long as the program, so the table can be constexpr
    // and owns nothing.
    std::string_view form;
    std::string_view does;
};

// One row of the command table. arguments counts the words behind the keywords, and answer is a
// plain function pointer, which a lambda can fill only if it captures nothing.
struct Keyword {
    std::array<std::string_view, 2> keywords;  // the second empty for a one-word command
    int arguments;
    void (*answer)(ControlTarget& host, const Command& command, const Reply& reply);
    std::array<HelpLine, 2> help;  // the second empty but for a command of two forms
};

// As the rows stand, no line fits two of them: "drain" takes no arguments, so "drain backend X"
// fits the two-word row alone. A one-word row with AnyArguments set above a two-word row with the
// same first word would take that row's lines.
constexpr Keyword Keywords[] = {
    {{"help"}, 0, Help, {{{"help", "this list"}}}},
    {{"show", "info"},
     0,
     ShowInfo,
     {{{"show info", "the host: version, uptime, configuration, counters"}}}},
    {{"show", "conversations"},
     0,
     ShowConversations,
     {{{"show conversations", "one line per open conversation"}}}},
    {{"show", "conversation"},
     1,
     ShowConversation,
     {{{"show conversation ID", "one conversation in full"}}}},
    {{"show", "metrics"},
     0,
     ShowMetrics,
     {{{"show metrics", "the counters in Prometheus' text format"}}}},
    {{"show", "backends"}, 0, ShowBackends, {{{"show backends", "one line per region backend"}}}},
    {{"show", "sources"},
     AnyArguments,
     ShowSources,
     {{{"show sources [N]", "the N (20) busiest client sources and their counts"}}}},
    {{"drain", "backend"},
     AnyArguments,
     DrainAnswer<true>,
     {{{"drain backend ADDR", "send no new conversations to backend ADDR"}}}},
    {{"enable", "backend"},
     AnyArguments,
     DrainAnswer<false>,
     {{{"enable backend ADDR", "undo drain backend ADDR"}}}},
    {{"add", "backend"},
     AnyArguments,
     AddBackendAnswer,
     {{{"add backend ADDR [weight N] [backup]", "a new backend, until the next reload"}}}},
    {{"remove", "backend"},
     AnyArguments,
     RemoveBackendAnswer,
     {{{"remove backend ADDR", "drain backend ADDR, then forget it"}}}},
    // Their own usage errors: a wrong count of arguments is theirs to explain.
    {{"shutdown"},
     AnyArguments,
     AsyncAnswer<ZqAsyncShutdown>,
     {{{"shutdown ID", "close conversation ID behind its next reply"}}}},
    {{"close"},
     AnyArguments,
     AsyncAnswer<ZqAsyncClose>,
     {{{"close ID", "close conversation ID now"}}}},
    {{"send"},
     AnyArguments,
     AsyncAnswer<ZqAsyncSend>,
     {{{"send ID", "an asynchronous send to ID (the connector refuses it)"}}}},
    {{"trace"},
     AnyArguments,
     TraceAnswer,
     {{{"trace ID on|off [headers|data|dump] [file NAME]",
        "trace conversation ID from its next request"},
       {"trace ID default", "conversation ID traces as the configuration says"}}}},
    {{"reload"}, 0, ReloadAnswer, {{{"reload", "reload the configuration, as SIGHUP"}}}},
    {{"reopen"},
     0,
     ReopenAnswer,
     {{{"reopen", "reopen the log, access-log and trace files, as SIGUSR1"}}}},
    {{"drain"},
     0,
     ReadinessAnswer<true>,
     {{{"drain", "GET /ready answers 503; everything still served"}}}},
    {{"ready"}, 0, ReadinessAnswer<false>, {{{"ready", "GET /ready answers 200 again"}}}},
    {{"hand-over", "listeners"},
     0,
     [](ControlTarget& host, const Command&, const Reply& reply) {
         // The lambda brings the function to the table's signature: it passes on the host and the
         // reply and drops the command, which holds nothing but the keywords.
         HandOverListenersAnswer(host, reply);
     },
     {{{"hand-over listeners", "pass the listening sockets (plvk-host -x)"}}}},
    {{"hand-over", "stop"},
     0,
     [](ControlTarget& host, const Command&, const Reply& reply) {
         HandOverStopAnswer(host, reply);
     },
     {{{"hand-over stop", "accept no more; stop gracefully (plvk-host -x)"}}}},
};

// Runs at compile time through the assertion below, so a row added without its help stops the
// build. Only the first help line is required; the second may stay empty.
constexpr bool EveryCommandHasHelp() {
    for (const Keyword& row : Keywords) {
        if (row.help[0].form.empty() || row.help[0].does.empty()) return false;
    }
    return true;
}
static_assert(EveryCommandHasHelp(), "a command's row carries its help line");

// The control socket answers quit itself: it never reaches ControlAnswer.
constexpr HelpLine QuitHelp{"quit", "close this connection"};

// What a line does begins in this column; a longer form has it on a line of
// its own.
constexpr size_t HelpColumn = 42;

std::string HelpTextOf(const HelpLine& line) {
    std::string text(line.form);
    // A form shorter than the column is filled up with blanks: "show info" has 9 characters and
    // gets 33. The long trace form has 47, so its description goes on the next line, indented by
    // the full 42.
    text += text.size() < HelpColumn ? std::string(HelpColumn - text.size(), ' ')
                                     : "\n" + std::string(HelpColumn, ' ');
    return text.append(line.does).append("\n");
}

void Help(ControlTarget&, const Command&, const Reply& reply) {
    std::string text;
    for (const Keyword& row : Keywords) {
        for (const HelpLine& line : row.help) {
            // Most rows leave their second help line empty, and without this test each would print
            // a line with no command.
            if (!line.form.empty()) text += HelpTextOf(line);
        }
    }
    // quit has no row in the table, so its line is added by hand at the end.
    reply.end(text + HelpTextOf(QuitHelp) + "\n");
}

bool Matches(const Keyword& row, const Words& words) {
    // "show conversation 7" has two keywords and a row that asks for one argument, so it needs
    // exactly three words.
    size_t count = row.keywords[1].empty() ? 1 : 2;
    // Comes before the comparison below, which reads words[0] and, for a two-word command,
    // words[1].
    if (words.size() < count) return false;
    // A wrong number of words makes the row not fit at all, so "show conversation" without an id
    // ends as an unknown command and not as a usage error.
    if (row.arguments != AnyArguments && words.size() != count + static_cast<size_t>(row.arguments))
        return false;
    for (size_t at = 0; at < count; ++at) {
        // The comparison is exact, capitals included: "Show info" fits no row.
        if (words[at] != row.keywords[at]) return false;
    }
    return true;
}

}  // namespace

// Reads values as they stand at the moment of the call, unlike the running totals that ReadMetrics
// gives. The relays and the readiness come from the caller.
MetricsGauges MetricsGaugesNow(const std::vector<size_t>& relaysInFlight, Readiness readiness) {
    MetricsGauges gauges;
    gauges.openConversations = LiveConversations();
    gauges.tlsHandshakesInProgress = TlsHandshakesInProgress();
    gauges.regionConversations = static_cast<int64_t>(OpenRegionConversationCount());
    gauges.relaysInFlight = relaysInFlight;
    gauges.liveBlocks = LiveBlocks();
    // Seconds since the epoch as a floating-point number, so the fraction of a second is kept.
    gauges.lastLoadTime =
        std::chrono::duration<double>(CurrentConfig()->loadedAt.time_since_epoch()).count();
    gauges.ready = readiness == Readiness::Ready;
    for (const BackendStatus& status : RegionBackendPool().Status()) {
        RegionBackendMetrics& backend = gauges.regionBackends.emplace_back();
        backend.backend = status.text;
        // Taken from the pool's own view of the backend; the result of the health checks is
        // reported separately, in checkUp.
        backend.up = !status.down;
        backend.conversations = status.conversations;
        backend.connections = status.connections;
        // Copies as many counts as status.failures has, so backend.failures must have room for at
        // least that many.
        std::copy(std::begin(status.failures), std::end(status.failures), backend.failures);
        backend.checked = status.checked;
        backend.checkUp = status.check.up;
        // Any other text, the empty one before a first check included, counts as not passed.
        backend.lastCheckPassed = status.lastCheck == "ok";
        // Without a finished check there is no time to give, and lastCheckTime keeps its initial
        // value.
        if (!status.lastCheck.empty())
            backend.lastCheckTime =
                std::chrono::duration<double>(status.lastCheckAt.time_since_epoch()).count();
        backend.checkPasses = status.check.passes;
        backend.checkFails = status.check.fails;
    }
    for (const BackendNameStatus& name : RegionBackendPool().Names())
        gauges.regionNames.push_back({name.text, name.failures, name.backends});
    return gauges;
}

void ControlAnswer(ControlTarget& host, const std::string& line, const Reply& reply) {
    // words lives until this function returns, and the Command made below refers to it and to
    // line.
    Words words = WordsOf(line);
    // Blank lines are answered too, so a client that waits for one answer to each line is not left
    // waiting.
    if (words.empty()) return reply.end(Error("empty command"));
    for (const Keyword& row : Keywords) {
        if (Matches(row, words)) return row.answer(host, Command{line, words}, reply);
    }
    // Also reached by a known command with the wrong number of words, where the row fixes that
    // number; the line is quoted as it was typed.
    reply.end(Error("unknown command \"" + line + "\"; \"help\" lists the commands"));
}

}  // namespace plvk
