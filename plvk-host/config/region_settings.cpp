/*
 * Parses backends, resolvers, balancing and health checks from their configured text; nothing is
 * looked up or connected to here. RegionBackendsOf splits a value into words, cuts the options off
 * each, hands the two parts to RegionBackendOf and ReadBackendOptions, and puts the word before
 * whatever reason they give. A parser that takes why sets it only on failure, so a caller that
 * judges by why must pass it in empty. The parsers share no state.
 */
#include "plvk-host/config/region_settings.h"

#include <arpa/inet.h>

#include <algorithm>

#include "plvk-host/base/text.h"

namespace plvk {

namespace {

std::string Quoted(std::string_view text) {
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted.append(1, '"').append(text).append(1, '"');
    return quoted;
}

// inet_pton wants a terminated string, hence no string_view. The 16 bytes fit an IPv6 address, the
// larger of the two; only the verdict is used.
bool IsAddress(const std::string& host) {
    unsigned char bytes[16];
    return ::inet_pton(AF_INET, host.c_str(), bytes) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), bytes) == 1;
}

// Letters, digits, "-", "_" and "." between labels of at most 63 bytes.
bool IsDnsName(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    // One final dot is legal in a full name and goes before the scan, which fails on an empty last
    // label: "a.b." passes, "a.." and "." do not.
    if (name.back() == '.') name.remove_suffix(1);
    size_t label = 0;
    for (char c : name) {
        if (c == '.') {
            // label counts the bytes since the last dot, so zero here is a leading or doubled dot.
            if (label == 0) return false;
            label = 0;
            continue;
        }
        bool ok =
            IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
        if (!ok || ++label > 63) return false;
    }
    return label != 0;
}

}  // namespace

// The prefix decides the form. "echo" is refused here as well: RegionBackendsOf deals with that
// word before it calls.
std::optional<RegionBackend> RegionBackendOf(std::string_view text, std::string& why) {
    RegionBackend backend;
    backend.text = std::string(text);
    if (text.starts_with("unix:")) {
        backend.kind = RegionBackend::Kind::Unix;
        backend.path = std::string(text.substr(5));
        // sockaddr_un's sun_path holds 108 bytes with the NUL.
        if (backend.path.empty() || backend.path.size() > 107) {
            why = "unix: needs a socket path of 1 to 107 bytes";
            return std::nullopt;
        }
        return backend;
    }
    if (text.starts_with("srv:")) {
        backend.resolve = RegionBackend::Resolve::Srv;
        backend.host = std::string(text.substr(4));
        // SRV names begin with an underscored service label, so a plain host name put here by
        // mistake is refused at load. No port is read, since the records bring it.
        if (!backend.host.starts_with("_") || !IsDnsName(backend.host)) {
            why = "srv: needs a name such as _region._tcp.example.org";
            return std::nullopt;
        }
        return backend;
    }
    if (!text.starts_with("tcp:")) {
        why = "must be echo, tcp:HOST:PORT, srv:NAME or unix:PATH";
        return std::nullopt;
    }
    std::string_view rest = text.substr(4);
    // The last colon separates the port, as an IPv6 address has colons of its own: "[::1]:8080"
    // gives host "[::1]" and port "8080". Without a colon the port stays empty and fails the check
    // below.
    size_t colon = rest.rfind(':');
    std::string_view host = colon == std::string_view::npos ? rest : rest.substr(0, colon);
    std::string_view port =
        colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    std::optional<uint64_t> portNumber = DigitsValue(port, 65535);
    bool portOk = portNumber && *portNumber >= 1;
    // An IPv6 address must be bracketed: in "::1:8080" the split leaves "::1" as host, whose
    // colons are refused because nothing shows where the address ends.
    bool hostOk = !host.empty() && host.find_first_of("[] \t") == std::string_view::npos &&
                  (bracketed || host.find(':') == std::string_view::npos);
    if (!hostOk || !portOk) {
        why = "tcp: needs HOST:PORT or [ADDR]:PORT with a port from 1 to 65535";
        return std::nullopt;
    }
    backend.host = std::string(host);
    backend.port = std::string(port);
    // An address needs no resolver, so resolve stays None. What is left must be a name, and
    // brackets hold addresses only.
    if (IsAddress(backend.host)) return backend;
    if (bracketed || !IsDnsName(host)) {
        why = "tcp: needs HOST:PORT or [ADDR]:PORT with a port from 1 to 65535";
        return std::nullopt;
    }
    backend.resolve = RegionBackend::Resolve::Name;
    return backend;
}

