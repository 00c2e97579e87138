/*
 * Turns INI text into a checked HostConfig and shares the current one between threads. LoadConfig
 * reads a file and passes its text to ConfigFromText, which parses it, copies the Host items into
 * typed settings and returns either a config or an error as "name:line: reason". Loading installs
 * nothing, so a failed load leaves the config in use untouched. Readers take a shared_ptr from
 * CurrentConfig and may keep it across an InstallConfig; configMutex guards the pointer, not the
 * config, which is const once there.
 */
#include "devhost/config.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

namespace {

std::mutex configMutex;
std::shared_ptr<const HostConfig> currentConfig;
std::atomic<uint64_t> configGeneration{0};

// One numeric Host item: its key, the member it fills and its inclusive range. "header-timeout"
// takes 1 to 86400, so 0 is refused.
struct SizeSetting {
    const char* key;
    size_t HostSettings::*field;
    size_t least;
    size_t most;
};

// Header and content together must fit the 32-bit received length.
constexpr SizeSetting SizeSettings[] = {
    {"max-conversations", &HostSettings::maxConversations, 0, 1000000000},
    {"max-header-bytes", &HostSettings::maxHeaderBytes, 64, 16777216},
    {"max-content-bytes", &HostSettings::maxContentBytes, 0, 1073741824},
    {"grace-seconds", &HostSettings::graceSeconds, 0, 3600},
    {"header-timeout", &HostSettings::headerTimeoutSeconds, 1, 86400},
    {"send-timeout", &HostSettings::sendTimeoutSeconds, 1, 86400},
};

std::optional<size_t> DecimalOf(const std::string& text) {
    // Twelve digits reach 999999999999, which a 64-bit size_t holds without an overflow test; the
    // ranges in SizeSettings do the real limiting.
    if (text.empty() || text.size() > 12) return std::nullopt;
    size_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<size_t>(c - '0');
    }
    return value;
}

std::string LocatedError(const std::string& fileName, size_t line, const std::string& reason) {
    return fileName + ":" + std::to_string(line) + ": " + reason;
}

// The reason the Host section cannot be used, or empty; *line names the item.
std::string ReadHostSettings(const IniData& items, HostSettings& settings, size_t& line) {
    if (const IniItem* log = FindIniItem(items, "Host", "log")) settings.logFile = log->value;
    if (const IniItem* trace = FindIniItem(items, "Host", "trace-output")) settings.traceOutputFile = trace->value;
    for (const SizeSetting& setting : SizeSettings) {
        const IniItem* item = FindIniItem(items, "Host", setting.key);
        // An absent item keeps the value already in settings.
        if (item == nullptr) continue;
        std::optional<size_t> value = DecimalOf(item->value);
        if (!value || *value < setting.least || *value > setting.most) {
            line = item->line;
            return std::string(setting.key) + " must be a whole number from " + std::to_string(setting.least) +
                   " to " + std::to_string(setting.most) + ", not \"" + item->value + "\"";
        }
        settings.*setting.field = *value;
    }
    return {};
}

}  // namespace

ConfigLoad ConfigFromText(const std::string& fileName, std::string_view text) {
    IniParse parse = ParseIni(text);
    if (!parse.data) return {nullptr, LocatedError(fileName, parse.error.line, parse.error.reason)};
    auto config = std::make_shared<HostConfig>();
    config->fileName = fileName;
    config->items = std::move(*parse.data);
    size_t line = 0;
    std::string reason = ReadHostSettings(config->items, config->settings, line);
    if (!reason.empty()) return {nullptr, LocatedError(fileName, line, reason)};
    return {std::move(config), {}};
}

ConfigLoad LoadConfig(const std::string& fileName) {
    std::ifstream file(fileName, std::ios::binary);
    if (!file) return {nullptr, LocatedError(fileName, 0, std::string("cannot open: ") + std::strerror(errno))};
    std::ostringstream text;
    text << file.rdbuf();
    if (file.bad()) return {nullptr, LocatedError(fileName, 0, "cannot read")};
    return ConfigFromText(fileName, text.str());
}

std::shared_ptr<const HostConfig> CurrentConfig() {
    std::lock_guard lock(configMutex);
    // Made on first use, and again after a null was installed; the generation does not move for
    // it.
    if (!currentConfig) currentConfig = std::make_shared<const HostConfig>();
    return currentConfig;
}

void InstallConfig(std::shared_ptr<const HostConfig> config) {
    std::lock_guard lock(configMutex);
    currentConfig = std::move(config);
    // Raised after the pointer is set and under the same lock: whoever sees the new number and
    // then calls CurrentConfig gets this config or a later one.
    ++configGeneration;
}

uint64_t ConfigGeneration() { return configGeneration.load(); }
