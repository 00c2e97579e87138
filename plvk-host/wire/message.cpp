/*
 * Answers questions about an HTTP-style message by scanning bytes the caller holds. Text comes
 * back as views into those bytes, so they must stay in place while a result is used. RequestLineOf
 * cuts off the first line and leaves the parsing to RequestLineIn, which framing calls directly
 * with a line it has already cut. HeaderValue walks the lines after the first and splits each
 * through HeaderFieldOf.
 */
#include "plvk-host/wire/message.h"

#include <cstring>

namespace plvk {

namespace {

constexpr std::string_view LineEnd = "\r\n";

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// Neither a blank nor a NUL, in one comparison for the common bytes.
bool IsWordByte(char c) {
    // Unsigned, so that bytes from 0x80 up count as word bytes even where char is signed.
    auto byte = static_cast<unsigned char>(c);
    return byte > ' ' || (byte != ' ' && byte != '\t' && byte != '\0');
}

std::string_view TrimmedOf(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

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
    return RequestLineIn(text.substr(0, lineEnd));
}

std::optional<RequestLine> RequestLineIn(std::string_view line) {
    std::string_view words[3];
    size_t count = 0;
    size_t at = 0;
    for (;;) {
        while (at < line.size() && IsBlank(line[at])) ++at;
        if (at == line.size()) break;
        // A fourth word refuses the line; trailing blanks do not, as the check above ends the loop
        // first.
        if (count == 3) return std::nullopt;
        size_t start = at;
        while (at < line.size() && IsWordByte(line[at])) ++at;
        if (at < line.size() && line[at] == '\0') return std::nullopt;
        words[count++] = line.substr(start, at - start);
    }
    if (count != 3) return std::nullopt;
    size_t slash = words[2].find('/');
    // The name may not be empty, but the version may: "HTTP/1.1" gives "HTTP" and "1.1", "HTTP/"
    // gives "HTTP" and "".
    if (slash == 0 || slash == std::string_view::npos) return std::nullopt;
    return RequestLine{words[0], words[1], words[2].substr(0, slash), words[2].substr(slash + 1)};
}

std::optional<HeaderField> HeaderFieldOf(std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    // Only the first colon splits: "Host: a:80" gives "Host" and "a:80".
    return HeaderField{TrimmedOf(line.substr(0, colon)), TrimmedOf(line.substr(colon + 1))};
}

std::optional<std::string_view> HeaderValue(std::string_view header, std::string_view name) {
    size_t lineStart = header.find(LineEnd);
    // The walk does not stop at an empty line, so header must end where the message's header does,
    // or content would be searched too.
    while (lineStart != std::string_view::npos) {
        lineStart += LineEnd.size();
        size_t lineEnd = header.find(LineEnd, lineStart);
        std::string_view line =
            header.substr(lineStart, lineEnd == std::string_view::npos ? std::string_view::npos
                                                                       : lineEnd - lineStart);
        std::optional<HeaderField> field = HeaderFieldOf(line);
        if (field && EqualsIgnoringCase(field->name, name)) return field->value;
        lineStart = lineEnd;
    }
    return std::nullopt;
}

bool ListHolds(std::string_view list, std::string_view option) {
    while (!list.empty()) {
        size_t comma = list.find(',');
        // Without a comma, substr up to npos takes the whole rest as the last element.
        if (EqualsIgnoringCase(TrimmedOf(list.substr(0, comma)), option)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace plvk
