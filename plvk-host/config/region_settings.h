// Where [Region] backend sends relayed requests: region programs over TCP
// or Unix sockets, with the limits and timeouts of their exchanges, and how
// a new conversation picks one of them.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct RegionBackend {
    enum class Kind { Tcp, Unix };
    Kind kind = Kind::Tcp;
    std::string text;  // as configured: "tcp:HOST:PORT" or "unix:PATH", without its options
    std::string host;  // without brackets
    std::string port;
    std::string path;
    std::chrono::seconds connectTimeout{5};
    // From the request's first byte written to the reply's last byte read.
    std::chrono::seconds replyTimeout{30};
    size_t maxHeaderBytes = 65536;
    size_t maxReplyBytes = 16777216;  // content
    // Its share of new conversations against the others'.
    unsigned weight = 1;
    // Takes new conversations only while no other one can.
    bool backup = false;
};

constexpr unsigned MaxRegionWeight = 256;

// The backend text names, timeouts and limits left at their defaults;
// nullopt with why set when it names none.
std::optional<RegionBackend> RegionBackendOf(std::string_view text, std::string& why);

// How a new conversation picks its backend.
enum class RegionBalance {
    LeastConversations,  // fewest live conversations, ties taken in turn
    RoundRobin,
};

// "least-conversations" or "round-robin".
const char* RegionBalanceName(RegionBalance balance);
std::optional<RegionBalance> RegionBalanceOf(std::string_view text);

// The options after a backend's text, each after a ";": "weight=N" (1 to
// MaxRegionWeight) and "backup". False with why set for any other.
bool ReadBackendOptions(std::string_view options, RegionBackend& backend, std::string& why);

// The blank-separated backends of a [Region] backend value, each
// "TEXT[;weight=N][;backup]" with its limits left at their defaults; empty
// for "echo" alone. Empty with why set (what follows "backend " in an
// error) when an entry names no backend, has a bad option, is repeated, or
// mixes echo with others.
std::vector<RegionBackend> RegionBackendsOf(std::string_view text, std::string& why);
