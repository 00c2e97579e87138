#include "plvk-host/output/rate_history.h"

#include <gtest/gtest.h>

using namespace plvk;

namespace {

using namespace std::chrono_literals;
using Clock = RateHistory::Clock;

const Clock::time_point T0 = Clock::time_point{} + 100h;

TEST(RateHistoryTest, EachWindowHasItsOwnRate) {
    RateHistory history;
    EXPECT_EQ(history.Rates(T0, {5, 5}).requests[0], 0);
    // 100 requests and 10 conversations a second for 70 seconds, past the
    // room of the ring; then 500 requests in the last second.
    RateTotals totals;
    Clock::time_point at = T0;
    for (int sample = 0; sample <= 280; ++sample) {
        history.Sample(at, totals);
        at += RateHistory::SampleEvery;
        totals.requests += 25;
        if (sample % 4 == 0) totals.conversations += 10;
    }
    // at is now 70.25 s on, one sample's worth past the last; each window
    // reads from the sample just its length before.
    RecentRates steady = history.Rates(at, totals);
    for (size_t window = 0; window < RateWindows.size(); ++window) {
        SCOPED_TRACE(RateWindows[window].count());
        EXPECT_NEAR(steady.requests[window], 100, 1);
        EXPECT_NEAR(steady.conversations[window], 10, 10.0 / RateWindows[window].count() + 1);
    }
    totals.requests += 500;
    RecentRates burst = history.Rates(at, totals);
    EXPECT_NEAR(burst.requests[0], 100 + 500 / 1.0, 1);
    EXPECT_NEAR(burst.requests[1], 100 + 500 / 10.0, 1);
    EXPECT_NEAR(burst.requests[2], 100 + 500 / 60.0, 1);
}

TEST(RateHistoryTest, AYoungHistoryRatesOverTheTimeThereHasBeen) {
    RateHistory history;
    history.Sample(T0, {0, 0});
    history.Sample(T0 + 1s, {10, 1});
    history.Sample(T0 + 2s, {20, 2});
    RecentRates rates = history.Rates(T0 + 4s, {80, 4});
    EXPECT_DOUBLE_EQ(rates.requests[0], 30);  // from the sample at 2 s
    EXPECT_DOUBLE_EQ(rates.requests[1], 20);  // from the first, 4 s before
    EXPECT_DOUBLE_EQ(rates.requests[2], 20);
    EXPECT_DOUBLE_EQ(rates.conversations[1], 1);
    // No time since the only sample, or totals behind it: no rate.
    RateHistory one;
    one.Sample(T0, {10, 10});
    EXPECT_EQ(one.Rates(T0, {20, 20}).requests[2], 0);
    EXPECT_EQ(one.Rates(T0 + 1s, {5, 5}).requests[0], 0);
}

}  // namespace
