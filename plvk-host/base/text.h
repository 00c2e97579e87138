// Small text jobs done the same way everywhere: ASCII case, digits, and how
// the host writes a number of seconds. The C locale's rules, without its
// lookups.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plvk {

constexpr char LowerOf(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// For comparisons that order bytes as unsigned, as strcasecmp does.
constexpr int LowerOf(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
}

inline std::string LowerText(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = LowerOf(c);
    return lower;
}

// True when a and b are equal ignoring ASCII letter case.
constexpr bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (LowerOf(a[i]) != LowerOf(b[i])) return false;
    }
    return true;
}

constexpr bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// The number text writes with digits only, at most most; nullopt for a
// blank, a sign, anything else, or more. strtoul would take blanks and a
// sign, and wrap.
constexpr std::optional<uint64_t> DigitsValue(std::string_view text, uint64_t most) {
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (!IsDigit(c)) return std::nullopt;
        auto digit = static_cast<uint64_t>(c - '0');
        if (value > (most - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// The words of text, split at blanks and tabs, empty ones left out.
inline std::vector<std::string_view> BlankSeparatedWords(std::string_view text) {
    std::vector<std::string_view> words;
    size_t at = 0;
    for (;;) {
        at = text.find_first_not_of(" \t", at);
        if (at == std::string_view::npos) break;
        size_t end = text.find_first_of(" \t", at);
        words.push_back(text.substr(at, end == std::string_view::npos ? end : end - at));
        at = end;
    }
    return words;
}

// "1 second", "30 seconds": as the host's log lines write a duration.
template <typename Rep, typename Period>
std::string SecondsText(std::chrono::duration<Rep, Period> duration) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
    return seconds == 1 ? "1 second" : std::to_string(seconds) + " seconds";
}

}  // namespace plvk
