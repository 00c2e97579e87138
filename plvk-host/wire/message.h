// Queries on an HTTP-style message held in memory: where its header ends,
// its request line, and its header values. Nothing here allocates.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "plvk-host/base/text.h"

namespace plvk {

// The length of the header through its first CR LF CR LF, or nullopt when the
// first size bytes hold no such end.
std::optional<size_t> HeaderLength(const char* data, size_t size);

// "METHOD URI NAME/VERSION": the protocol name is NAME.
struct RequestLine {
    std::string_view method;
    std::string_view uri;
    std::string_view protocolName;
    std::string_view protocolVersion;
};

// The request line of the message, or nullopt when its first line is not one.
std::optional<RequestLine> RequestLineOf(const char* data, size_t size);
// The same for a first line already cut from its line end.
std::optional<RequestLine> RequestLineIn(std::string_view line);

// One "Key: value" line without its line end, name and value trimmed of
// blanks and tabs; nullopt when it has no colon.
struct HeaderField {
    std::string_view name;
    std::string_view value;
};
std::optional<HeaderField> HeaderFieldOf(std::string_view line);

// The value of the first header line named name (ignoring case), trimmed of
// blanks and tabs; header is the message's header, request line included.
std::optional<std::string_view> HeaderValue(std::string_view header, std::string_view name);

// True when the comma-separated list holds option, ignoring case and the
// blanks around each element ("keep-alive, Close" holds "close").
bool ListHolds(std::string_view list, std::string_view option);

}  // namespace plvk