std::optional<std::string> ResolverListOf(std::string_view text, std::string& why) {
    std::string list;
    for (size_t at = text.find_first_not_of(" \t,"); at != std::string_view::npos;
         at = text.find_first_not_of(" \t,", at)) {
        size_t end = std::min(text.find_first_of(" \t,", at), text.size());
        std::string_view entry = text.substr(at, end - at);
        at = end;
        std::string host(entry);
        std::string_view port;
        if (entry.starts_with("[")) {
            size_t close = entry.find(']');
            // Without a closing bracket the host comes out empty, which IsAddress refuses below.
            host = std::string(entry.substr(1, close == std::string_view::npos ? 0 : close - 1));
            if (close != std::string_view::npos && close + 1 < entry.size()) {
                // Only a port may follow the bracket; clearing the host makes the same address
                // check refuse anything else.
                if (entry[close + 1] != ':') host.clear();
                port = entry.substr(close + 2);
            }
        } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
            // Exactly one colon can only introduce a port, because an IPv6 address has at least
            // two. A bare "2001:db8::1" therefore stays whole as the host.
            host = std::string(entry.substr(0, entry.find(':')));
            port = entry.substr(entry.find(':') + 1);
        }
        // 53 is the DNS port and serves only to pass the check; it is not added to the list.
        std::optional<uint64_t> portNumber = port.empty() ? 53 : DigitsValue(port, 65535);
        if (!IsAddress(host) || !portNumber || *portNumber == 0 ||
            (!entry.starts_with("[") && host.find(':') != std::string::npos && !port.empty())) {
            why =
                "resolvers has " + Quoted(entry) + "; each is an address, ADDR:PORT or [IPv6]:PORT";
            return std::nullopt;
        }
        list.append(list.empty() ? "" : ",").append(entry);
    }
    if (list.empty()) {
        why = "resolvers is empty; leave it out for /etc/resolv.conf";
        return std::nullopt;
    }
    return list;
}

const char* RegionBalanceName(RegionBalance balance) {
    return balance == RegionBalance::RoundRobin ? "round-robin" : "least-conversations";
}

std::optional<RegionBalance> RegionBalanceOf(std::string_view text) {
    if (text == "least-conversations") return RegionBalance::LeastConversations;
    if (text == "round-robin") return RegionBalance::RoundRobin;
    return std::nullopt;
}

// Takes one option per turn: "weight=3;backup" yields "weight=3", then "backup". A repeated weight
// overrides the earlier one. On failure the options already read remain in backend, so the caller
// must drop it.
bool ReadBackendOptions(std::string_view options, RegionBackend& backend, std::string& why) {
    while (!options.empty()) {
        size_t end = std::min(options.find(';'), options.size());
        std::string_view option = options.substr(0, end);
        options = end < options.size() ? options.substr(end + 1) : std::string_view();
        if (option == "backup") {
            backend.backup = true;
            continue;
        }
        std::optional<uint64_t> weight;
        // weight stays empty for an unknown option and is 0 for "weight=0"; both fall through to
        // the error.
        if (option.starts_with("weight=")) weight = DigitsValue(option.substr(7), MaxRegionWeight);
        if (weight && *weight >= 1) {
            backend.weight = static_cast<unsigned>(*weight);
            continue;
        }
        why = "has option " + Quoted(option) + "; the options are weight=N (1 to " +
              std::to_string(MaxRegionWeight) + ") and backup";
        return false;
    }
    return true;
}

