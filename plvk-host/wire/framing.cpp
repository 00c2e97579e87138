#include "plvk-host/wire/framing.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "plvk-host/wire/message.h"

namespace plvk {

namespace {

constexpr std::string_view Tchars = "!#$%&'*+-.^_`|~";

constexpr std::array<bool, 256> TokenTable() {
    std::array<bool, 256> table{};
    for (int c = '0'; c <= '9'; ++c) table[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
    for (char c : Tchars) table[static_cast<unsigned char>(c)] = true;
    return table;
}

constexpr std::array<bool, 256> IsTokenChar = TokenTable();

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// The number in text when it is decimal digits only and fits a size_t.
std::optional<size_t> DecimalOf(std::string_view text) {
    if (text.empty()) return std::nullopt;
    size_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        size_t digit = static_cast<size_t>(c - '0');
        if (value > (static_cast<size_t>(-1) - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

struct HeaderEnd {
    bool bareLineFeed;
    size_t headerLength;  // 0 while the header has not ended
};

// Searches window from scanned on and moves scanned to where the next call
// resumes. Every LF must follow a CR, so the first CR LF CR LF is the first
// LF whose CR follows another LF.
HeaderEnd HeaderEndOf(const char* data, size_t window, size_t& scanned) {
    size_t at = std::min(scanned, window);
    while (at < window) {
        const void* found = std::memchr(data + at, '\n', window - at);
        if (found == nullptr) break;
        size_t lineFeed = static_cast<size_t>(static_cast<const char*>(found) - data);
        scanned = lineFeed;
        if (lineFeed == 0 || data[lineFeed - 1] != '\r') return {true, 0};
        if (lineFeed >= 3 && data[lineFeed - 2] == '\n') return {false, lineFeed + 1};
        at = lineFeed + 1;
    }
    scanned = window;
    return {false, 0};
}

// The CR that ends the line at start, or npos for a NUL or a CR without its
// LF. Bytes above CR are the common case and cost one comparison.
size_t LineEndOf(std::string_view header, size_t start) {
    size_t at = start;
    for (;; ++at) {
        auto c = static_cast<unsigned char>(header[at]);
        if (c > '\r') continue;
        if (c == '\r') break;
        if (c == '\0') return std::string_view::npos;
    }
    return header[at + 1] == '\n' ? at : std::string_view::npos;
}

std::string_view TrimmedOf(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

// Why a field line whose name did not run straight to a colon is refused.
FrameStatus BadLineStatus(std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return FrameStatus::NoColon;
    if (colon > 0 && IsBlank(line[colon - 1])) return FrameStatus::SpaceBeforeColon;
    return FrameStatus::BadFieldName;
}

struct HeaderRead {
    FrameStatus status;
    size_t contentLength;
    FrameFields fields;
};

struct FieldLine {
    std::string_view name;
    std::string_view value;
};

uint64_t WordAt(const char* bytes) {
    uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

// name, a token, against a lower-case name of 8 bytes or more, eight bytes
// at a time: OR 0x20 folds a token's letters and maps no other token
// character onto a letter or '-'.
bool NameIs(std::string_view name, std::string_view lower) {
    if (name.size() != lower.size()) return false;
    constexpr uint64_t Fold = 0x2020202020202020;
    size_t last = name.size() - 8;
    for (size_t at = 0; at < last; at += 8) {
        if ((WordAt(name.data() + at) | Fold) != WordAt(lower.data() + at)) return false;
    }
    return (WordAt(name.data() + last) | Fold) == WordAt(lower.data() + last);
}

// What one field line says to framing; NeedMore when it is acceptable.
FrameStatus NoteField(const FieldLine& field, HeaderRead& read, bool& hasLength) {
    if (NameIs(field.name, "content-length")) {
        std::optional<size_t> number = DecimalOf(field.value);
        if (!number || (hasLength && read.contentLength != *number))
            return FrameStatus::BadContentLength;
        hasLength = true;
        read.contentLength = *number;
    } else if (NameIs(field.name, "transfer-encoding")) {
        return FrameStatus::TransferEncoding;
    } else if (NameIs(field.name, "content-type")) {
        if (!read.fields.hasContentType) read.fields.contentType = field.value;
        read.fields.hasContentType = true;
    } else if (NameIs(field.name, "connection")) {
        if (ListHolds(field.value, "close")) read.fields.connectionClose = true;
    }
    return FrameStatus::NeedMore;
}

// The header's lines, read once, left to right; the first fault decides.
// header runs through its first CR LF CR LF and holds no bare LF.
HeaderRead ReadHeader(std::string_view header, bool requestLine) {
    HeaderRead read{FrameStatus::NeedMore, 0, {}};
    size_t lineEnd = LineEndOf(header, 0);
    if (lineEnd == std::string_view::npos) return {FrameStatus::BadHeaderByte, 0, {}};
    std::optional<RequestLine> line;
    if (requestLine) line = RequestLineIn(header.substr(0, lineEnd));
    if (line) {
        read.fields.uri = line->uri;
        read.fields.protocolName = line->protocolName;
    }
    bool hasLength = false;
    // The empty line that ends the header is the only one: any other CR at a
    // line's start is a bare CR, refused below.
    for (size_t start = lineEnd + 2; start != header.size() - 2; start = lineEnd + 2) {
        if (IsBlank(header[start])) return {FrameStatus::FoldedLine, 0, {}};
        size_t nameEnd = start;
        while (IsTokenChar[static_cast<unsigned char>(header[nameEnd])]) ++nameEnd;
        lineEnd = LineEndOf(header, nameEnd);
        if (lineEnd == std::string_view::npos) return {FrameStatus::BadHeaderByte, 0, {}};
        if (header[nameEnd] != ':' || nameEnd == start) {
            return {BadLineStatus(header.substr(start, lineEnd - start)), 0, {}};
        }
        FieldLine field{header.substr(start, nameEnd - start),
                        TrimmedOf(header.substr(nameEnd + 1, lineEnd - nameEnd - 1))};
        FrameStatus status = NoteField(field, read, hasLength);
        if (status != FrameStatus::NeedMore) return {status, 0, {}};
    }
    return read;
}

}  // namespace

FrameResult FrameMessage(const char* data, size_t size, const FrameLimits& limits) {
    size_t headerScanned = 0;
    return FrameMessage(data, size, limits, headerScanned);
}

FrameResult FrameMessage(const char* data, size_t size, const FrameLimits& limits,
                         size_t& headerScanned) {
    FrameResult result{FrameStatus::NeedMore, 0, 0, 0, {}};
    if (data == nullptr) return result;
    // A handshake record, 22, and TLS's major version 3: no method begins so,
    // and the client should be told apart from one that sent a broken header.
    // Within the header's limit, so that no shorter limit has decided first.
    if (limits.requestLine && std::min(size, limits.maxHeaderBytes) >= 2 && data[0] == '\x16' &&
        data[1] == '\x03') {
        result.status = FrameStatus::TlsHandshake;
        return result;
    }
    HeaderEnd end = HeaderEndOf(data, std::min(size, limits.maxHeaderBytes), headerScanned);
    if (end.bareLineFeed) {
        result.status = FrameStatus::BadHeaderByte;
        return result;
    }
    if (end.headerLength == 0) {
        if (size >= limits.maxHeaderBytes) result.status = FrameStatus::HeaderTooLong;
        return result;
    }
    result.headerLength = end.headerLength;
    HeaderRead read = ReadHeader(std::string_view(data, end.headerLength), limits.requestLine);
    if (read.status != FrameStatus::NeedMore) {
        result.status = read.status;
        return result;
    }
    result.contentLength = read.contentLength;
    if (result.contentLength > limits.maxContentBytes) {
        result.status = FrameStatus::ContentTooLong;
        return result;
    }
    if (size - result.headerLength < result.contentLength) return result;
    result.status = FrameStatus::Complete;
    result.messageLength = result.headerLength + result.contentLength;
    result.fields = read.fields;
    return result;
}

const char* FrameErrorText(FrameStatus status) {
    switch (status) {
    case FrameStatus::HeaderTooLong:
        return "header too long";
    case FrameStatus::BadContentLength:
        return "bad Content-Length";
    case FrameStatus::ContentTooLong:
        return "content too long";
    case FrameStatus::TransferEncoding:
        return "Transfer-Encoding";
    case FrameStatus::FoldedLine:
        return "folded header line";
    case FrameStatus::SpaceBeforeColon:
        return "white space before a colon";
    case FrameStatus::NoColon:
        return "header line without a colon";
    case FrameStatus::BadFieldName:
        return "field name is not a token";
    case FrameStatus::BadHeaderByte:
        return "NUL, bare CR or bare LF in the header";
    case FrameStatus::TlsHandshake:
        return "looks like a TLS handshake on a plain listener";
    case FrameStatus::NeedMore:
        return "incomplete message";
    case FrameStatus::Complete:
        return "complete message";
    }
    return "unknown framing status";
}

}  // namespace plvk
