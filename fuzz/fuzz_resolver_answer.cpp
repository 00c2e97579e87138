// A DNS reply as the resolver takes it: c-ares parses its SRV, A and AAAA
// records; the host reads its least TTL and turns the records into
// backends. Whatever the packet, that must end within the packet, and the
// backends must be distinct numeric ones, within the bound, that the
// configuration's own parser reads back as the same address.
#include <ares.h>
#include <arpa/inet.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "plvk-host/regions/resolved_backends.h"

using namespace plvk;

namespace {

void CheckBackends(const RegionBackend& named, const std::vector<ResolvedTarget>& targets) {
    std::vector<RegionBackend> backends = ResolvedBackendsOf(named, targets);
    Check(backends.size() <= MaxResolvedBackends, "more backends than the bound");
    std::set<std::string> texts;
    unsigned priority = 0;
    for (const RegionBackend& backend : backends) {
        Check(texts.insert(backend.text).second, "a backend twice", backend.text);
        Check(backend.resolve == RegionBackend::Resolve::None, "a backend left to resolve");
        Check(backend.name == named.text, "a backend not named after its name", backend.text);
        Check(backend.weight >= 1 && backend.weight <= 65535, "a weight out of bounds");
        Check(backend.priority >= priority, "priorities out of order", backend.text);
        priority = backend.priority;
        std::string why;
        std::optional<RegionBackend> read = RegionBackendOf(backend.text, why);
        Check(read.has_value(), "a backend the configuration would refuse", backend.text);
        Check(read->resolve == RegionBackend::Resolve::None && read->host == backend.host &&
                  read->port == backend.port,
              "a backend read back otherwise", backend.text);
    }
}

std::string AddressText(int family, const void* address) {
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(family, address, text, sizeof text);
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)AnswerTtl(data, size);
    const int length = static_cast<int>(std::min<size_t>(size, 65535));

    ares_srv_reply* records = nullptr;
    if (ares_parse_srv_reply(data, length, &records) == ARES_SUCCESS) {
        std::vector<ResolvedTarget> targets;
        for (ares_srv_reply* record = records; record; record = record->next) {
            ResolvedTarget& target = targets.emplace_back();
            target.priority = record->priority;
            target.weight = record->weight;
            target.port = record->port;
            // The target's name where an address belongs: it must be left out.
            target.addresses = {record->host, "10.0.0." + std::to_string(record->port % 256)};
        }
        ares_free_data(records);
        RegionBackend named;
        named.text = "srv:_r._tcp.fuzz.test";
        named.resolve = RegionBackend::Resolve::Srv;
        CheckBackends(named, targets);
    }

    ResolvedTarget target;
    target.port = 9471;
    ares_addrttl v4[64];
    int v4Count = 64;
    if (ares_parse_a_reply(data, length, nullptr, v4, &v4Count) == ARES_SUCCESS) {
        for (int i = 0; i < v4Count; ++i)
            target.addresses.push_back(AddressText(AF_INET, &v4[i].ipaddr));
    }
    ares_addr6ttl v6[64];
    int v6Count = 64;
    if (ares_parse_aaaa_reply(data, length, nullptr, v6, &v6Count) == ARES_SUCCESS) {
        for (int i = 0; i < v6Count; ++i)
            target.addresses.push_back(AddressText(AF_INET6, &v6[i].ip6addr));
    }
    RegionBackend named;
    named.text = "tcp:fuzz.test:9471";
    named.resolve = RegionBackend::Resolve::Name;
    named.port = "9471";
    CheckBackends(named, {target});
    return 0;
}
