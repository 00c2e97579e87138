// A configuration file's text, loaded as a reload loads it: either a
// configuration whose settings all lie within their documented bounds, or an
// error naming the file and a line of it; warnings name lines too, in order.
// What loads is written out again and must load to the same items and
// settings.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "plvk-host/base/endpoint.h"
#include "plvk-host/config/config.h"

using namespace plvk;

namespace {

// Each input goes through a round trip: the bytes are loaded as text under this fixed name, and a
// failed load ends the run once its error is seen to name a line that exists. A successful load
// has its warnings, items and settings checked, then TextOf writes the items out, and the second
// load is compared with the first. The checks before the second load matter to it, since TextOf
// relies on what CheckItems has established. Any failed check aborts the process.
constexpr std::string_view FileName = "fuzz.conf";

// The line a "FILE:LINE: ..." text names, or 0 when it names none.
size_t LineNamed(std::string_view text) {
    // At least one character must follow the colon. With a nine-character name the colon is at
    // index 9 and the digits start at 10, so "fuzz.conf:12: x" gives 12.
    if (!text.starts_with(FileName) || text.size() <= FileName.size() + 1 ||
        text[FileName.size()] != ':')
        return 0;
    size_t line = 0;
    size_t at = FileName.size() + 1;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        // The cap keeps a long run of digits from wrapping round to a small, plausible line
        // number: from SIZE_MAX / 20, one more step of times ten plus a digit still fits in
        // size_t.
        line = std::min<size_t>(line * 10 + static_cast<size_t>(text[at] - '0'), SIZE_MAX / 20);
    }
    // Without digits the result is 0 too, either because ": " does not follow or because line was
    // never raised, so callers need only test for at least 1.
    return text.substr(at).starts_with(": ") ? line : 0;
}

size_t LineCount(std::string_view text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

void CheckItems(const IniData& items) {
    for (const auto& [name, keys] : items.sections) {
        // TextOf looks the head up with at(), which would throw for a section that lacks one.
        Check(items.sectionHeads.contains(name), "a section without its head", name);
        for (const auto& [key, item] : keys) {
            const std::string& value = item.value;
            // The explicit length 2 keeps the NUL in the searched set; a plain literal would end
            // before it. A carriage return is allowed.
            Check(value.find_first_of(std::string_view("\n\0", 2)) == std::string::npos,
                  "a line end or NUL in a value", value);
            Check(value.empty() || (!IsBlank(value.front()) && !IsBlank(value.back())),
                  "blanks around a value", value);
        }
    }
}

void CheckSettings(const HostSettings& settings) {
    Check(settings.maxHeaderBytes >= 64 && settings.maxHeaderBytes <= 16777216,
          "max-header-bytes out of bounds");
    Check(settings.maxContentBytes <= 1073741824, "max-content-bytes out of bounds");
    Check(settings.headerTimeoutSeconds >= 1 && settings.sendTimeoutSeconds >= 1, "a timeout of 0");
    Check(settings.controlSocket.size() <= 107, "control socket path too long");
    // Both owner bits must be set and nothing above 0777: 0640 passes, 0440 does not.
    Check(settings.controlMode <= 0777 && (settings.controlMode & 0600) == 0600,
          "control socket mode without the owner's read and write");
    // Having neither is allowed; only the two together fail.
    Check(settings.logFile.empty() || !settings.logToSyslog, "both a log file and syslog");
    for (const std::string& address : settings.listen)
        Check(EndpointOf(address).has_value(), "a listen address that is none", address);
    Check(settings.metricsListen.empty() || EndpointOf(settings.metricsListen).has_value(),
          "a metrics address that is none", settings.metricsListen);
    for (const auto& backend : settings.regionBackends) {
        bool named =
            backend->kind == RegionBackend::Kind::Unix
                ? !backend->path.empty() && backend->path.size() <= 107
                : !backend->host.empty() &&
                      // An SRV name's records give the ports.
                      (backend->resolve == RegionBackend::Resolve::Srv || !backend->port.empty());
        Check(named, "a region backend that names nothing", backend->text);
        Check(backend->maxHeaderBytes == settings.maxHeaderBytes,
              "region header limit not the host's");
    }
}

// The items as a file again. CR LF ends, so that a value ending in CR reads
// back as it was.
std::string TextOf(const IniData& items) {
    // Names come from the stored head and item rather than from the map keys, which SameItems uses
    // for its lookups.
    std::string text;
    for (const auto& [name, keys] : items.sections) {
        text += "[" + items.sectionHeads.at(name).name + "]\r\n";
        for (const auto& [key, item] : keys) text += item.key + " = " + item.value + "\r\n";
    }
    return text;
}

bool SameItems(const IniData& a, const IniData& b) {
    // With equal sizes here and per section below, finding every entry of a in b also shows that b
    // holds nothing extra.
    if (a.sections.size() != b.sections.size()) return false;
    for (const auto& [name, keys] : a.sections) {
        auto other = b.sections.find(name);
        if (other == b.sections.end() || other->second.size() != keys.size()) return false;
        for (const auto& [key, item] : keys) {
            auto found = other->second.find(key);
            if (found == other->second.end() || found->second.value != item.value) return false;
        }
    }
    return true;
}

// A setting left out of this list could change in the round trip unnoticed. Region backends are
// compared through their rendered text.
bool SameSettings(const HostSettings& a, const HostSettings& b) {
    return a.logFile == b.logFile && a.logToSyslog == b.logToSyslog &&
           a.traceOutputFile == b.traceOutputFile && a.maxConversations == b.maxConversations &&
           a.maxHeaderBytes == b.maxHeaderBytes && a.maxContentBytes == b.maxContentBytes &&
           a.graceSeconds == b.graceSeconds && a.headerTimeoutSeconds == b.headerTimeoutSeconds &&
           a.sendTimeoutSeconds == b.sendTimeoutSeconds && a.listen == b.listen &&
           a.controlSocket == b.controlSocket && a.controlMode == b.controlMode &&
           a.metricsListen == b.metricsListen && RegionBackendText(a) == RegionBackendText(b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    ConfigLoad load = ConfigFromText(std::string(FileName), text);
    if (!load.config) {
        size_t line = LineNamed(load.error);
        Check(line >= 1 && line <= LineCount(text), "an error that names no line of the file",
              load.error);
        Check(load.warnings.empty(), "warnings of a configuration that did not load");
        return 0;
    }
    Check(load.error.empty(), "an error with a configuration", load.error);
    size_t previous = 0;
    for (const std::string& warning : load.warnings) {
        size_t line = LineNamed(warning);
        Check(line >= 1 && line <= LineCount(text), "a warning that names no line", warning);
        Check(line >= previous, "warnings out of line order", warning);
        previous = line;
    }
    CheckItems(load.config->items);
    CheckSettings(load.config->settings);

    ConfigLoad again = ConfigFromText(std::string(FileName), TextOf(load.config->items));
    Check(again.config != nullptr, "the items written out do not load", again.error);
    Check(SameItems(load.config->items, again.config->items), "the items written out differ");
    Check(SameSettings(load.config->settings, again.config->settings),
          "the settings written out differ");
    // Only the number is compared, because rewriting drops whatever is not an item and so moves
    // the lines that warnings name.
    Check(again.warnings.size() == load.warnings.size(), "the items written out warn otherwise");
    return 0;
}
