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
    size_t colon = rest.rfind(':');
    std::string_view host = colon == std::string_view::npos ? rest : rest.substr(0, colon);
    std::string_view port =
        colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    std::optional<uint64_t> portNumber = DigitsValue(port, 65535);
    bool portOk = portNumber && *portNumber >= 1;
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
            if (words.size() == 1) return {};
            why = Quoted(text).append(" mixes echo with other backends; echo stands alone");
            return {};
        }
        if (std::count(words.begin(), words.end(), word) > 1) {
            why = "names " + Quoted(word) + " twice";
            return {};
        }
        std::optional<RegionBackend> backend = RegionBackendOf(word, why);
        if (!backend || !ReadBackendOptions(options[i], *backend, why)) {
            why = Quoted(word).append(" ").append(why);
            return {};
        }
        backends.push_back(std::move(*backend));
    }
    return backends;
}
