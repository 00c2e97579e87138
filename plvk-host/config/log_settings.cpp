/*
 * Turns the Log section into AccessLogSettings without touching any file: an absent item leaves
 * its default, and an empty return means that what was present is usable. The destination is
 * matched in exact case, the format in either.
 */
#include "plvk-host/config/log_settings.h"

#include "plvk-host/base/text.h"

namespace plvk {

std::string ReadLogSettings(const IniData& items, AccessLogSettings& settings, size_t& line) {
    if (const IniItem* item = FindIniItem(items, "Log", "access-log")) {
        // Set before the checks, so that a reason returned below is reported against this item.
        line = item->line;
        settings.line = item->line;
        // Refused here because the last branch would otherwise take it for a file without a name.
        if (item->value.empty()) return "access-log is empty; write off for none";
        // As [Host] log: a file of either name is written as "./off" or "./syslog".
        if (item->value == "off") {
            settings.destination = AccessLogSettings::Destination::Off;
        } else if (item->value == "syslog") {
            settings.destination = AccessLogSettings::Destination::Syslog;
        } else {
            settings.destination = AccessLogSettings::Destination::File;
            settings.file = item->value;
        }
    }
    if (const IniItem* item = FindIniItem(items, "Log", "access-log-format")) {
        line = item->line;
        if (EqualsIgnoringCase(item->value, "text")) {
            settings.format = AccessLogFormat::Text;
        } else if (EqualsIgnoringCase(item->value, "json")) {
            settings.format = AccessLogFormat::Json;
        } else {
            return "access-log-format must be text or json, not \"" + item->value + "\"";
        }
    }
    return {};
}

const char* AccessLogFormatName(AccessLogFormat format) {
    return format == AccessLogFormat::Json ? "json" : "text";
}

}  // namespace plvk
