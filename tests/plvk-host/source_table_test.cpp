#include "plvk-host/base/source_table.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

using namespace plvk;

namespace {

using namespace std::chrono_literals;
using Clock = SourceTable::Clock;

const Clock::time_point T0 = Clock::time_point{} + 1000h;

SourceKey Key(const char* address, unsigned ipv6Bits = 64) {
    return SourceKeyOf(asio::ip::make_address(address), ipv6Bits);
}

// The nth of many distinct sources: IPv4 addresses, then /64s.
SourceKey NthKey(uint32_t n) {
    if (n < 16777216) {
        return SourceKeyOf(asio::ip::address_v4(0x0a000000U + n), 64);
    }
    asio::ip::address_v6::bytes_type bytes{0x20, 0x01, 0x0d, 0xb8};
    bytes[4] = static_cast<unsigned char>(n >> 24);
    bytes[5] = static_cast<unsigned char>(n >> 16);
    bytes[6] = static_cast<unsigned char>(n >> 8);
    bytes[7] = static_cast<unsigned char>(n);
    return SourceKeyOf(asio::ip::address_v6(bytes), 64);
}

TEST(SourceTableTest, ASourceIsAnIPv4AddressOrAnIPv6Prefix) {
    struct Row {
        const char* address;
        unsigned bits;
        const char* source;
    } rows[] = {
        {"192.0.2.7", 64, "192.0.2.7"},
        {"::ffff:192.0.2.7", 64, "192.0.2.7"},
        {"2001:db8:1:2:3:4:5:6", 64, "2001:db8:1:2::/64"},
        {"2001:db8:1:2:3:4:5:6", 56, "2001:db8:1::/56"},
        {"2001:db8:1:2ff:3:4:5:6", 60, "2001:db8:1:2f0::/60"},
        {"2001:db8::1", 128, "2001:db8::1/128"},
        {"::1", 64, "::/64"},
        // The IPv4-compatible form is IPv6, and no prefix reaches the mapped block.
        {"::10.1.1.1", 128, "::10.1.1.1/128"},
        {"2001:db8::1", 200, "2001:db8::1/128"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.address) + " /" + std::to_string(row.bits));
        EXPECT_EQ(SourceKeyText(Key(row.address, row.bits)), row.source);
    }
    EXPECT_EQ(Key("2001:db8:1:2::7"), Key("2001:db8:1:2:ffff::"));
    EXPECT_NE(Key("2001:db8:1:3::7"), Key("2001:db8:1:2::7"));
    // The same bits under two prefix lengths, as before and after a reload,
    // are two sources.
    EXPECT_NE(Key("2001:db8:1::", 64), Key("2001:db8:1::", 56));
    EXPECT_EQ(Key("192.0.2.7"), Key("::ffff:192.0.2.7", 128));
}

TEST(SourceTableTest, LiveConversationsAreCountedUntilReleased) {
    SourceTable table(64);
    SourceLimits limits{2, 0, 1};
    SourceKey a = Key("192.0.2.1");
    SourceKey b = Key("192.0.2.2");
    EXPECT_EQ(table.Admit(a, limits, T0), SourceVerdict::Admitted);
    EXPECT_EQ(table.Admit(a, limits, T0), SourceVerdict::Admitted);
    EXPECT_EQ(table.Admit(a, limits, T0), SourceVerdict::TooMany);
    // Another source is not held back by the first.
    EXPECT_EQ(table.Admit(b, limits, T0), SourceVerdict::Admitted);
    table.Release(a);
    EXPECT_EQ(table.Admit(a, limits, T0), SourceVerdict::Admitted);
    EXPECT_EQ(table.Admit(a, limits, T0), SourceVerdict::TooMany);
    // A lower limit leaves what is live alone and holds new ones until the
    // count falls below it.
    SourceLimits lower{1, 0, 1};
    table.Release(a);
    EXPECT_EQ(table.Admit(a, lower, T0), SourceVerdict::TooMany);
    table.Release(a);
    EXPECT_EQ(table.Admit(a, lower, T0), SourceVerdict::Admitted);
    // No limit: anything goes; a release of what was never counted changes nothing.
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(table.Admit(b, {}, T0), SourceVerdict::Admitted);
    table.Release(Key("192.0.2.99"));
    for (int i = 0; i < 5; ++i) table.Release(a);
    EXPECT_EQ(table.Admit(a, lower, T0), SourceVerdict::Admitted);
}

