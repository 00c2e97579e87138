#include "plvk-host/output/rate_history.h"

namespace plvk {

static_assert(RateHistory::SampleEvery * (60 * 4) == RateWindows.back());

void RateHistory::Sample(Clock::time_point at, RateTotals totals) {
    samples_[next_] = {at, totals};
    next_ = (next_ + 1) % Room;
    if (count_ < Room) ++count_;
}

RecentRates RateHistory::Rates(Clock::time_point now, RateTotals totals) const {
    RecentRates rates;
    if (count_ == 0) return rates;
    for (size_t window = 0; window < RateWindows.size(); ++window) {
        // Newest first; the oldest stands in when none is old enough.
        const Taken* from = nullptr;
        for (size_t back = 1; back <= count_; ++back) {
            from = &samples_[(next_ + Room - back) % Room];
            if (now - from->at >= RateWindows[window]) break;
        }
        double seconds = std::chrono::duration<double>(now - from->at).count();
        if (seconds <= 0) continue;
        // A counter never goes back; a sample ahead of totals gives no rate.
        auto over = [seconds](uint64_t then, uint64_t current) {
            return current > then ? static_cast<double>(current - then) / seconds : 0.0;
        };
        rates.requests[window] = over(from->totals.requests, totals.requests);
        rates.conversations[window] = over(from->totals.conversations, totals.conversations);
    }
    return rates;
}

}  // namespace plvk
