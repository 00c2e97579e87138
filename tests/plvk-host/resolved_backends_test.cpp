/*
 * Covers two steps of using looked-up names: turning targets into backends, and reading from a raw
 * DNS reply how long its answers hold. For the first, a configured backend is parsed, combined
 * with hand-made targets, and the result is flattened to one string so that order, weight and
 * priority are compared together. For the second, replies are built byte by byte, which lets a
 * test cut them short or make the header disagree with the content.
 */
#include "plvk-host/regions/resolved_backends.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace plvk;

namespace {

// The text must name exactly one backend. If it names none, the parser's reason is printed and a
// default backend keeps the test running.
RegionBackend Named(const std::string& text) {
    std::string why;
    std::vector<RegionBackend> backends = RegionBackendsOf(text, why);
    EXPECT_EQ(backends.size(), 1u) << why;
    return backends.empty() ? RegionBackend{} : backends.front();
}

// Each backend as "TEXT weight=N priority=P", blank-separated.
std::string Shown(const std::vector<RegionBackend>& backends) {
    std::string shown;
    for (const RegionBackend& backend : backends) {
        shown += (shown.empty() ? "" : " ") + backend.text + " w" + std::to_string(backend.weight) +
                 " p" + std::to_string(backend.priority);
        // A resolved backend must hold an address that needs no further lookup.
        EXPECT_EQ(backend.resolve, RegionBackend::Resolve::None) << backend.text;
    }
    return shown;
}

TEST(ResolvedBackendsTest, AnswersBecomeOneBackendPerAddressAndPort) {
    struct Row {
        const char* name;
        const char* named;
        std::vector<ResolvedTarget> targets;
        const char* shown;
    };
    // Each target reads priority, weight, port, addresses. In the SRV row, {20, 0, 9002} comes out
    // second as w1 p20, behind {10, 7, 9001} as w7 p10. In the row with a repeated address,
    // ordering comes before dropping repeats, so the target of priority 1 and weight 3 survives
    // although it is listed second.
    const Row rows[] = {
        {"a name's addresses, IPv6 in brackets, its weight on each",
         "tcp:r.test:9;weight=4",
         {{0, 1, 9, {"10.0.0.1", "::1", "10.0.0.1"}}},
         "tcp:10.0.0.1:9 w4 p0 tcp:[::1]:9 w4 p0"},
        {"SRV: lowest priority first, its weight, 0 as 1",
         "srv:_r._tcp.s.test",
         {{20, 0, 9002, {"10.0.0.2"}}, {10, 7, 9001, {"10.0.0.1"}}},
         "tcp:10.0.0.1:9001 w7 p10 tcp:10.0.0.2:9002 w1 p20"},
        {"SRV: weights beyond the configuration's bound kept, to 65535",
         "srv:_r._tcp.s.test",
         {{0, 65535, 1, {"10.0.0.1"}}},
         "tcp:10.0.0.1:1 w65535 p0"},
        {"the same address and port twice: the first, by priority",
         "srv:_r._tcp.s.test",
         {{5, 2, 9, {"10.0.0.1"}}, {1, 3, 9, {"10.0.0.1"}}},
         "tcp:10.0.0.1:9 w3 p1"},
        {"port 0 and names where addresses belong are left out",
         "srv:_r._tcp.s.test",
         {{0, 1, 0, {"10.0.0.1"}}, {0, 1, 9, {"not-an-address", "", "10.0.0.9"}}},
         "tcp:10.0.0.9:9 w1 p0"},
        {"nothing", "tcp:r.test:9", {}, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RegionBackend named = Named(row.named);
        std::vector<RegionBackend> backends = ResolvedBackendsOf(named, row.targets);
        EXPECT_EQ(Shown(backends), row.shown);
        // The name stays the configured text, while the text becomes the address, so backends from
        // one entry share a name.
        for (const RegionBackend& backend : backends) EXPECT_EQ(backend.name, named.text);
    }
}

TEST(ResolvedBackendsTest, HundredsOfAddressesStopAtTheBound) {
    ResolvedTarget target{0, 1, 9, {}};
    for (int i = 0; i < 1000; ++i)
        target.addresses.push_back("10.0." + std::to_string(i / 256) + "." +
                                   std::to_string(i % 256));
    std::vector<ResolvedTarget> targets{target};
    EXPECT_EQ(ResolvedBackendsOf(Named("tcp:r.test:9"), targets).size(), MaxResolvedBackends);
}

// The count goes into the header as given, whatever the answers hold, so a caller can claim more
// records than it supplies. It is kept in one byte and must stay below 256.
std::vector<unsigned char> Reply(const std::vector<unsigned char>& answers, int count) {
    // Header: id, flags, one question, count answers; question "a." A IN.
    std::vector<unsigned char> packet{
        0, 1,   0x81, 0x80, 0, 1, 0, static_cast<unsigned char>(count), 0, 0, 0, 0,
        1, 'a', 0,    0,    1, 0, 1};
    for (unsigned char byte : answers) packet.push_back(byte);
    return packet;
}

// A record with the question's name by pointer, of that TTL, with 4 bytes.
std::vector<unsigned char> Answer(uint32_t ttl) {
    // The pointer leads to offset 12, where the question's name begins right after the header in
    // Reply, so these bytes only make sense inside such a packet. The TTL is written high byte
    // first: 300 becomes 0, 0, 1, 44.
    return {0xC0,
            12,
            0,
            1,
            0,
            1,
            static_cast<unsigned char>(ttl >> 24),
            static_cast<unsigned char>(ttl >> 16),
            static_cast<unsigned char>(ttl >> 8),
            static_cast<unsigned char>(ttl),
            0,
            4,
            10,
            0,
            0,
            1};
}

TEST(ResolvedBackendsTest, TheLeastTtlOfTheAnswersAndNoneOfAMalformedReply) {
    std::vector<unsigned char> two = Answer(300);
    std::vector<unsigned char> second = Answer(60);
    for (unsigned char byte : second) two.push_back(byte);
    // The packet is 12 + 7 + 2 * 16 = 51 bytes long. Cut at 35 it still holds the first record
    // whole, yet must give no TTL, since the header counts two.
    std::vector<unsigned char> twoAnswers = Reply(two, 2);
    EXPECT_EQ(AnswerTtl(twoAnswers.data(), twoAnswers.size()), 60u);
    std::vector<unsigned char> zero = Reply(Answer(0), 1);
    EXPECT_EQ(AnswerTtl(zero.data(), zero.size()), 0u);
    // A TTL with its top bit set counts as zero, not as a very long time.
    std::vector<unsigned char> topBit = Reply(Answer(0x80000000), 1);
    EXPECT_EQ(AnswerTtl(topBit.data(), topBit.size()), 0u);
    // No answers gives no TTL at all, which differs from an answer whose TTL is 0.
    std::vector<unsigned char> none = Reply({}, 0);
    EXPECT_EQ(AnswerTtl(none.data(), none.size()), std::nullopt);
    // Every cut short of the whole.
    for (size_t size = 0; size < twoAnswers.size(); ++size)
        EXPECT_EQ(AnswerTtl(twoAnswers.data(), size), std::nullopt) << size;
    // Claims more answers than it holds; a label running off the end.
    std::vector<unsigned char> claims = Reply(Answer(5), 3);
    EXPECT_EQ(AnswerTtl(claims.data(), claims.size()), std::nullopt);
    // The label announces 63 bytes but only one follows.
    std::vector<unsigned char> label = Reply({63, 'x'}, 1);
    EXPECT_EQ(AnswerTtl(label.data(), label.size()), std::nullopt);
}

}  // namespace
