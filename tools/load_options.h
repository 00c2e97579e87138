// plvk-load's command line: what a run does, checked and capped before any
// connection is made.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace load {

inline constexpr uint32_t MaxConnections = 10000;
inline constexpr uint64_t MaxRequestsPerConnection = 1000000;
inline constexpr uint32_t MaxSeconds = 600;
inline constexpr size_t MaxSize = size_t{16} * 1024 * 1024;
inline constexpr size_t MaxSizeCount = 64;
inline constexpr uint32_t MaxPipeline = 256;
inline constexpr uint32_t MaxThreads = 64;
inline constexpr uint64_t MaxDisconnectEvery = 1000000;

// What the target answers and how a reply is checked.
enum class Region {
    Echo,  // the echo region: each reply carries its request's content
    Kv,    // the example key-value region: PUT, then GET of the same key
    Any,   // any region: replies framed and counted by status, not checked
};

inline constexpr std::pair<std::string_view, Region> RegionNames[] = {
    {"echo", Region::Echo}, {"kv", Region::Kv}, {"any", Region::Any}};

inline std::string_view RegionName(Region region) {
    for (const auto& [text, value] : RegionNames)
        if (value == region) return text;
    return "?";
}

struct Options {
    std::string target;
    sockaddr_storage address{};
    socklen_t addressLength = 0;
    uint32_t connections = 0;
    uint64_t requests = 0;  // per connection; 0 when the run is timed
    uint32_t seconds = 0;   // 0 when the run is counted
    std::vector<size_t> sizes{0, 64, 1024, 65536};
    uint32_t pipeline = 1;
    uint32_t threads = 0;
    uint64_t disconnectEvery = 0;  // 0: no connections are dropped mid-message
    bool reconnect = false;        // a connection the server closes is opened again
    uint32_t idle = 0;             // connections that only connect, in place of --connections
    bool tls = false;
    std::string ca;    // verifies the server's certificate; empty: not verified
    std::string cert;  // a client certificate and its key
    std::string key;
    // Each request on a connection of its own, to measure handshakes.
    bool connectionPerRequest = false;
    Region region = Region::Echo;
    bool json = false;
    bool help = false;
};

namespace detail {

// value as a decimal number in [low, high], or false.
inline bool NumberIn(const char* value, uint64_t low, uint64_t high, uint64_t& number) {
    if (value == nullptr || *value < '0' || *value > '9') return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long parsed = std::strtoull(value, &end, 10);
    if (errno != 0 || *end != '\0' || parsed < low || parsed > high) return false;
    number = parsed;
    return true;
}

inline std::string SizesError(const char* text, std::vector<size_t>& sizes) {
    sizes.clear();
    std::string list = text;
    for (size_t at = 0; at <= list.size();) {
        size_t comma = std::min(list.find(',', at), list.size());
        std::string item = list.substr(at, comma - at);
        uint64_t size = 0;
        if (!detail::NumberIn(item.c_str(), 0, MaxSize, size))
            return "--sizes: \"" + item + "\" is not a size from 0 to " + std::to_string(MaxSize);
        sizes.push_back(static_cast<size_t>(size));
        at = comma + 1;
    }
    if (sizes.size() > MaxSizeCount)
        return "--sizes: at most " + std::to_string(MaxSizeCount) + " sizes";
    return {};
}

// Only loopback targets, or the benchmarking range 198.18.0.0/15 that the
// network-fault rig gives its own namespaces: never a host elsewhere.
inline std::string TargetError(const std::string& target, Options& options) {
    std::string host, port;
    if (!target.empty() && target[0] == '[') {
        size_t close = target.find("]:");
        if (close == std::string::npos)
            return "--target: expected [ADDRESS]:PORT, got \"" + target + "\"";
        host = target.substr(1, close - 1);
        port = target.substr(close + 2);
    } else {
        size_t colon = target.rfind(':');
        if (colon == std::string::npos)
            return "--target: expected ADDRESS:PORT, got \"" + target + "\"";
        host = target.substr(0, colon);
        port = target.substr(colon + 1);
    }
    uint64_t portNumber = 0;
    if (!detail::NumberIn(port.c_str(), 1, 65535, portNumber))
        return "--target: bad port \"" + port + "\"";

    sockaddr_in v4{};
    sockaddr_in6 v6{};
    if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
        uint32_t address = ntohl(v4.sin_addr.s_addr);
        if ((address >> 24) != 127 && (address >> 17) != (0xC6120000u >> 17))
            return "--target: " + host +
                   " is not a loopback address (only 127.0.0.0/8, ::1 and 198.18.0.0/15)";
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<uint16_t>(portNumber));
        std::memcpy(&options.address, &v4, sizeof v4);
        options.addressLength = sizeof v4;
        return {};
    }
    if (inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
        if (!IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr))
            return "--target: " + host +
                   " is not a loopback address (only 127.0.0.0/8, ::1 and 198.18.0.0/15)";
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<uint16_t>(portNumber));
        std::memcpy(&options.address, &v6, sizeof v6);
        options.addressLength = sizeof v6;
        return {};
    }
    return "--target: \"" + host + "\" is not a numeric address; use 127.0.0.1 or [::1]";
}

