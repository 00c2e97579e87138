// plvk-load's command line: what a run does, checked and capped before any
// connection is made.
#pragma once

#include <arpa/inet.h>
#include <getopt.h>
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

// These caps are the upper ends TakeOption hands to NumberOption, and this one serves both
// --connections and --idle. The usage text spells the same ranges out by hand, so a changed cap
// needs its line there changed too.
inline constexpr uint32_t MaxConnections = 10000;
inline constexpr uint64_t MaxRequestsPerConnection = 1000000;
// This bounds --seconds and also serves plvk_load.cpp as the time limit of a counted run, so
// raising it lengthens both.
inline constexpr uint32_t MaxSeconds = 600;
// 16 MiB, or 16777216 bytes, for one content size. The load tool keeps a random block of twice the
// largest size, so this cap also holds that block to 32 MiB.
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

// RegionOf and RegionName both read this table, so the two directions cannot drift apart. A new
// region needs a row here, and its name added to the --region message in TakeOption and to the
// usage text, which spell the names themselves.
inline constexpr std::pair<std::string_view, Region> RegionNames[] = {
    {"echo", Region::Echo}, {"kv", Region::Kv}, {"any", Region::Any}};

// A region without a row in the table comes out as "?" rather than failing.
inline std::string_view RegionName(Region region) {
    for (const auto& [text, value] : RegionNames)
        if (value == region) return text;
    return "?";
}

// The numbers start at 0 where 0 means "not given". That works because NumberOption refuses 0, so
// FinishedOptionsError can tell an option left out from one that was given.
struct Options {
    std::string target;
    // TargetError fills the address and its length, as the last step of the checks. The storage
    // type holds either an IPv4 or an IPv6 address, and addressLength tells connect how much of it
    // counts.
    sockaddr_storage address{};
    socklen_t addressLength = 0;
    uint32_t connections = 0;
    uint64_t requests = 0;  // per connection; 0 when the run is timed
    uint32_t seconds = 0;   // 0 when the run is counted
    // --sizes replaces this list, since SizesError clears it first. The list must not be empty:
    // requests pick their size modulo its length, and the largest size is looked up without a
    // test.
    std::vector<size_t> sizes{0, 64, 1024, 65536};
    uint32_t pipeline = 1;
    // Stays 0 until FinishedOptionsError picks a number. After a successful check of a load run it
    // lies between 1 and connections, which the load tool needs when it deals connections out
    // modulo threads.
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
    bool version = false;
};

