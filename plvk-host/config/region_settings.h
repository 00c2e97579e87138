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

namespace plvk {

struct RegionBackend {
    enum class Kind { Tcp, Unix };
    // What the resolver makes of it: nothing for an address or a path; a
    // tcp: name's addresses; an srv: name's targets and ports.
    enum class Resolve { None, Name, Srv };
    Kind kind = Kind::Tcp;
    Resolve resolve = Resolve::None;
    // As configured: "tcp:HOST:PORT", "srv:NAME" or "unix:PATH", without its
    // options; for one the resolver found, "tcp:ADDR:PORT".
    std::string text;
    // The configured text a resolved one came from; empty for the rest.
    std::string name;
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
    // An SRV record's: the lowest taken first, among backups too.
    unsigned priority = 0;
};

constexpr unsigned MaxRegionWeight = 256;

// The backend text names, timeouts and limits left at their defaults;
// nullopt with why set when it names none.
std::optional<RegionBackend> RegionBackendOf(std::string_view text, std::string& why);

// [Region] check: how each backend is probed on its own connection, apart
// from the conversations, and how many results in a row change its state.
struct RegionCheck {
    enum class Kind { None, Connect, Request };
    Kind kind = Kind::None;
    std::string path;  // for Request: GET PATH, a 2xx reply passes
    std::chrono::milliseconds interval{2000};
    std::chrono::milliseconds timeout{1000};
    unsigned rise = 2;  // passes in a row that bring a down backend back
    unsigned fall = 3;  // failures in a row that take an up one out
};

// "none", "connect" or "request PATH" into check's kind and path; false
// with why set for any other.
bool ReadRegionCheck(std::string_view text, RegionCheck& check, std::string& why);

// "N" or "Ns" seconds, or "Nms"; nullopt for anything else.
std::optional<std::chrono::milliseconds> MillisecondsOf(std::string_view text);

// How a new conversation picks its backend.
enum class RegionBalance {
    LeastConversations,  // fewest live conversations, ties taken in turn
    RoundRobin,
};

// [Region] resolvers: blank- or comma-separated ADDR[:PORT] ([V6]:PORT), as
// c-ares takes them (comma-separated); nullopt with why set for a bad one.
std::optional<std::string> ResolverListOf(std::string_view text, std::string& why);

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

}  // namespace plvk
