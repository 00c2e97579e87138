/*
 * Reads the text line by line and builds a map of sections to their items. ReadLine takes in each
 * trimmed line, and the section it last opened carries over to the key lines that follow. The
 * first line that cannot be read ends the parse with its number and a reason, and nothing read
 * before it is returned. Names are lowered both when stored and when looked up, which makes
 * matching ignore case.
 */
#include "plvk-host/base/ini.h"

#include <cctype>

#include "plvk-host/base/text.h"

namespace plvk {

namespace {

std::string_view TrimmedOf(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

bool IsNameCharacter(char c) {
    // isalnum is undefined for a negative char, hence the cast.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
}

bool IsName(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (!IsNameCharacter(c)) return false;
    }
    return true;
}

// The reason the line cannot be read, or empty when it was taken in.
std::string ReadLine(std::string_view line, IniData& data, std::string& section, size_t number) {
    if (line.empty() || line.front() == '#' || line.front() == ';') return {};
    if (line.front() == '[') {
        // A lone "[" fails here as well, so size() - 2 below cannot wrap.
        if (line.back() != ']') return "section line does not end with \"]\"";
        std::string_view name = TrimmedOf(line.substr(1, line.size() - 2));
        if (!IsName(name)) return "bad section name";
        section = LowerText(name);
        // A section without keys exists too; one opened again goes on filling the same map, and
        // try_emplace keeps its first heading.
        data.sections[section];
        data.sectionHeads.try_emplace(section, IniSectionHead{std::string(name), number});
        return {};
    }
    // The first "=" splits, so "a = b=c" gives the value "b=c"; an empty value is accepted.
    size_t equals = line.find('=');
    if (equals == std::string_view::npos) return "expected \"key = value\" or \"[Section]\"";
    std::string_view key = TrimmedOf(line.substr(0, equals));
    if (!IsName(key)) return "bad key name";
    if (section.empty()) return "key outside a section";
    // "Port" and "port" in one section are duplicates, also when the section was opened twice.
    auto [item, added] = data.sections[section].try_emplace(LowerText(key));
    if (!added)
        return "duplicate key \"" + std::string(key) + "\" (first at line " +
               std::to_string(item->second.line) + ")";
    item->second =
        IniItem{std::string(TrimmedOf(line.substr(equals + 1))), number, std::string(key)};
    return {};
}

}  // namespace

IniParse ParseIni(std::string_view text) {
    // Some editors begin a UTF-8 file with a byte order mark.
    constexpr std::string_view ByteOrderMark = "\xEF\xBB\xBF";
    if (text.starts_with(ByteOrderMark)) text.remove_prefix(ByteOrderMark.size());
    IniData data;
    std::string section;
    size_t number = 0;
    while (!text.empty()) {
        ++number;
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The last line may lack a newline; find then gives npos and the rest is consumed.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.find('\0') != std::string_view::npos)
            return {std::nullopt, {number, "NUL byte in line"}};
        std::string reason = ReadLine(TrimmedOf(line), data, section, number);
        if (!reason.empty()) return {std::nullopt, {number, reason}};
    }
    return {std::move(data), {0, {}}};
}

const IniItem* FindIniItem(const IniData& data, std::string_view section, std::string_view key) {
    auto found = data.sections.find(LowerText(section));
    if (found == data.sections.end()) return nullptr;
    auto item = found->second.find(LowerText(key));
    return item == found->second.end() ? nullptr : &item->second;
}

}  // namespace plvk
