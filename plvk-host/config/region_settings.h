// Where [Region] backend sends relayed requests: a region program over TCP
// or a Unix socket, with the limits and timeouts of its exchanges.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

struct RegionBackend {
    enum class Kind { Tcp, Unix };
    Kind kind = Kind::Tcp;
    std::string text;  // as configured: "tcp:HOST:PORT" or "unix:PATH"
    std::string host;  // without brackets
    std::string port;
    std::string path;
    std::chrono::seconds connectTimeout{5};
    // From the request's first byte written to the reply's last byte read.
    std::chrono::seconds replyTimeout{30};
    size_t maxHeaderBytes = 65536;
    size_t maxReplyBytes = 16777216;  // content
};

// The backend text names, timeouts and limits left at their defaults;
// nullopt with why set when it names none.
std::optional<RegionBackend> RegionBackendOf(std::string_view text, std::string& why);
