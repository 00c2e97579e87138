// What a backend named by name stands for once its name is resolved: the
// backends of its addresses, apart from the resolver so that it can be
// fuzzed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "plvk-host/config/region_settings.h"

namespace plvk {

// One name with its port: a tcp: name's own, or one SRV record's target.
struct ResolvedTarget {
    unsigned priority = 0;
    unsigned weight = 1;  // an SRV record's; 0 counts as 1
    uint16_t port = 0;
    std::vector<std::string> addresses;  // numeric, IPv4 or IPv6
};

// More than this many from one name are left out, and said so.
constexpr size_t MaxResolvedBackends = 512;

// One backend per distinct address and port, lowest priority first, with
// named's timeouts and limits; an SRV target's weight as its weight, else
// named's. Addresses that are not numeric, and port 0, are left out.
std::vector<RegionBackend> ResolvedBackendsOf(const RegionBackend& named,
                                              std::span<const ResolvedTarget> targets);

// The least TTL of the records in a DNS reply's answer section; nullopt for
// one that is cut short or malformed, or has no answer.
std::optional<uint32_t> AnswerTtl(const unsigned char* packet, size_t length);

}  // namespace plvk
