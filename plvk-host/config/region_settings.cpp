/*
 * Turns the text of a backend setting into RegionBackend values, and balance names into their enum
 * and back. RegionBackendsOf cuts the list into words and hands them one at a time to
 * RegionBackendOf; the first bad word ends the reading and no backends come back. The reason
 * travels in why, which is written only on failure, so it must be empty going in for a caller to
 * tell echo from an error.
 */
#include "plvk-host/config/region_settings.h"

#include <algorithm>

#include "plvk-host/base/text.h"

namespace {

std::string Quoted(std::string_view text) {
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted.append(1, '"').append(text).append(1, '"');
    return quoted;
}

}  // namespace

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
    if (!text.starts_with("tcp:")) {
        why = "must be echo, tcp:HOST:PORT or unix:PATH";
        return std::nullopt;
    }
    std::string_view rest = text.substr(4);
    // The last colon splits, so "[::1]:80" gives the host "[::1]" and the port "80".
    size_t colon = rest.rfind(':');
    std::string_view host = colon == std::string_view::npos ? rest : rest.substr(0, colon);
    std::string_view port =
        colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    std::optional<uint64_t> portNumber = DigitsValue(port, 65535);
    bool portOk = portNumber && *portNumber >= 1;
    // A bare host may hold no colon: "tcp:::1" would otherwise pass as the host ":" with port 1.
    // Brackets settle where such an address ends.
    bool hostOk = !host.empty() && host.find_first_of("[] \t") == std::string_view::npos &&
                  (bracketed || host.find(':') == std::string_view::npos);
    if (!hostOk || !portOk) {
        why = "tcp: needs HOST:PORT or [ADDR]:PORT with a port from 1 to 65535";
        return std::nullopt;
    }
    backend.host = std::string(host);
    backend.port = std::string(port);
    return backend;
}

const char* RegionBalanceName(RegionBalance balance) {
    return balance == RegionBalance::RoundRobin ? "round-robin" : "least-conversations";
}

std::optional<RegionBalance> RegionBalanceOf(std::string_view text) {
    if (text == "least-conversations") return RegionBalance::LeastConversations;
    if (text == "round-robin") return RegionBalance::RoundRobin;
    return std::nullopt;
}

std::vector<RegionBackend> RegionBackendsOf(std::string_view text, std::string& why) {
    std::vector<std::string_view> words;
    for (size_t at = text.find_first_not_of(" \t"); at != std::string_view::npos;
         at = text.find_first_not_of(" \t", at)) {
        // The last word has no blank after it; min turns npos into the text's size, from which the
        // next search finds nothing and ends the loop.
        size_t end = std::min(text.find_first_of(" \t", at), text.size());
        words.push_back(text.substr(at, end - at));
        at = end;
    }
    if (words.empty()) {
        why = "is empty; leave it out for the echo region";
        return {};
    }
    std::vector<RegionBackend> backends;
    for (std::string_view word : words) {
        if (word == "echo") {
            // Success, though empty: why stays untouched.
            if (words.size() == 1) return {};
            why = Quoted(text).append(" mixes echo with other backends; echo stands alone");
            return {};
        }
        // Words are compared as written, before they are parsed.
        if (std::count(words.begin(), words.end(), word) > 1) {
            why = "names " + Quoted(word) + " twice";
            return {};
        }
        std::optional<RegionBackend> backend = RegionBackendOf(word, why);
        if (!backend) {
            // The right side is built whole before why is overwritten, so the inner reason
            // survives behind the quoted word.
            why = Quoted(word).append(" ").append(why);
            return {};
        }
        backends.push_back(std::move(*backend));
    }
    return backends;
}
