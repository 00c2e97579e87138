/*
 * Turns the addresses found for a backend's name into concrete backends, and reads from a raw DNS
 * reply the shortest time its answers may be kept. The two entry points share no state: one sorts,
 * filters and copies settings, the other walks packet bytes. The walk checks each offset against
 * the length before it reads there, so a reply cut short gives nullopt.
 */
#include "plvk-host/regions/resolved_backends.h"

#include <arpa/inet.h>

#include <algorithm>
#include <set>

namespace plvk {

namespace {

// Past the name at offset: a run of labels ending in an empty one or a
// pointer; nullopt when it runs beyond the packet.
std::optional<size_t> SkipName(const unsigned char* packet, size_t length, size_t offset) {
    while (offset < length) {
        unsigned char label = packet[offset];
        // A pointer takes two bytes and ends the name. It is stepped over, not followed, so
        // pointers that form a loop cannot hang the walk.
        if ((label & 0xC0) == 0xC0)
            return offset + 2 <= length ? std::optional(offset + 2) : std::nullopt;
        if ((label & 0xC0) != 0) return std::nullopt;
        if (label == 0) return offset + 1;
        // Passes the length byte and its label: a 3-byte label at 12 moves offset to 16. This may
        // go beyond the packet's end, which the loop condition then catches.
        offset += 1 + label;
    }
    return std::nullopt;
}

unsigned Read16(const unsigned char* at) {
    return (unsigned{at[0]} << 8) | at[1];
}

// The address as a backend's text writes it: IPv6 in brackets.
std::optional<std::string> HostText(const std::string& address) {
    unsigned char bytes[16];
    if (::inet_pton(AF_INET, address.c_str(), bytes) == 1) return address;
    if (::inet_pton(AF_INET6, address.c_str(), bytes) == 1) return "[" + address + "]";
    return std::nullopt;
}

}  // namespace

std::vector<RegionBackend> ResolvedBackendsOf(const RegionBackend& named,
                                              std::span<const ResolvedTarget> targets) {
    std::vector<const ResolvedTarget*> ordered;
    for (const ResolvedTarget& target : targets) ordered.push_back(&target);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto* a, const auto* b) { return a->priority < b->priority; });
    std::vector<RegionBackend> backends;
    std::set<std::string> seen;
    for (const ResolvedTarget* target : ordered) {
        if (target->port == 0) continue;
        for (const std::string& address : target->addresses) {
            // Tested before each address, in sorted order, so what the cap cuts off has the
            // highest priority numbers.
            if (backends.size() == MaxResolvedBackends) return backends;
            std::optional<std::string> host = HostText(address);
            if (!host) continue;
            RegionBackend backend = named;
            backend.resolve = RegionBackend::Resolve::None;
            backend.name = named.text;
            backend.host = address;
            backend.port = std::to_string(target->port);
            backend.text = "tcp:" + *host + ":" + backend.port;
            // Targets that share an address and port give one backend, with the settings of the
            // first in priority order.
            if (!seen.insert(backend.text).second) continue;
            if (named.resolve == RegionBackend::Resolve::Srv) {
                backend.weight = std::clamp(target->weight, 1U, 65535U);
                backend.priority = target->priority;
            }
            backends.push_back(std::move(backend));
        }
    }
    return backends;
}

std::optional<uint32_t> AnswerTtl(const unsigned char* packet, size_t length) {
    if (length < 12) return std::nullopt;
    unsigned questions = Read16(packet + 4);
    unsigned answers = Read16(packet + 6);
    size_t at = 12;
    for (unsigned i = 0; i < questions; ++i) {
        std::optional<size_t> end = SkipName(packet, length, at);
        if (!end || *end + 4 > length) return std::nullopt;
        at = *end + 4;
    }
    std::optional<uint32_t> least;
    for (unsigned i = 0; i < answers; ++i) {
        std::optional<size_t> end = SkipName(packet, length, at);
        // Ten fixed bytes follow the name: type 2, class 2, TTL 4 from byte 4, data length 2 from
        // byte 8.
        if (!end || *end + 10 > length) return std::nullopt;
        const unsigned char* fixed = packet + *end;
        uint32_t ttl = (uint32_t{fixed[4]} << 24) | (uint32_t{fixed[5]} << 16) |
                       (uint32_t{fixed[6]} << 8) | fixed[7];
        // A TTL with its top bit set is read as 0 (RFC 2181).
        if (ttl > 0x7fffffff) ttl = 0;
        size_t data = Read16(fixed + 8);
        if (*end + 10 + data > length) return std::nullopt;
        at = *end + 10 + data;
        least = least ? std::min(*least, ttl) : ttl;
    }
    return least;
}

}  // namespace plvk