inline bool RegionOf(std::string_view name, Region& region) {
    for (const auto& [text, value] : RegionNames) {
        if (name != text) continue;
        region = value;
        return true;
    }
    return false;
}

inline std::string FinishedOptionsError(Options& options) {
    if (options.target.empty()) return "--target is required";
    if (options.idle != 0) {
        if (options.connections != 0 || options.requests != 0 || options.seconds == 0)
            return "--idle takes --seconds and neither --connections nor --requests";
        if (options.region != Region::Echo) return "--idle sends nothing: it takes no --region";
        options.threads = 1;
        return TargetError(options.target, options);
    }
    if ((!options.ca.empty() || !options.cert.empty()) && !options.tls)
        return "--ca, --cert and --key go with --tls";
    if (options.cert.empty() != options.key.empty()) return "--cert and --key go together";
    if (options.connectionPerRequest && (options.pipeline != 1 || options.reconnect))
        return "--connection-per-request takes neither --pipeline nor --reconnect";
    if (options.connections == 0) return "--connections is required";
    if ((options.requests == 0) == (options.seconds == 0))
        return "give exactly one of --requests and --seconds";
    if (options.threads == 0) {
        unsigned cores = std::max(1u, std::thread::hardware_concurrency() / 2);
        options.threads = std::min({options.connections, cores, MaxThreads});
    }
    options.threads = std::min(options.threads, options.connections);
    return TargetError(options.target, options);
}

}  // namespace detail

inline const char* UsageText() {
    return "usage: plvk-load --target ADDR:PORT --connections N (--requests M | --seconds S)\n"
           "                 [--sizes 0,64,1024,65536] [--pipeline K] [--threads T]\n"
           "                 [--disconnect-every D] [--reconnect] [--connection-per-request]\n"
           "                 [--tls [--ca FILE] [--cert FILE --key FILE]] [--region MODE]\n"
           "                 [--json]\n"
           "       plvk-load --target ADDR:PORT --idle N --seconds S [--tls ...] [--json]\n"
           "Sends WPX requests to a plvk-host (or a region program) on a loopback address\n"
           "and checks every reply.\n"
           "  --target ADDR:PORT  127.0.0.0/8, [::1] or 198.18.0.0/15 only\n"
           "  --connections N     connections kept open at once (1 to 10000)\n"
           "  --requests M        requests on each connection (1 to 1000000)\n"
           "  --seconds S         send for S seconds instead (1 to 600)\n"
           "  --sizes LIST        content sizes in bytes, used in turn\n"
           "                      (default 0,64,1024,65536)\n"
           "  --pipeline K        requests in flight on each connection (1 to 256,\n"
           "                      default 1)\n"
           "  --threads T         client threads (default: half the cores, at most N)\n"
           "  --disconnect-every D  after every D replies a client thread also opens a\n"
           "                      connection that sends part of a request and goes away,\n"
           "                      with a close and a reset in turn (1 to 1000000)\n"
           "  --reconnect         a connection the server closes is opened again, and\n"
           "                      the requests it left unanswered are sent again (a kv\n"
           "                      GET with its PUT): what a client does behind a\n"
           "                      balancer while hosts restart\n"
           "  --connection-per-request  a new connection for every request, closed after\n"
           "                      its reply: connections per second, handshakes with --tls\n"
           "  --tls               TLS to the target (a [TLS] listen port)\n"
           "  --ca FILE           verify the server's certificate against FILE (PEM);\n"
           "                      without it the certificate is not checked\n"
           "  --cert FILE --key FILE  a client certificate and its key (PEM)\n"
           "  --idle N            open N connections, send nothing, hold them S seconds;\n"
           "                      one the server closes meanwhile is a fault (1 to 10000)\n"
           "  --region MODE       what the target answers (default echo):\n"
           "                      echo  POST /echo; each reply must carry its\n"
           "                            request's content\n"
           "                      kv    PUT /kv/load-C-N and GET of the same key in\n"
           "                            turn (C the connection, N the pair's number\n"
           "                            modulo 64: later pairs overwrite); the PUT must\n"
           "                            answer 200 and the GET 200 with exactly the\n"
           "                            PUT's content\n"
           "                      any   POST /echo; replies are framed, not checked, and\n"
           "                            counted by status code\n"
           "  --json              one JSON object instead of text\n"
           "  -h, --help          this text\n"
           "Exit status: 0 all replies matched, 1 a mismatch, a lost, truncated or malformed\n"
           "reply or a connection error, 2 bad arguments or too low a descriptor limit.\n";
}

