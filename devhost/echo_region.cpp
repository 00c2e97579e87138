/*
 * Answers a request with a 200 reply that carries the request's own content and repeats its
 * Content-Type, or application/octet-stream when it names none.
 */
#include "devhost/echo_region.h"

#include <string_view>

#include "devhost/message.h"

std::optional<EchoReply> EchoReplyTo(const char* message, size_t length) {
    std::optional<size_t> headerLength = HeaderLength(message, length);
    if (!headerLength) return std::nullopt;
    std::string_view header(message, *headerLength);
    std::string_view content(message + *headerLength, length - *headerLength);
    std::string_view contentType = HeaderValue(header, "Content-Type").value_or("application/octet-stream");
    std::optional<std::string_view> connection = HeaderValue(header, "Connection");
    EchoReply reply;
    reply.closeAfter = connection && EqualsIgnoringCase(*connection, "close");
    // The fixed text takes 52 bytes and a 64-bit length at most 20 digits, so 80 covers both and
    // the appends need no second allocation.
    reply.bytes.reserve(80 + contentType.size() + content.size());
    reply.bytes.append("WPX/1.0 200 OK\r\nContent-Type: ")
        .append(contentType)
        .append("\r\nContent-Length: ")
        .append(std::to_string(content.size()))
        .append("\r\n\r\n")
        .append(content);
    return reply;
}