std::vector<RegionBackend> RegionBackendsOf(std::string_view text, std::string& why) {
    std::vector<std::string_view> words;
    for (size_t at = text.find_first_not_of(" \t"); at != std::string_view::npos;
         at = text.find_first_not_of(" \t", at)) {
        size_t end = std::min(text.find_first_of(" \t", at), text.size());
        words.push_back(text.substr(at, end - at));
        at = end;
    }
    if (words.empty()) {
        why = "is empty; leave it out for the echo region";
        return {};
    }
    // A Unix socket's path may hold a ";": only a known option ends it.
    std::vector<std::string_view> options(words.size());
    // Each word is cut at the first ";" that a known option follows: "unix:/a;b;weight=2" becomes
    // path "unix:/a;b" and options "weight=2". The cut runs over all words before the next loop,
    // which compares them with one another.
    for (size_t i = 0; i < words.size(); ++i) {
        for (size_t at = words[i].find(';'); at != std::string_view::npos;
             at = words[i].find(';', at + 1)) {
            std::string_view rest = words[i].substr(at + 1);
            if (rest.starts_with("weight=") || rest.starts_with("backup")) {
                options[i] = rest;
                words[i] = words[i].substr(0, at);
                break;
            }
        }
    }
    std::vector<RegionBackend> backends;
    for (size_t i = 0; i < words.size(); ++i) {
        std::string_view word = words[i];
        if (word == "echo") {
            // Empty with why untouched is how the echo region differs from an error.
            if (words.size() == 1) return {};
            why = Quoted(text).append(" mixes echo with other backends; echo stands alone");
            return {};
        }
        // The options are already off, so the same backend with two different weights counts as
        // repeated.
        if (std::count(words.begin(), words.end(), word) > 1) {
            why = "names " + Quoted(word) + " twice";
            return {};
        }
        std::optional<RegionBackend> backend = RegionBackendOf(word, why);
        if (!backend || !ReadBackendOptions(options[i], *backend, why)) {
            // The new text is built in full from the old why before it replaces it.
            why = Quoted(word).append(" ").append(why);
            return {};
        }
        backends.push_back(std::move(*backend));
    }
    return backends;
}

bool ReadRegionCheck(std::string_view text, RegionCheck& check, std::string& why) {
    std::vector<std::string_view> words = BlankSeparatedWords(text);
    if (words.size() == 1 && (words[0] == "none" || words[0] == "connect")) {
        check.kind = words[0] == "none" ? RegionCheck::Kind::None : RegionCheck::Kind::Connect;
        return true;
    }
    // The path goes on the request line as it is: no byte that could end it.
    bool pathOk = words.size() == 2 && words[1].starts_with("/") &&
                  std::none_of(words[1].begin(), words[1].end(), [](char c) {
                      // As a signed char, a byte from 0x80 up would be negative and count as a
                      // control byte; the cast lets UTF-8 paths through.
                      auto byte = static_cast<unsigned char>(c);
                      return byte <= 0x20 || byte == 0x7f;
                  });
    if (words.empty() || words[0] != "request" || !pathOk) {
        why = "check must be none, connect or request PATH (PATH starting with /), not " +
              Quoted(text);
        return false;
    }
    check.kind = RegionCheck::Kind::Request;
    check.path = std::string(words[1]);
    return true;
}

std::optional<std::chrono::milliseconds> MillisecondsOf(std::string_view text) {
    uint64_t scale = 1000;
    // "ms" is tested first, since "250ms" ends with "s" too. So "250ms" gives 250, while "2s" and
    // "2" give 2000.
    if (text.ends_with("ms")) {
        scale = 1;
        text.remove_suffix(2);
    } else if (text.ends_with("s")) {
        text.remove_suffix(1);
    }
    // With 32 bits as the limit, the product with 1000 cannot overflow 64 bits.
    std::optional<uint64_t> number = DigitsValue(text, UINT32_MAX);
    if (!number) return std::nullopt;
    return std::chrono::milliseconds(*number * scale);
}

}  // namespace plvk
