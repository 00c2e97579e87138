// [Log]: the access log, one line for each request answered or failed and
// one for each conversation's end. Where it goes and in which of its two
// fixed formats; the file is opened when the settings are applied (at start
// and at each reload), not here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "plvk-host/base/ini.h"

namespace plvk {

enum class AccessLogFormat : uint8_t {
    Text,  // blank-separated fields, client bytes quoted and escaped
    Json,  // one JSON object a line
};

struct AccessLogSettings {
    enum class Destination : uint8_t { Off, File, Syslog };
    Destination destination = Destination::Off;
    std::string file;  // for File
    AccessLogFormat format = AccessLogFormat::Text;
    size_t line = 0;  // of access-log, so that a failure to open names it
};

inline constexpr std::string_view LogKeys[] = {"access-log", "access-log-format"};

// The reason the Log section cannot be used, or empty; line names the item.
std::string ReadLogSettings(const IniData& items, AccessLogSettings& settings, size_t& line);

const char* AccessLogFormatName(AccessLogFormat format);  // "text", "json"

}  // namespace plvk
