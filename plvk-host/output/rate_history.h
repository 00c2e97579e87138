// Requests and new conversations a second over the last 1, 10 and 60
// seconds: the host's totals, sampled a few times a second, and the rates
// read off them against the totals now.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace plvk {

inline constexpr std::array<std::chrono::seconds, 3> RateWindows{
    std::chrono::seconds(1), std::chrono::seconds(10), std::chrono::seconds(60)};

struct RateTotals {
    uint64_t requests = 0;
    uint64_t conversations = 0;
};

struct RecentRates {
    // Per second, one for each of RateWindows.
    std::array<double, RateWindows.size()> requests{};
    std::array<double, RateWindows.size()> conversations{};
};

// One thread's: the control loop samples and reads it.
class RateHistory {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds SampleEvery{250};

    void Sample(Clock::time_point at, RateTotals totals);
    // Each window's rate from the newest sample at least that old; within
    // the first window since the first sample, over the time there has been.
    RecentRates Rates(Clock::time_point now, RateTotals totals) const;

private:
    struct Taken {
        Clock::time_point at;
        RateTotals totals;
    };
    // The longest window and one sample's worth beyond it.
    static constexpr size_t Room = 60 * 4 + 2;
    std::array<Taken, Room> samples_{};
    size_t count_ = 0;
    size_t next_ = 0;
};

}  // namespace plvk
