// The built-in echo region: answers a request with its own content.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

// The parts of a reply, viewing the request they answer.
struct EchoReply {
    std::string_view contentType;
    std::string_view content;
    bool closeAfter;  // the request asked for "Connection: close"
};

// The reply to the whole received message, or nullopt when it has no header
// end. The content is everything behind the header.
std::optional<EchoReply> EchoReplyTo(const char* message, size_t length);

// How many bytes WriteEchoReply writes.
size_t EchoReplyLength(const EchoReply& reply);

// The reply's bytes to out, which must not overlap the request.
void WriteEchoReply(const EchoReply& reply, char* out);
