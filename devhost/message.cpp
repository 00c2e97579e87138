/*
 * Parses the start of a message held in memory: where its header ends, the three parts of its
 * request line, and its header fields. HeaderLength finds the end, RequestLineOf reads the first
 * line, and HeaderValue searches the lines after it. Header values are views into the caller's
 * text, which must outlive them. Nothing is kept between calls.
 */
#include "devhost/message.h"

#include <cstring>

namespace {

constexpr std::string_view LineEnd = "\r\n";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimmedOf(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

// The next run of non-blank characters of rest, which moves past it.
std::string_view NextWord(std::string_view& rest) {
    while (!rest.empty() && IsBlank(rest.front())) rest.remove_prefix(1);
    size_t end = 0;
    while (end < rest.size() && !IsBlank(rest[end])) ++end;
    std::string_view word = rest.substr(0, end);
    rest.remove_prefix(end);
    return word;
}

// Changes ASCII letters only, whatever the locale.
char LowerOf(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (LowerOf(a[i]) != LowerOf(b[i])) return false;
    }
    return true;
}

// Counts the blank line in: with a request line of 14 characters and no fields the match is at 14
// and the result 18. No value means the blank line is not there.
std::optional<size_t> HeaderLength(const char* data, size_t size) {
    if (data == nullptr || size < 4) return std::nullopt;
    const void* end = memmem(data, size, "\r\n\r\n", 4);
    if (end == nullptr) return std::nullopt;
    return static_cast<size_t>(static_cast<const char*>(end) - data) + 4;
}

std::optional<RequestLine> RequestLineOf(const char* data, size_t size) {
    if (data == nullptr) return std::nullopt;
    std::string_view text(data, size);
    size_t lineEnd = text.find(LineEnd);
    if (lineEnd == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(0, lineEnd);
    if (rest.find('\0') != std::string_view::npos) return std::nullopt;
    RequestLine line;
    line.method = NextWord(rest);
    line.uri = NextWord(rest);
    std::string_view protocol = NextWord(rest);
    // Fewer than three words fail here, a fourth on the next line.
    if (line.method.empty() || line.uri.empty() || protocol.empty()) return std::nullopt;
    if (!NextWord(rest).empty()) return std::nullopt;
    size_t slash = protocol.find('/');
    // The name before the slash is required, but the version may be empty: "HTTP/" passes.
    if (slash == 0 || slash == std::string_view::npos) return std::nullopt;
    line.protocolName = protocol.substr(0, slash);
    line.protocolVersion = protocol.substr(slash + 1);
    return line;
}

std::optional<HeaderField> HeaderFieldOf(std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    // Only the first colon divides, so "Host: [::1]:80" gives the value "[::1]:80".
    return HeaderField{TrimmedOf(line.substr(0, colon)), TrimmedOf(line.substr(colon + 1))};
}

// The first field of that name wins. The search does not stop at a blank line, so header must not
// include the body.
std::optional<std::string_view> HeaderValue(std::string_view header, std::string_view name) {
    size_t lineStart = header.find(LineEnd);
    while (lineStart != std::string_view::npos) {
        lineStart += LineEnd.size();
        size_t lineEnd = header.find(LineEnd, lineStart);
        std::string_view line = header.substr(
            lineStart, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - lineStart);
        std::optional<HeaderField> field = HeaderFieldOf(line);
        if (field && EqualsIgnoringCase(field->name, name)) return field->value;
        lineStart = lineEnd;
    }
    return std::nullopt;
}
