#include "plvk-host/regions/echo_region.h"

#include <charconv>
#include <cstring>

#include "plvk-host/wire/message.h"

namespace plvk {

namespace {

constexpr std::string_view StatusAndType = "WPX/1.0 200 OK\r\nContent-Type: ";
constexpr std::string_view LengthField = "\r\nContent-Length: ";
constexpr std::string_view HeaderEnd = "\r\n\r\n";
constexpr std::string_view DefaultType = "application/octet-stream";

// Twenty digits hold the largest 64-bit value, 18446744073709551615, so to_chars cannot run out of
// room. No NUL follows the digits; length says where they end.
struct Decimal {
    char digits[20];
    size_t length;
};

Decimal DecimalOf(size_t value) {
    Decimal decimal{};
    char* end = std::to_chars(decimal.digits, decimal.digits + sizeof decimal.digits, value).ptr;
    decimal.length = static_cast<size_t>(end - decimal.digits);
    return decimal;
}

bool HoldsLineBreakOrNul(std::string_view text) {
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        // The first test passes ordinary text after one comparison. A tab is below CR too, but is
        // let through.
        if (byte <= '\r' && (byte == '\r' || byte == '\n' || byte == '\0')) return true;
    }
    return false;
}

// Returns the place behind the copied text, so that calls chain. Nothing is checked against the
// end of out.
char* Put(char* out, std::string_view text) {
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
}

}  // namespace

std::optional<EchoReply> EchoReplyTo(const FrameFields& fields, std::string_view content) {
    if (HoldsLineBreakOrNul(fields.contentType)) return std::nullopt;
    // A Content-Type that is present but empty stays empty; only an absent one becomes the
    // default.
    return EchoReply{fields.hasContentType ? fields.contentType : DefaultType, content,
                     fields.connectionClose};
}

std::optional<EchoReply> EchoReplyTo(const char* message, size_t length) {
    std::optional<size_t> headerLength = HeaderLength(message, length);
    if (!headerLength) return std::nullopt;
    std::string_view header(message, *headerLength);
    FrameFields fields;
    std::optional<std::string_view> type = HeaderValue(header, "Content-Type");
    fields.hasContentType = type.has_value();
    fields.contentType = type.value_or(std::string_view());
    std::optional<std::string_view> connection = HeaderValue(header, "Connection");
    fields.connectionClose = connection && ListHolds(*connection, "close");
    return EchoReplyTo(fields, std::string_view(message + *headerLength, length - *headerLength));
}

// For "text/plain" and five bytes of content: 30 + 10 + 18 + 1 + 4 + 5 = 68.
size_t EchoReplyLength(const EchoReply& reply) {
    return StatusAndType.size() + reply.contentType.size() + LengthField.size() +
           DecimalOf(reply.content.size()).length + HeaderEnd.size() + reply.content.size();
}

void WriteEchoReply(const EchoReply& reply, char* out) {
    Decimal contentLength = DecimalOf(reply.content.size());
    out = Put(out, StatusAndType);
    out = Put(out, reply.contentType);
    out = Put(out, LengthField);
    out = Put(out, std::string_view(contentLength.digits, contentLength.length));
    out = Put(out, HeaderEnd);
    Put(out, reply.content);
}

}  // namespace plvk
