// WPX messages as a client of plvk-host sees them: the echo requests the load
// tool and the end-to-end tests send, the content they carry, and the framing
// of the replies. Header-only, so that the tests need no bench target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace wpx {

inline constexpr std::string_view DefaultContentType = "application/octet-stream";
inline constexpr std::string_view OkStatusLine = "WPX/1.0 200 OK";

// The content of request `request` on connection `connection`: every byte
// depends on both, so a reply that belongs to another request does not match.
inline uint64_t ContentSeed(uint32_t connection, uint32_t request) {
    uint64_t seed = (uint64_t{connection} << 32 | request) * 0x9E3779B97F4A7C15ull;
    return seed ^ (seed >> 29);
}

inline unsigned char ContentByte(uint64_t seed, size_t index) {
    uint64_t word = seed + index * 0xBF58476D1CE4E5B9ull;
    word ^= word >> 31;
    return static_cast<unsigned char>(word * 0x94D049BB133111EBull >> 56);
}

inline std::string ContentFor(uint32_t connection, uint32_t request, size_t size) {
    uint64_t seed = ContentSeed(connection, request);
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>(ContentByte(seed, i));
    return content;
}

inline bool ContentMatches(uint64_t seed, std::string_view content) {
    for (size_t i = 0; i < content.size(); ++i)
        if (static_cast<unsigned char>(content[i]) != ContentByte(seed, i)) return false;
    return true;
}

// extraHeaders: whole header lines, each ending in CR LF.
inline void AppendRequest(std::string& out, std::string_view content,
                          std::string_view extraHeaders = {}) {
    out += "POST /echo WPX/1.0\r\nContent-Length: ";
    out += std::to_string(content.size());
    out += "\r\n";
    out += extraHeaders;
    out += "\r\n";
    out += content;
}

inline std::string RequestBytes(std::string_view content, std::string_view extraHeaders = {}) {
    std::string request;
    AppendRequest(request, content, extraHeaders);
    return request;
}

inline std::string ReplyBytes(std::string_view content,
                              std::string_view contentType = DefaultContentType) {
    std::string reply(OkStatusLine);
    reply += "\r\nContent-Type: ";
    reply += contentType;
    reply += "\r\nContent-Length: ";
    reply += std::to_string(content.size());
    reply += "\r\n\r\n";
    reply += content;
    return reply;
}

enum class FrameStatus { Incomplete, Complete, Malformed };

// Where one reply lies at the start of a buffer.
struct ReplyFrame {
    FrameStatus status = FrameStatus::Incomplete;
    size_t headerLength = 0;  // up to and including the empty line
    size_t contentLength = 0;
    std::string_view statusLine;
    std::string_view contentType;
    size_t TotalLength() const {
        return headerLength + contentLength;
    }
};

inline bool NamesEqualIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

inline std::string_view TrimmedValue(std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return value;
}

// A decimal Content-Length value, or -1 when it is not one.
inline int64_t ContentLengthValue(std::string_view value) {
    if (value.empty() || value.size() > 12) return -1;
    int64_t length = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return -1;
        length = length * 10 + (c - '0');
    }
    return length;
}

// The frame of the reply at the start of buffer. Incomplete only while the
// header has not ended within maxHeader bytes; the content may still be
// arriving when the status is Complete (compare totalLength with the buffer).
inline ReplyFrame ReplyFrameOf(std::string_view buffer, size_t maxHeader = 65536) {
    ReplyFrame frame;
    size_t end = buffer.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        if (buffer.size() > maxHeader) frame.status = FrameStatus::Malformed;
        return frame;
    }
    frame.headerLength = end + 4;
    std::string_view header = buffer.substr(0, end + 2);
    size_t lineEnd = header.find("\r\n");
    frame.statusLine = header.substr(0, lineEnd);
    bool lengthSeen = false;
    for (size_t at = lineEnd + 2; at < header.size();) {
        size_t next = header.find("\r\n", at);
        std::string_view line = header.substr(at, next - at);
        at = next + 2;
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            frame.status = FrameStatus::Malformed;
            return frame;
        }
        std::string_view name = line.substr(0, colon);
        std::string_view value = TrimmedValue(line.substr(colon + 1));
        if (NamesEqualIgnoringCase(name, "Content-Type")) frame.contentType = value;
        if (!NamesEqualIgnoringCase(name, "Content-Length")) continue;
        int64_t length = ContentLengthValue(value);
        if (length < 0 || lengthSeen) {
            frame.status = FrameStatus::Malformed;
            return frame;
        }
        frame.contentLength = static_cast<size_t>(length);
        lengthSeen = true;
    }
    frame.status = FrameStatus::Complete;
    return frame;
}

}  // namespace wpx
