/*
 * Turns the text of an INI file into a HostConfig, or into one error placed by file and line, with
 * warnings for values that load but may mislead. LoadConfig reads a whole regular file and passes
 * it to ConfigFromText, which parses it, refuses unknown names, then fills the settings section by
 * section and stops at the first reason a reader returns. The order of those readers matters,
 * because the region's limits fall back on the host's. A finished config is published by
 * InstallConfig and fetched by CurrentConfig under one mutex, and a generation counter lets
 * callers notice a change without taking the lock.
 */
#include "plvk-host/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "host/items.h"
#include "plvk-host/base/address_block.h"
#include "plvk-host/base/endpoint.h"
#include "plvk-host/base/error_text.h"
#include "plvk-host/base/text.h"

namespace plvk {

namespace {

// Guards currentConfig alone; configGeneration is atomic and may be read without it.
std::mutex configMutex;
// Null until the first InstallConfig or CurrentConfig. What it points to is const, so holders of a
// copy can read it without the lock.
std::shared_ptr<const HostConfig> currentConfig;
// Raised after the pointer is replaced, still under the mutex. Read the generation first and the
// config second: the config is then at least as new as the number. The other way round, an old
// config could be paired with a new number.
std::atomic<uint64_t> configGeneration{0};

// The name is spelt as messages show it and is compared ignoring case; the keys are compared byte
// for byte.
struct KnownSection {
    std::string_view name;
    std::span<const std::string_view> keys;
};

// Being listed only stops a key from being refused; it takes effect where a reader below asks for
// it. A key that is read but not listed here fails the load as unknown before any reader runs.
constexpr std::string_view HostKeys[] = {
    "log",
    "trace-output",
    "max-conversations",
    "max-conversations-per-source",
    "new-conversations-per-second-per-source",
    "new-conversations-burst",
    "source-prefix-ipv6",
    "source-table-size",
    "max-header-bytes",
    "max-content-bytes",
    "grace-seconds",
    "header-timeout",
    "send-timeout",
    "listen",
    "proxy-listen",
    "proxy-from",
    "drain-seconds",
    "allow",
    "deny",
    "io",
};
constexpr std::string_view OperationKeys[] = {"timeout"};
constexpr std::string_view TraceKeys[] = {"trace", "data-trace", "allmax", "file"};
constexpr std::string_view ControlKeys[] = {
    "socket", "mode", "metrics-listen", "metrics-allow", "trace-directory", "hand-over"};
constexpr std::string_view RegionKeys[] = {"backend",
                                           "balance",
                                           "max-fails",
                                           "fail-timeout",
                                           "connect-timeout",
                                           "reply-timeout",
                                           "max-reply-bytes",
                                           "threads",
                                           "resolvers",
                                           "resolve-min-interval",
                                           "resolve-max-interval",
                                           "check",
                                           "check-interval",
                                           "check-timeout",
                                           "rise",
                                           "fall"};

// Every section and key the host or the connector reads, in lower case but
// for the section names' display spelling; anything else is a mistake.
constexpr KnownSection KnownSections[] = {
    {"Host", HostKeys},       {"Operation", OperationKeys}, {"Trace", TraceKeys},
    {"Control", ControlKeys}, {"Region", RegionKeys},       {"TLS", TlsKeys},
    {"Log", LogKeys},
};

// One row for each numeric [Host] key. The member pointer lets a single loop in ReadHostSettings
// check and store them all; least and most are both allowed values.
struct SizeSetting {
    const char* key;
    size_t HostSettings::*field;
    size_t least;
    size_t most;
};

// Header and content together must fit the 32-bit received length.
constexpr SizeSetting SizeSettings[] = {
    {"max-conversations", &HostSettings::maxConversations, 0, 1000000000},
    {"max-conversations-per-source", &HostSettings::maxConversationsPerSource, 0, 1000000000},
    {"new-conversations-per-second-per-source", &HostSettings::newConversationsPerSecondPerSource,
     0, 1000000},
    {"new-conversations-burst", &HostSettings::newConversationsBurst, 0, 1000000000},
    {"source-prefix-ipv6", &HostSettings::sourcePrefixIpv6, 1, 128},
    {"source-table-size", &HostSettings::sourceTableSize, 1024, 4194304},
    {"max-header-bytes", &HostSettings::maxHeaderBytes, 64, 16777216},
    {"max-content-bytes", &HostSettings::maxContentBytes, 0, 1073741824},
    {"grace-seconds", &HostSettings::graceSeconds, 0, 3600},
    {"drain-seconds", &HostSettings::drainSeconds, 0, 3600},
    {"header-timeout", &HostSettings::headerTimeoutSeconds, 1, 86400},
    {"send-timeout", &HostSettings::sendTimeoutSeconds, 1, 86400},
};

// An error before the file name is known to it; LocatedError joins the two.
struct Problem {
    size_t line;
    std::string reason;
};

// One insertion, deletion, substitution or swap of neighbours apart; a and b
// in lower case.
bool OneEditApart(std::string_view a, std::string_view b) {
    // Only the views are swapped. From here a is the shorter or of equal length, so an insertion
    // and a deletion become the same case: one extra letter in b.
    if (a.size() > b.size()) std::swap(a, b);
    if (b.size() - a.size() > 1) return false;
    // After the loop, i is the first place where the two differ, or the end of a.
    size_t i = 0;
    while (i < a.size() && a[i] == b[i]) ++i;
    // Skip b's extra letter and the rest must agree: "alow" and "allow" part at 2, leaving "ow" on
    // both sides.
    if (a.size() < b.size()) return a.substr(i) == b.substr(i + 1);
    // Equal texts are no edits apart, which is not one. This also keeps the substr(i + 1) below
    // within range, as it would throw past the end.
    if (i == a.size()) return false;
    // One letter substituted: everything behind it agrees.
    if (a.substr(i + 1) == b.substr(i + 1)) return true;
    // Two neighbours swapped: "dney" and "deny" part at 1, where n and e cross over, and "y"
    // follows in both. The length test comes first so that i + 1 is a valid index.
    return i + 1 < a.size() && a[i] == b[i + 1] && a[i + 1] == b[i] &&
           a.substr(i + 2) == b.substr(i + 2);
}

// The result points into the constant table, so it stays valid for the life of the program; null
// means the section is unknown.
const KnownSection* KnownSectionNamed(std::string_view name) {
    for (const KnownSection& section : KnownSections) {
        if (EqualsIgnoringCase(section.name, name)) return &section;
    }
    return nullptr;
}

// OneEditApart wants lower case, so the table's display spelling is lowered for the comparison but
// shown as it stands. The first near name in table order wins, and with none near the text is
// empty and adds nothing to the message.
std::string SectionSuggestion(std::string_view name) {
    for (const KnownSection& section : KnownSections) {
        if (OneEditApart(LowerText(section.name), name))
            return " (did you mean [" + std::string(section.name) + "]?)";
    }
    return {};
}

// Looks only among the keys of the section given, so a key that belongs to another section gets no
// hint about it.
std::string KeySuggestion(const KnownSection& section, std::string_view key) {
    for (std::string_view known : section.keys) {
        if (OneEditApart(known, key)) return " (did you mean \"" + std::string(known) + "\"?)";
    }
    return {};
}

// The first section or key in the file that nothing reads.
std::optional<Problem> FirstUnknownName(const IniData& items) {
    // The sections and keys need not come in file order, so the whole file is gone through and the
    // lowest line kept. That way the writer is sent to the topmost mistake first.
    std::optional<Problem> first;
    auto note = [&first](size_t line, std::string reason) {
        if (!first || line < first->line) first = Problem{line, std::move(reason)};
    };
    for (const auto& [name, keys] : items.sections) {
        const KnownSection* section = KnownSectionNamed(name);
        if (section == nullptr) {
            // The head has the name as it is to be shown. at() throws when the entry is absent, so
            // this relies on the parser recording a head under the same key as the section.
            const IniSectionHead& head = items.sectionHeads.at(name);
            // An unknown section is reported once, at its head; its keys are passed over, since
            // there is no list to hold them against.
            note(head.line, "unknown section [" + head.name + "]" + SectionSuggestion(name));
            continue;
        }
        for (const auto& [key, item] : keys) {
            if (std::find(section->keys.begin(), section->keys.end(), key) != section->keys.end())
                continue;
            note(item.line, "unknown key \"" + item.key + "\" in [" + std::string(section->name) +
                                "]" + KeySuggestion(*section, key));
        }
    }
    return first;
}

// The connector reads the receive timeout with strtol and refuses anything
// outside 32 bits or with text behind the number.
std::string TimeoutProblem(const std::string& value) {
    // Told apart from other bad values because its outcome differs: an empty value means no
    // timeout, while other unreadable text means the default.
    if (value.empty()) return "is empty; the connector takes it as 0, no timeout";
    int32_t timeout = 0;
    // Uses the conversion itself as the test, so the range is not written down a second time here;
    // the number it yields is not needed.
    if (TimeoutFromText(value.c_str(), &timeout)) return {};
    return "is not a whole number from -2147483648 to 2147483647; the connector will use " +
           std::to_string(DefaultReceiveTimeout);
}

std::string AllMaxProblem(const std::string& value) {
    if (value.empty()) return {};
    AllMaxReading reading = AllMaxOf(value.c_str());
    // The order of these tests counts: magnitude and sign are looked at only once the text is
    // known to be a legal number.
    if (!reading.legal)
        return "is not a whole number from 0 to 4294967295; the connector will use 0, no limit";
    if (reading.magnitude > 0xFFFFFFFFu)
        return "is above 4294967295; the connector takes it as 4294967295";
    // Minus zero is still zero, so it passes without a warning.
    if (reading.negative && reading.magnitude != 0)
        return "is negative; the connector takes it as " + std::to_string(reading.value);
    return {};
}

// The connector looks at the first letter only, so "on" or "true" would
// quietly mean off.
std::string TraceProblem(const std::string& value) {
    // The two full words pass in any letter case. Everything else is warned about, even where the
    // connector's reading happens to be the one meant, and the warning says which reading that is.
    if (EqualsIgnoringCase(value, "yes") || EqualsIgnoringCase(value, "no")) return {};
    if (TraceOnFrom(value.c_str())) return "is not yes or no; the connector takes it as yes";
    return "is not yes or no; the connector takes it as no, tracing off";
}

std::string DataTraceProblem(const std::string& value) {
    if (DataTraceModeFrom(value.c_str())) return {};
    return "is not no, headers, data or dump; the connector will trace no data";
}

// Still accepted, so that stored files keep loading.
std::string RegionThreadsProblem(const std::string&) {
    // The value is not looked at: the key's presence is enough for the warning.
    return "has no effect: relayed requests wait on fibers of the worker loops";
}

// problem returns empty when the value is fine, else a clause that reads on from the quoted value,
// as in: [Trace] trace "on" is not yes or no. A new check must keep to that form, because
// ItemWarnings puts the sentence together.
struct ValueCheck {
    const char* section;
    const char* key;
    std::string (*problem)(const std::string& value);
};

// Items that load but may not do what their writer meant: the connector's
// own, checked as the connector will read them, and the host's that are gone.
constexpr ValueCheck WarnedValueChecks[] = {
    // clang-format off
    {"Operation", "timeout", TimeoutProblem},
    {"Trace", "trace", TraceProblem},
    {"Trace", "allmax", AllMaxProblem},
    {"Trace", "data-trace", DataTraceProblem},
    {"Region", "threads", RegionThreadsProblem},
    // clang-format on
};

std::string LocatedError(const std::string& fileName, size_t line, const std::string& reason) {
    return fileName + ":" + std::to_string(line) + ": " + reason;
}

std::vector<std::string> ItemWarnings(const std::string& fileName, const IniData& items) {
    // Gathered with their line numbers because the table's order is not the file's; sorting the
    // pairs puts the warnings in file order, and by text on the same line.
    std::vector<std::pair<size_t, std::string>> found;
    for (const ValueCheck& check : WarnedValueChecks) {
        const IniItem* item = FindIniItem(items, check.section, check.key);
        // A key left out is not checked, so defaults cause no warnings.
        if (item == nullptr) continue;
        std::string problem = check.problem(item->value);
        if (problem.empty()) continue;
        std::string reason;
        reason.append("[").append(check.section).append("] ").append(check.key);
        reason.append(" \"").append(item->value).append("\" ").append(problem);
        found.emplace_back(item->line, LocatedError(fileName, item->line, reason));
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> warnings;
    warnings.reserve(found.size());
    for (auto& [line, text] : found) warnings.push_back(std::move(text));
    return warnings;
}

// value set from item when it holds a whole number from least to most; else
// the reason, naming key, and value left as it was.
std::string NumberProblem(const char* key, const IniItem& item, size_t least, size_t most,
                          size_t& value) {
    // The widest cap is used here so that a number too big for size_t comes back as nullopt
    // instead of wrapping into the range; the real limits are tested next. Leading zeros are fine,
    // so "007" is 7, but "", "+5" and "5 " are refused.
    std::optional<uint64_t> number = DigitsValue(item.value, SIZE_MAX);
    if (number && *number >= least && *number <= most) {
        value = *number;
        return {};
    }
    return std::string(key) + " must be a whole number from " + std::to_string(least) + " to " +
           std::to_string(most) + ", not \"" + item.value + "\"";
}

// The blocks of item, or the reason they cannot be read.
std::string AddressBlocksProblem(std::string_view key, const IniItem& item,
                                 std::vector<AddressBlock>& blocks) {
    std::string why;
    blocks = AddressBlocksOf(item.value, why);
    // An empty list is the sign of failure, so a value without any block is refused too. The
    // wording of one reason is matched exactly to put "it " before it; if AddressBlocksOf words it
    // differently, the message loses that "it".
    if (!blocks.empty()) return {};
    return std::string(key) + " must be blank-separated ADDR or ADDR/BITS blocks: " +
           (why == "names no address" ? "it " + why : why);
}

// The blank-separated addresses of value, or the reason one is not an address.
std::string ListenAddressesOf(std::string_view key, const std::string& value,
                              std::vector<std::string>& addresses) {
    for (std::string_view word : BlankSeparatedWords(value)) {
        std::string address(word);
        // The endpoint is parsed only to check it; the text itself is what gets stored. Addresses
        // before a bad word stay in the list, which does no harm as a failed load drops the whole
        // config.
        if (!EndpointOf(address))
            return std::string(key) +
                   " must be blank-separated ADDR:PORT or [ADDR]:PORT addresses, not \"" + address +
                   "\"";
        addresses.push_back(std::move(address));
    }
    // Reached when the value is empty or all blanks. Taking it as the default would hide a value
    // that was deleted by mistake.
    if (addresses.empty()) return std::string(key) + " is empty; leave it out for the default";
    return {};
}

// The reason the Host section cannot be used, or empty; *line names the item.
std::string ReadHostSettings(const IniData& items, HostSettings& settings, size_t& line) {
    if (const IniItem* log = FindIniItem(items, "Host", "log")) {
        // An exact, case-sensitive comparison; any other value is taken as a file name.
        settings.logToSyslog = log->value == SyslogLogValue;
        if (!settings.logToSyslog) settings.logFile = log->value;
    }
    // The pairs hold pointers, so the loop writes straight into settings although it copies each
    // pair. A key that is absent leaves the field at its HostSettings default.
    for (auto [key, addresses] : {std::pair{"listen", &settings.listen},
                                  std::pair{"proxy-listen", &settings.proxyListen}}) {
        const IniItem* listen = FindIniItem(items, "Host", key);
        if (listen == nullptr) continue;
        std::string reason = ListenAddressesOf(key, listen->value, *addresses);
        if (!reason.empty()) {
            line = listen->line;
            return reason;
        }
    }
    for (auto [key, blocks] :
         {std::pair{"proxy-from", &settings.proxyFrom}, std::pair{"allow", &settings.allow},
          std::pair{"deny", &settings.deny}}) {
        const IniItem* item = FindIniItem(items, "Host", key);
        if (item == nullptr) continue;
        std::string reason = AddressBlocksProblem(key, *item, *blocks);
        if (!reason.empty()) {
            line = item->line;
            return reason;
        }
    }
    if (const IniItem* io = FindIniItem(items, "Host", "io")) {
        std::optional<HostIo> chosen = HostIoOf(io->value);
        if (!chosen) {
            line = io->line;
            return "io must be auto, io_uring or epoll, not \"" + io->value + "\"";
        }
        settings.io = *chosen;
    }
    if (const IniItem* trace = FindIniItem(items, "Host", "trace-output"))
        settings.traceOutputFile = trace->value;
    // The first value out of range ends the load. Fields whose keys are absent keep their
    // defaults, which are not tested against the range.
    for (const SizeSetting& setting : SizeSettings) {
        const IniItem* item = FindIniItem(items, "Host", setting.key);
        if (item == nullptr) continue;
        std::string reason =
            NumberProblem(setting.key, *item, setting.least, setting.most, settings.*setting.field);
        if (!reason.empty()) {
            line = item->line;
            return reason;
        }
    }
    return {};
}

// Octal permission bits for the control socket; the owner must keep read
// and write, or the host's own operator could not use it.
std::optional<mode_t> SocketModeOf(const std::string& text) {
    // At most four digits, so the sum below stays small and cannot overflow.
    if (text.empty() || text.size() > 4) return std::nullopt;
    mode_t mode = 0;
    for (char c : text) {
        if (c < '0' || c > '7') return std::nullopt;
        mode = mode * 8 + static_cast<mode_t>(c - '0');
    }
    // "600" and "0660" pass. "0400" lacks the owner's write bit, and "1777" has a bit above the
    // permissions, so both are refused.
    if (mode > 0777 || (mode & 0600) != 0600) return std::nullopt;
    return mode;
}

// The reason the Control section cannot be used, or empty; *line names the item.
std::string ReadControlSettings(const IniData& items, HostSettings& settings, size_t& line) {
    if (const IniItem* socket = FindIniItem(items, "Control", "socket")) {
        if (socket->value.empty()) {
            line = socket->line;
            return "socket is empty; leave it out for no control socket";
        }
        // sockaddr_un's sun_path holds 108 bytes with the NUL.
        if (socket->value.size() > 107) {
            line = socket->line;
            return "socket path is longer than 107 bytes";
        }
        settings.controlSocket = socket->value;
    }
    if (const IniItem* mode = FindIniItem(items, "Control", "mode")) {
        std::optional<mode_t> bits = SocketModeOf(mode->value);
        if (!bits) {
            line = mode->line;
            return "mode must be octal permissions from 0600 to 0777 that keep the owner's read "
                   "and write, not \"" +
                   mode->value + "\"";
        }
        settings.controlMode = *bits;
    }
    if (const IniItem* allow = FindIniItem(items, "Control", "metrics-allow")) {
        std::string reason = AddressBlocksProblem("metrics-allow", *allow, settings.metricsAllow);
        if (!reason.empty()) {
            line = allow->line;
            return reason;
        }
    }
    if (const IniItem* metrics = FindIniItem(items, "Control", "metrics-listen")) {
        if (!EndpointOf(metrics->value)) {
            line = metrics->line;
            return "metrics-listen must be ADDR:PORT or [ADDR]:PORT, not \"" + metrics->value +
                   "\"";
        }
        settings.metricsListen = metrics->value;
    }
    if (const IniItem* directory = FindIniItem(items, "Control", "trace-directory")) {
        // A relative one would hang on where the host happened to be started.
        if (!directory->value.starts_with('/')) {
            line = directory->line;
            return "trace-directory must be an absolute path, not \"" + directory->value + "\"";
        }
        settings.traceDirectory = directory->value;
        // Trailing slashes go, so "/var/trace//" becomes "/var/trace"; the size test keeps the
        // root itself from being stripped to nothing.
        while (settings.traceDirectory.size() > 1 && settings.traceDirectory.ends_with('/'))
            settings.traceDirectory.pop_back();
    }
    if (const IniItem* handOver = FindIniItem(items, "Control", "hand-over")) {
        // A typo must not hand the listeners out, nor quietly refuse an upgrade.
        if (!EqualsIgnoringCase(handOver->value, "yes") &&
            !EqualsIgnoringCase(handOver->value, "no")) {
            line = handOver->line;
            return "hand-over must be yes or no, not \"" + handOver->value + "\"";
        }
        settings.handOver = EqualsIgnoringCase(handOver->value, "yes");
    }
    return {};
}

// The reason [Region]'s check keys cannot be used, or empty; *line names the item.
std::string ReadRegionCheckSettings(const IniData& items, RegionCheck& check, size_t& line) {
    if (const IniItem* item = FindIniItem(items, "Region", "check")) {
        std::string why;
        // Set before the check, here and below, so line also moves when the item is fine. That is
        // harmless, because the caller uses it only along with a reason.
        line = item->line;
        if (!ReadRegionCheck(item->value, check, why)) return why;
    }
    // The references make each row write directly into check.
    struct {
        const char* key;
        std::chrono::milliseconds& value;
    } durations[] = {{"check-interval", check.interval}, {"check-timeout", check.timeout}};
    for (auto& duration : durations) {
        const IniItem* item = FindIniItem(items, "Region", duration.key);
        if (item == nullptr) continue;
        std::optional<std::chrono::milliseconds> value = MillisecondsOf(item->value);
        line = item->line;
        // The missing value is tested first, as the comparisons dereference it. Both ends are
        // allowed: 10ms and 3600s pass, 9ms does not.
        if (!value || *value < std::chrono::milliseconds(10) || *value > std::chrono::hours(1))
            return std::string(duration.key) +
                   " must be N seconds, Ns or Nms, from 10ms to 3600s, not \"" + item->value + "\"";
        duration.value = *value;
    }
    struct {
        const char* key;
        unsigned& value;
    } counts[] = {{"rise", check.rise}, {"fall", check.fall}};
    for (auto& count : counts) {
        const IniItem* item = FindIniItem(items, "Region", count.key);
        if (item == nullptr) continue;
        // NumberProblem writes a size_t and the field is an unsigned, hence the copy; with 1000 as
        // the most, the cast back loses nothing.
        size_t value = count.value;
        line = item->line;
        std::string reason = NumberProblem(count.key, *item, 1, 1000, value);
        if (!reason.empty()) return reason;
        count.value = static_cast<unsigned>(value);
    }
    return {};
}

// The reason the Region section cannot be used, or empty; *line names the
// item. The backends' limits come after [Host]'s, which they default to.
std::string ReadRegionSettings(const IniData& items, HostSettings& settings, size_t& line) {
    // Kept local while the timeouts and limits are still being read, because backends go into
    // settings as shared const objects that can no longer be filled in.
    std::vector<RegionBackend> backends;
    if (const IniItem* item = FindIniItem(items, "Region", "backend")) {
        std::string why;
        backends = RegionBackendsOf(item->value, why);
        // The reason decides, not the list: a list with no backends and no reason is accepted.
        if (!why.empty()) {
            line = item->line;
            return "backend " + why;
        }
    }
    if (const IniItem* item = FindIniItem(items, "Region", "balance")) {
        std::optional<RegionBalance> balance = RegionBalanceOf(item->value);
        if (!balance) {
            line = item->line;
            return "balance must be least-conversations or round-robin, not \"" + item->value +
                   "\"";
        }
        settings.regionBalance = *balance;
    }
    // Defaults for keys the file leaves out; NumberProblem changes them only when a value passes.
    size_t connectTimeout = 5;
    size_t replyTimeout = 30;
    // With max-content-bytes at 2097152 and no max-reply-bytes, each backend accepts replies up to
    // 2097152 bytes.
    size_t maxReplyBytes = settings.maxContentBytes;
    size_t failTimeout = 10;
    size_t resolveMin = 1;
    size_t resolveMax = 300;
    // max-fails goes straight into settings. The others land in the locals above, since their
    // fields are durations or belong to the backends.
    struct {
        const char* key;
        size_t least;
        size_t most;
        size_t& value;
    } numbers[] = {
        {"max-fails", 0, 1000000, settings.regionMaxFails},
        {"fail-timeout", 1, 86400, failTimeout},
        {"connect-timeout", 1, 3600, connectTimeout},
        {"reply-timeout", 1, 86400, replyTimeout},
        {"max-reply-bytes", 0, 1073741824, maxReplyBytes},
        {"resolve-min-interval", 1, 86400, resolveMin},
        {"resolve-max-interval", 1, 86400, resolveMax},
    };
    for (auto& number : numbers) {
        const IniItem* item = FindIniItem(items, "Region", number.key);
        if (item == nullptr) continue;
        std::string reason =
            NumberProblem(number.key, *item, number.least, number.most, number.value);
        if (!reason.empty()) {
            line = item->line;
            return reason;
        }
    }
    settings.regionFailTimeout = std::chrono::seconds(failTimeout);
    if (resolveMin > resolveMax) {
        // The item is sure to be there: the default least interval is 1 and the other is at least
        // 1, so the least can be the larger only when the file sets it. For example, 400 with
        // resolve-max-interval left out is refused against the default 300.
        line = FindIniItem(items, "Region", "resolve-min-interval")->line;
        return "resolve-min-interval " + std::to_string(resolveMin) +
               " is more than resolve-max-interval " + std::to_string(resolveMax);
    }
    settings.regionResolveMin = std::chrono::seconds(resolveMin);
    settings.regionResolveMax = std::chrono::seconds(resolveMax);
    if (const IniItem* item = FindIniItem(items, "Region", "resolvers")) {
        std::string why;
        std::optional<std::string> list = ResolverListOf(item->value, why);
        if (!list) {
            line = item->line;
            return why;
        }
        settings.regionResolvers = *list;
    }
    std::string reason = ReadRegionCheckSettings(items, settings.regionCheck, line);
    if (!reason.empty()) return reason;
    // One connect timeout, reply timeout and pair of size limits holds for all backends; the file
    // has no key to set them for a single one.
    for (RegionBackend& backend : backends) {
        backend.connectTimeout = std::chrono::seconds(connectTimeout);
        backend.replyTimeout = std::chrono::seconds(replyTimeout);
        backend.maxHeaderBytes = settings.maxHeaderBytes;
        backend.maxReplyBytes = maxReplyBytes;
        settings.regionBackends.push_back(
            std::make_shared<const RegionBackend>(std::move(backend)));
    }
    return {};
}

// The reason the file cannot be used, or empty with text holding all of it.
std::string WholeTextOf(int fd, std::string& text) {
    // Asked of the open descriptor, not of the name, so the file that is checked is the file that
    // is read.
    struct stat status {};
    if (::fstat(fd, &status) != 0) return std::string("cannot read: ") + ErrorText(errno);
    if (!S_ISREG(status.st_mode)) return "not a regular file";
    // The size only saves reallocations. The loop reads until the end, so a file that grows or
    // shrinks meanwhile is still taken as it is found.
    text.reserve(static_cast<size_t>(status.st_size));
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        // A signal arriving before any data is no error; the read is simply tried again.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::string("cannot read: ") + ErrorText(errno);
        if (got == 0) return {};
        text.append(buffer, static_cast<size_t>(got));
    }
}

}  // namespace

// On failure the config is null and the error is set, with no warnings; on success the error is
// empty and warnings may be present. Nothing is installed here, so a bad text leaves the current
// config as it was.
ConfigLoad ConfigFromText(const std::string& fileName, std::string_view text) {
    IniParse parse = ParseIni(text);
    if (!parse.data) return {nullptr, LocatedError(fileName, parse.error.line, parse.error.reason)};
    // Comes before any value is read, so that a misspelt key fails the load and does not quietly
    // leave its default in force.
    if (std::optional<Problem> unknown = FirstUnknownName(*parse.data))
        return {nullptr, LocatedError(fileName, unknown->line, unknown->reason)};
    auto config = std::make_shared<HostConfig>();
    config->fileName = fileName;
    config->loadedAt = std::chrono::system_clock::now();
    // The items stay with the config, where ItemLocation can later find their lines. parse.data is
    // moved from, so everything after this reads config->items.
    config->items = std::move(*parse.data);
    size_t line = 0;
    // Each reader runs only while reason is empty, so line belongs to the one that failed.
    std::string reason = ReadHostSettings(config->items, config->settings, line);
    if (reason.empty()) reason = ReadControlSettings(config->items, config->settings, line);
    if (reason.empty()) reason = ReadRegionSettings(config->items, config->settings, line);
    if (reason.empty())
        reason = ReadTlsSettings(fileName, config->items, config->settings.tls, line);
    if (reason.empty()) reason = ReadLogSettings(config->items, config->settings.accessLog, line);
    if (!reason.empty()) return {nullptr, LocatedError(fileName, line, reason)};
    // Built before the return, which moves config away.
    std::vector<std::string> warnings = ItemWarnings(fileName, config->items);
    return {std::move(config), {}, std::move(warnings)};
}

ConfigLoad LoadConfig(const std::string& fileName) {
    // Nonblocking, so that a FIFO cannot hold the open; a regular file ignores it.
    int fd = ::open(fileName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {nullptr, fileName + ": cannot open: " + ErrorText(errno)};
    std::string text;
    // Failure comes back as text, so the single close serves both outcomes, and errno has been
    // read before close can change it.
    std::string reason = WholeTextOf(fd, text);
    ::close(fd);
    if (!reason.empty()) return {nullptr, fileName + ": " + reason};
    return ConfigFromText(fileName, text);
}

// A prefix for messages about an item of a loaded config: "name:12: " when the file has the item,
// "name: " when it is left at its default.
std::string ItemLocation(const HostConfig& config, std::string_view section, std::string_view key) {
    std::string location = config.fileName;
    if (const IniItem* item = FindIniItem(config.items, section, key))
        location.append(":").append(std::to_string(item->line));
    return location.append(": ");
}

SourceLimits SourceLimitsOf(const HostSettings& settings) {
    // The ranges the file is held to fit in 32 bits. For a larger value set by other means, a bare
    // cast would wrap 4294967296 to 0; this gives the largest number instead.
    auto clamped = [](size_t value) {
        return static_cast<uint32_t>(std::min<size_t>(value, UINT32_MAX));
    };
    // perSecond has to be set before burst, which may be derived from it. A rate of 20 with no
    // burst gives 20, and a rate of 0 gives a burst of 1, so the burst is never 0. A burst written
    // as 0 in the file counts as unset.
    SourceLimits limits;
    limits.conversations = clamped(settings.maxConversationsPerSource);
    limits.perSecond = clamped(settings.newConversationsPerSecondPerSource);
    // Unset, a second's worth: a source may open its rate at once.
    limits.burst = settings.newConversationsBurst != 0 ? clamped(settings.newConversationsBurst)
                                                       : std::max<uint32_t>(limits.perSecond, 1);
    return limits;
}

// Does not return null: with nothing installed, or a null installed, it makes a default HostConfig
// and keeps it, so later callers share the same one. That does not raise the generation.
std::shared_ptr<const HostConfig> CurrentConfig() {
    std::lock_guard lock(configMutex);
    if (!currentConfig) currentConfig = std::make_shared<const HostConfig>();
    return currentConfig;
}

// Callers who still hold the former config keep it alive and unchanged until they let go. The
// generation goes up even when the same config is installed again.
void InstallConfig(std::shared_ptr<const HostConfig> config) {
    std::lock_guard lock(configMutex);
    currentConfig = std::move(config);
    ++configGeneration;
}

// For callers that keep things derived from a config: compare with the number seen last and fetch
// the config again only when it differs.
uint64_t ConfigGeneration() {
    return configGeneration.load();
}

// Matches exactly, so "EPOLL" is refused; ReadHostSettings turns nullopt into the error for the
// item.
std::optional<HostIo> HostIoOf(std::string_view text) {
    if (text == "auto") return HostIo::Auto;
    if (text == "io_uring") return HostIo::IoUring;
    if (text == "epoll") return HostIo::Epoll;
    return std::nullopt;
}

}  // namespace plvk
