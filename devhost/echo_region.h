// The built-in echo region: answers a request with its own content.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

struct EchoReply {
    std::string bytes;
    bool closeAfter;  // the request asked for "Connection: close"
};

// The reply to the whole received message, or nullopt when it has no header
// end. The content is everything behind the header.
std::optional<EchoReply> EchoReplyTo(const char* message, size_t length);