namespace detail {

// value as a decimal number in [low, high], or false.
inline bool NumberIn(const char* value, uint64_t low, uint64_t high, uint64_t& number) {
    // strtoull skips leading blanks and takes a sign, turning "-1" into a huge number, so the
    // first character must be a digit. The same test refuses null and the empty string.
    if (value == nullptr || *value < '0' || *value > '9') return false;
    // strtoull sets errno when a number overflows but does not clear it on success, so an old
    // value would look like a failure.
    errno = 0;
    char* end = nullptr;
    unsigned long long parsed = std::strtoull(value, &end, 10);
    // A character left at end refuses "12x". The output is written only after these tests, so a
    // refused value leaves number as it was.
    if (errno != 0 || *end != '\0' || parsed < low || parsed > high) return false;
    number = parsed;
    return true;
}

// Cuts the text at its commas and passes each piece through NumberIn. "0,64" gives "0" with the
// comma at 1, then "64" from position 2 to the end, after which at is 5 and the loop stops. Size 0
// is allowed and means a request without content.
inline std::string SizesError(const char* text, std::vector<size_t>& sizes) {
    sizes.clear();
    std::string list = text;
    // The end position itself is still visited, so an empty piece is seen there: "64," has length
    // 3 and leaves at on 3, which gives an empty item that NumberIn refuses. An empty list is
    // refused in the same way.
    for (size_t at = 0; at <= list.size();) {
        // Without a further comma find gives npos, and min turns that into the end of the list.
        size_t comma = std::min(list.find(',', at), list.size());
        std::string item = list.substr(at, comma - at);
        uint64_t size = 0;
        if (!detail::NumberIn(item.c_str(), 0, MaxSize, size))
            return "--sizes: \"" + item + "\" is not a size from 0 to " + std::to_string(MaxSize);
        sizes.push_back(static_cast<size_t>(size));
        at = comma + 1;
    }
    // The count is tested once the whole text is parsed, so a bad item is reported before a list
    // that is too long.
    if (sizes.size() > MaxSizeCount)
        return "--sizes: at most " + std::to_string(MaxSizeCount) + " sizes";
    return {};
}

// Only loopback targets, or the benchmarking range 198.18.0.0/15 that the
// network-fault rig gives its own namespaces: never a host elsewhere.
inline std::string TargetError(const std::string& target, Options& options) {
    // The square brackets keep an IPv6 address's own colons apart from the one before the port. In
    // "[::1]:8470" the "]:" is at 4, so the host is the three characters "::1" and the port starts
    // at 6.
    std::string host, port;
    if (!target.empty() && target[0] == '[') {
        size_t close = target.find("]:");
        if (close == std::string::npos)
            return "--target: expected [ADDRESS]:PORT, got \"" + target + "\"";
        host = target.substr(1, close - 1);
        port = target.substr(close + 2);
    } else {
        // The last colon splits address from port, so whatever stands before it, further colons
        // included, goes to inet_pton as the host.
        size_t colon = target.rfind(':');
        if (colon == std::string::npos)
            return "--target: expected ADDRESS:PORT, got \"" + target + "\"";
        host = target.substr(0, colon);
        port = target.substr(colon + 1);
    }
    // Port 0 is refused, as nothing can be connected to there. The upper end of 65535 makes the
    // later casts to uint16_t exact.
    uint64_t portNumber = 0;
    if (!detail::NumberIn(port.c_str(), 1, 65535, portNumber))
        return "--target: bad port \"" + port + "\"";

    sockaddr_in v4{};
    sockaddr_in6 v6{};
    // inet_pton reads numeric addresses only and looks no name up. "localhost" therefore fails
    // both this and the IPv6 attempt and ends at the last message.
    if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
        // The shifts below need the address in host byte order, with its first octet on top.
        uint32_t address = ntohl(v4.sin_addr.s_addr);
        if ((address >> 24) != 127 && (address >> 17) != (0xC6120000u >> 17))
            return "--target: " + host +
                   " is not a loopback address (only 127.0.0.0/8, ::1 and 198.18.0.0/15)";
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<uint16_t>(portNumber));
        // Copying the bytes avoids writing to the storage through a pointer of another type. Only
        // the first addressLength bytes are meant for connect.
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

// The match is exact and minds upper and lower case. An unknown name leaves region untouched.
inline bool RegionOf(std::string_view name, Region& region) {
    for (const auto& [text, value] : RegionNames) {
        if (name != text) continue;
        region = value;
        return true;
    }
    return false;
}

// Checks how the options fit together, which has to wait until the whole command line is read
// because they may come in any order. It also completes the options: it settles threads and, as
// the last step, has TargetError parse the address, so a conflict between options is reported
// before a bad target.
inline std::string FinishedOptionsError(Options& options) {
    if (options.target.empty()) return "--target is required";
    // An idle run has rules of its own and returns from this block, so the tests for a load run
    // below do not apply to it.
    if (options.idle != 0) {
        if (options.connections != 0 || options.requests != 0 || options.seconds == 0)
            return "--idle takes --seconds and neither --connections nor --requests";
        if (options.region != Region::Echo) return "--idle sends nothing: it takes no --region";
        // HoldIdle opens its connections one after another from the calling thread.
        options.threads = 1;
        return TargetError(options.target, options);
    }
    // A --key given alone passes this test and is caught by the next one, since its --cert is
    // missing.
    if ((!options.ca.empty() || !options.cert.empty()) && !options.tls)
        return "--ca, --cert and --key go with --tls";
    if (options.cert.empty() != options.key.empty()) return "--cert and --key go together";
    // The pipeline is judged by its value, so an explicit --pipeline 1 is accepted along with
    // --connection-per-request.
    if (options.connectionPerRequest && (options.pipeline != 1 || options.reconnect))
        return "--connection-per-request takes neither --pipeline nor --reconnect";
    if (options.connections == 0) return "--connections is required";
    // The two sides are equal when both options are missing and also when both are given, so one
    // comparison covers both mistakes.
    if ((options.requests == 0) == (options.seconds == 0))
        return "give exactly one of --requests and --seconds";
    if (options.threads == 0) {
        // hardware_concurrency may return 0 when the number is unknown, and a single core halves
        // to 0. Either way max makes it one thread.
        unsigned cores = std::max(1u, std::thread::hardware_concurrency() / 2);
        // With 10000 connections, 8 cores give 4 threads, and 256 cores give 64 because MaxThreads
        // is below their half.
        options.threads = std::min({options.connections, cores, MaxThreads});
    }
    // A given --threads is cut down as well: 8 threads for 3 connections become 3, so no thread is
    // left without a connection.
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
           "and checks every reply. An option's value is the next argument or follows\n"
           "an '=' (--target=127.0.0.1:8470).\n"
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
           "  -V, --version       the version\n"
           "Exit status: 0 all replies matched, 1 a mismatch, a lost, truncated or malformed\n"
           "reply or a connection error, 2 bad arguments, too low a descriptor limit or TLS\n"
           "files that do not load.\n";
}

namespace detail {

// The codes start above the range of a char so that getopt_long's return value cannot be confused
// with 'h', 'V', ':' or '?'. RefusedOption also relies on this to tell a short option's letter
// from a long option's code.
enum OptionCode {
    TargetOption = 256,
    ConnectionsOption,
    RequestsOption,
    SecondsOption,
    SizesOption,
    PipelineOption,
    ThreadsOption,
    DisconnectEveryOption,
    ReconnectOption,
    ConnectionPerRequestOption,
    TlsOption,
    CaOption,
    CertOption,
    KeyOption,
    IdleOption,
    RegionOption,
    JsonOption,
};

// getopt_long needs the row of nulls to find the end. Loops over the array visit that row too,
// which is why they test name for null.
inline constexpr option LongOptions[] = {
    {"target", required_argument, nullptr, TargetOption},
    {"connections", required_argument, nullptr, ConnectionsOption},
    {"requests", required_argument, nullptr, RequestsOption},
    {"seconds", required_argument, nullptr, SecondsOption},
    {"sizes", required_argument, nullptr, SizesOption},
    {"pipeline", required_argument, nullptr, PipelineOption},
    {"threads", required_argument, nullptr, ThreadsOption},
    {"disconnect-every", required_argument, nullptr, DisconnectEveryOption},
    {"reconnect", no_argument, nullptr, ReconnectOption},
    {"connection-per-request", no_argument, nullptr, ConnectionPerRequestOption},
    {"tls", no_argument, nullptr, TlsOption},
    {"ca", required_argument, nullptr, CaOption},
    {"cert", required_argument, nullptr, CertOption},
    {"key", required_argument, nullptr, KeyOption},
    {"idle", required_argument, nullptr, IdleOption},
    {"region", required_argument, nullptr, RegionOption},
    {"json", no_argument, nullptr, JsonOption},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0}};

// "--name" of the long option with that code.
inline std::string OptionName(int code) {
    // Used for messages only. --help and --version are found here as well, by their letters.
    for (const option& entry : LongOptions)
        if (entry.name != nullptr && entry.val == code) return std::string("--") + entry.name;
    return "?";
}

// Why getopt_long refused an option: refused is getopt's optopt, a letter
// for a short option, and text the argument it read last, a long option's.
inline std::string RefusedOption(std::string_view text, int refused) {
    // A refused long option leaves optopt at 0 or at its own code. The letters h and V are valid
    // short options, so they get here only from --help=x or --version=x and must be handled as
    // long names.
    if (refused > 0 && refused < TargetOption && refused != 'h' && refused != 'V')
        return "unknown option -" + std::string(1, static_cast<char>(refused));
    // Skips the two dashes and stops before any '='. Without an '=' the count is npos - 2, still
    // far beyond the end, and substr cuts it to what is there.
    std::string_view name = text.substr(2, text.find('=') - 2);
    std::string matches;
    for (const option& entry : LongOptions) {
        if (entry.name == nullptr || !std::string_view(entry.name).starts_with(name)) continue;
        // For "--json=1" the name matches a whole entry that takes no argument, so the value is
        // what was refused and not the name.
        if (name == entry.name && entry.has_arg == no_argument)
            return "option --" + std::string(name) + " takes no value";
        matches += (matches.empty() ? "--" : ", --") + std::string(entry.name);
    }
    // getopt_long takes a prefix of one name for it, and refuses one of several.
    if (!name.empty() && matches.find(',') != std::string::npos)
        return "option --" + std::string(name) + " is ambiguous (" + matches + ")";
    return "unknown option " + std::string(text.substr(0, text.find('=')));
}

// A number option's value into field, or why not.
template <class Field>
std::string NumberOption(int code, const char* value, uint64_t high, Field& field) {
    // The low end is 1 for these options, which keeps 0 free to mean "not given" in Options.
    uint64_t number = 0;
    if (!NumberIn(value, 1, high, number))
        return OptionName(code) + ": \"" + value + "\" is not a number from 1 to " +
               std::to_string(high);
    // The cast loses nothing as long as high fits Field, which holds for each cap TakeOption
    // passes. A new option must keep to that.
    field = static_cast<Field>(number);
    return {};
}

// One option and its value, if it takes one, into options; or why not.
inline std::string TakeOption(int code, const char* value, Options& options) {
    // value is null for the options declared with no_argument, so only cases whose table row says
    // required_argument may read it. An option given twice simply overwrites its earlier value.
    switch (code) {
    case TargetOption:
        options.target = value;
        return {};
    case ConnectionsOption:
        return NumberOption(code, value, MaxConnections, options.connections);
    case RequestsOption:
        return NumberOption(code, value, MaxRequestsPerConnection, options.requests);
    case SecondsOption:
        return NumberOption(code, value, MaxSeconds, options.seconds);
    case SizesOption:
        return SizesError(value, options.sizes);
    case PipelineOption:
        return NumberOption(code, value, MaxPipeline, options.pipeline);
    case ThreadsOption:
        return NumberOption(code, value, MaxThreads, options.threads);
    case DisconnectEveryOption:
        return NumberOption(code, value, MaxDisconnectEvery, options.disconnectEvery);
    case IdleOption:
        return NumberOption(code, value, MaxConnections, options.idle);
    case ReconnectOption:
        options.reconnect = true;
        return {};
    case ConnectionPerRequestOption:
        options.connectionPerRequest = true;
        return {};
    case TlsOption:
        options.tls = true;
        return {};
    case CaOption:
        options.ca = value;
        return {};
    case CertOption:
        options.cert = value;
        return {};
    case KeyOption:
        options.key = value;
        return {};
    case RegionOption:
        if (!RegionOf(value, options.region))
            return "--region: \"" + std::string(value) + "\" is not echo, kv or any";
        return {};
    case JsonOption:
        options.json = true;
        return {};
    default:
        return "unknown option " + OptionName(code);
    }
}

}  // namespace detail