TEST(SourceTableTest, ASourceOverItsRateIsRefusedAndComesBackWhenTheRateFalls) {
    SourceTable table(64);
    SourceLimits limits{0, 2, 4};
    SourceKey a = Key("2001:db8:1:2::1");
    struct Step {
        Clock::duration at;
        int tries;
        int admitted;
    } steps[] = {
        {0s, 6, 4},      // the burst, then nothing
        {100ms, 1, 0},   // a fifth of a token back
        {500ms, 2, 1},   // one token back
        {1500ms, 3, 2},  // two more a second
        {10s, 6, 4},     // quiet long enough: the whole burst again, no more
        {11s, 2, 2},     // two a second is the rate
        {12s, 2, 2},    {13s, 3, 2},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(std::to_string(step.at / 1ms) + "ms");
        int admitted = 0;
        for (int i = 0; i < step.tries; ++i) {
            SourceVerdict verdict = table.Admit(a, limits, T0 + step.at);
            if (verdict == SourceVerdict::Admitted) {
                ++admitted;
                table.Release(a);
            } else {
                EXPECT_EQ(verdict, SourceVerdict::TooFast);
            }
        }
        EXPECT_EQ(admitted, step.admitted);
    }
    // Another address of the same /64 is the same source; another /64 is not.
    EXPECT_EQ(table.Admit(Key("2001:db8:1:2::2"), limits, T0 + 13s), SourceVerdict::TooFast);
    EXPECT_EQ(table.Admit(Key("2001:db8:1:3::1"), limits, T0 + 13s), SourceVerdict::Admitted);
}

// A flood of spoofed PROXY sources, each new: the table stays within its
// size, keeps every source that has a live conversation, and keeps the
// state of one that keeps knocking.
TEST(SourceTableTest, AMillionDistinctSourcesKeepTheTableWithinItsBound) {
    constexpr size_t Size = 4096;
    SourceTable table(Size);
    const size_t bytes = table.Bytes();
    const SourceLimits limits{3, 1, 1};
    const SourceLimits heldLimits{3, 0, 1};
    SourceKey held = Key("198.51.100.1");
    SourceKey knocking = Key("198.51.100.2");
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(table.Admit(held, heldLimits, T0), SourceVerdict::Admitted);
    ASSERT_EQ(table.Admit(knocking, limits, T0), SourceVerdict::Admitted);
    table.Release(knocking);
    // A tenth of a second in all: the knocking source never earns a token.
    Clock::time_point now = T0;
    for (uint32_t n = 0; n < 1000000; ++n) {
        if (n % 1000 == 0) {
            now += 100us;
            ASSERT_EQ(table.Admit(knocking, limits, now), SourceVerdict::TooFast) << n;
        }
        ASSERT_EQ(table.Admit(NthKey(n), limits, now), SourceVerdict::Admitted) << n;
        table.Release(NthKey(n));
    }
    EXPECT_EQ(table.Tracked(), Size);
    EXPECT_EQ(table.Bytes(), bytes);
    EXPECT_LT(bytes, Size * 128);
    EXPECT_EQ(table.Admit(held, heldLimits, now), SourceVerdict::TooMany);
    EXPECT_EQ(table.Uncounted(), 0U);
    // Full of sources with live conversations, with nothing to forget: the
    // newcomer goes uncounted, and the counted ones keep their limits.
    for (uint32_t n = 0; table.Uncounted() == 0; ++n) {
        ASSERT_LT(n, 2 * Size);
        table.Admit(NthKey(16777216 + n), limits, now);
    }
    EXPECT_EQ(table.Admit(NthKey(16777216 + 2 * Size), limits, now), SourceVerdict::Uncounted);
    EXPECT_EQ(table.Admit(held, heldLimits, now), SourceVerdict::TooMany);
    EXPECT_EQ(table.Tracked(), Size);
    // One source's last end frees a place for the next newcomer.
    table.Release(NthKey(16777216));
    EXPECT_EQ(table.Admit(NthKey(16777216 + 3 * Size), limits, now), SourceVerdict::Admitted);
}

