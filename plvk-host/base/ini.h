// A small reader of INI text: "[Section]" lines, "key = value" lines, blank
// lines, and comment lines that begin with "#" or ";". Sections and keys are
// matched ignoring case; values are kept exactly, with blanks around them
// trimmed. A "#" or ";" inside a value is part of it (file names may hold
// them). A UTF-8 byte order mark at the very start is skipped.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace plvk {

struct IniItem {
    std::string value;
    size_t line;
    std::string key = {};  // as written
};

struct IniSectionHead {
    std::string name;  // as written
    size_t line;
};

// Sections and keys are stored in lower case.
struct IniData {
    std::map<std::string, std::map<std::string, IniItem>> sections;
    // Where each section first appears.
    std::map<std::string, IniSectionHead> sectionHeads;
};

struct IniError {
    size_t line;
    std::string reason;
};

struct IniParse {
    std::optional<IniData> data;
    IniError error;  // when data is empty
};

IniParse ParseIni(std::string_view text);

// The item section/key, or null.
const IniItem* FindIniItem(const IniData& data, std::string_view section, std::string_view key);

}  // namespace plvk
