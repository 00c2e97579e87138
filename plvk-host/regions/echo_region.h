// The built-in echo region: answers a request with its own content.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "plvk-host/wire/framing.h"

namespace plvk {

// The parts of a reply, viewing the request they answer.
struct EchoReply {
    std::string_view contentType;
    std::string_view content;
    bool closeAfter;  // the request asked for "Connection: close"
};

// The reply to a request whose header framing has read; nullopt when its
// Content-Type holds a CR, LF or NUL, which must not reach the reply header.
std::optional<EchoReply> EchoReplyTo(const FrameFields& fields, std::string_view content);

// The reply to a message handed over as bytes, its header read here; nullopt
// also when it has no header end. The content is everything behind the header.
std::optional<EchoReply> EchoReplyTo(const char* message, size_t length);

// How many bytes WriteEchoReply writes.
size_t EchoReplyLength(const EchoReply& reply);

// The reply's bytes to out, which must not overlap the request.
void WriteEchoReply(const EchoReply& reply, char* out);

}  // namespace plvk