// The table against a plain model of it, through random admissions and
// releases in a small table that forgets often: the probing, the removal
// from it and the idle list all agree with the model's counts and verdicts.
TEST(SourceTableTest, RandomAdmissionsAndReleasesAgreeWithAModel) {
    constexpr size_t Size = 48;
    SourceTable table(Size);
    const SourceLimits limits{3, 0, 1};
    struct Seen {
        uint32_t live = 0;
        uint64_t lastSeen = 0;
    };
    std::map<uint32_t, Seen> model;
    uint64_t clock = 0;
    std::mt19937 random(7);
    std::vector<uint32_t> held;
    for (int step = 0; step < 200000; ++step) {
        if (!held.empty() && random() % 2 == 0) {
            size_t at = random() % held.size();
            uint32_t n = held[at];
            held[at] = held.back();
            held.pop_back();
            table.Release(NthKey(n));
            if (--model[n].live == 0) model[n].lastSeen = ++clock;
            continue;
        }
        uint32_t n = random() % 200;
        SourceVerdict expected = SourceVerdict::Admitted;
        if (model.count(n) == 0 && model.size() == Size) {
            auto oldest = model.end();
            for (auto at = model.begin(); at != model.end(); ++at) {
                if (at->second.live == 0 &&
                    (oldest == model.end() || at->second.lastSeen < oldest->second.lastSeen))
                    oldest = at;
            }
            if (oldest == model.end()) {
                expected = SourceVerdict::Uncounted;
            } else {
                model.erase(oldest);
            }
        }
        if (expected != SourceVerdict::Uncounted) {
            Seen& seen = model.try_emplace(n, Seen{0, ++clock}).first->second;
            if (seen.live >= limits.conversations) {
                expected = SourceVerdict::TooMany;
            } else {
                ++seen.live;
            }
        }
        ASSERT_EQ(table.Admit(NthKey(n), limits, T0), expected)
            << "step " << step << " source " << n;
        if (expected == SourceVerdict::Admitted) held.push_back(n);
    }
}

TEST(SourceTableTest, TheBusiestAreThoseWithTheMostLiveAndTheMostRecentTries) {
    SourceTable table(64);
    SourceLimits limits{0, 1, 1};
    auto admitMany = [&](const char* address, int count, Clock::time_point at, bool keep) {
        for (int i = 0; i < count; ++i) {
            if (table.Admit(Key(address), limits, at) == SourceVerdict::Admitted && !keep)
                table.Release(Key(address));
        }
    };
    // Live: .1 has 5 (one a second), .2 has 3; tries: .3 was refused 9 times,
    // .4 admitted once and gone; .5 came long ago.
    for (int i = 0; i < 5; ++i) admitMany("192.0.2.1", 1, T0 + std::chrono::seconds(i), true);
    for (int i = 0; i < 3; ++i) admitMany("192.0.2.2", 1, T0 + std::chrono::seconds(i), true);
    admitMany("192.0.2.3", 10, T0 + 5s, false);
    admitMany("192.0.2.4", 1, T0 + 5s, false);
    admitMany("192.0.2.5", 1, T0 - 60s, false);
    auto texts = [](const std::vector<SourceFigures>& figures) {
        std::vector<std::string> lines;
        for (const SourceFigures& source : figures)
            lines.push_back(SourceKeyText(source.key) + " " + std::to_string(source.conversations) +
                            " " + std::to_string(source.recentNew) + " " +
                            std::to_string(source.recentRefused));
        return lines;
    };
    Clock::time_point now = T0 + 5s;
    EXPECT_EQ(texts(table.Busiest(10, now)),
              (std::vector<std::string>{"192.0.2.1 5 5 0", "192.0.2.2 3 3 0", "192.0.2.3 0 1 9",
                                        "192.0.2.4 0 1 0"}));
    // One by live conversations and one by tries.
    EXPECT_EQ(texts(table.Busiest(1, now)),
              (std::vector<std::string>{"192.0.2.1 5 5 0", "192.0.2.3 0 1 9"}));
}

}  // namespace