// Empty when argv is a valid command line; otherwise the message to print.
// Options as the other tools take them: --name VALUE or --name=VALUE.
inline std::string OptionsError(int argc, char** argv, Options& options) {
    // Silences getopt's own messages, since the caller prints the returned text. The ':' that
    // opens the option string below makes a missing value come back as ':' and not as '?'.
    opterr = 0;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): one thread only.
    for (int code; (code = getopt_long(argc, argv, ":hV", detail::LongOptions, nullptr)) != -1;) {
        // Help and version end the parsing at once, so they work without a --target. The caller
        // must test both flags before it uses the other options, which are unchecked at that
        // point. An error further left on the command line still wins.
        if (code == 'h') {
            options.help = true;
            return {};
        }
        if (code == 'V') {
            options.version = true;
            return {};
        }
        // The option without its value is the last argument, and getopt has already stepped past
        // it, so it stands just before optind.
        if (code == ':') return "option " + std::string(argv[optind - 1]) + " needs a value";
        if (code == '?') return detail::RefusedOption(argv[optind - 1], optopt);
        std::string error = detail::TakeOption(code, optarg, options);
        if (!error.empty()) return error;
    }
    // getopt_long moves arguments that are not options to the end, so after the loop optind points
    // at the first of them. This tool takes none.
    if (optind < argc) return "unexpected argument \"" + std::string(argv[optind]) + "\"";
    return detail::FinishedOptionsError(options);
}

}  // namespace load