// Empty when argv is a valid command line; otherwise the message to print.
inline std::string OptionsError(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        if (name == "--help" || name == "-h") {
            options.help = true;
            return {};
        }
        if (name == "--reconnect") {
            options.reconnect = true;
            continue;
        }
        if (name == "--tls") {
            options.tls = true;
            continue;
        }
        if (name == "--connection-per-request") {
            options.connectionPerRequest = true;
            continue;
        }
        if (name == "--json") {
            options.json = true;
            continue;
        }
        const char* value = i + 1 < argc ? argv[++i] : nullptr;
        if (value == nullptr) return name + " needs a value";
        uint64_t number = 0;
        if (name == "--target") {
            options.target = value;
        } else if (name == "--ca") {
            options.ca = value;
        } else if (name == "--cert") {
            options.cert = value;
        } else if (name == "--key") {
            options.key = value;
        } else if (name == "--region") {
            if (!detail::RegionOf(value, options.region))
                return "--region: \"" + std::string(value) + "\" is not echo, kv or any";
        } else if (name == "--sizes") {
            std::string error = detail::SizesError(value, options.sizes);
            if (!error.empty()) return error;
        } else if (name == "--connections" && detail::NumberIn(value, 1, MaxConnections, number)) {
            options.connections = static_cast<uint32_t>(number);
        } else if (name == "--requests" &&
                   detail::NumberIn(value, 1, MaxRequestsPerConnection, number)) {
            options.requests = number;
        } else if (name == "--seconds" && detail::NumberIn(value, 1, MaxSeconds, number)) {
            options.seconds = static_cast<uint32_t>(number);
        } else if (name == "--pipeline" && detail::NumberIn(value, 1, MaxPipeline, number)) {
            options.pipeline = static_cast<uint32_t>(number);
        } else if (name == "--idle" && detail::NumberIn(value, 1, MaxConnections, number)) {
            options.idle = static_cast<uint32_t>(number);
        } else if (name == "--threads" && detail::NumberIn(value, 1, MaxThreads, number)) {
            options.threads = static_cast<uint32_t>(number);
        } else if (name == "--disconnect-every" &&
                   detail::NumberIn(value, 1, MaxDisconnectEvery, number)) {
            options.disconnectEvery = number;
        } else if (name == "--connections" || name == "--requests" || name == "--seconds" ||
                   name == "--pipeline" || name == "--threads" || name == "--disconnect-every" ||
                   name == "--idle") {
            return name + ": \"" + value + "\" is out of range (see --help)";
        } else {
            return "unknown option " + name;
        }
    }
    return detail::FinishedOptionsError(options);
}

}  // namespace load
