#include "plvk-host/server/settings_pacing.h"

namespace plvk {

namespace {

// The connector stamps by time(), the coarse clock, which lags the wall clock
// by a tick or two (7.5 ms seen on a 4 ms tick, more on a busy machine): an
// event goes only once even a lagging clock has left the last event's second.
constexpr std::chrono::milliseconds IntoNextSecond{50};

}  // namespace

std::optional<SettingsPacing::WallClock::duration> SettingsPacing::WaitBeforeEvent() {
    WallClock::time_point now = now_();
    auto second = std::chrono::floor<std::chrono::seconds>(now);
    auto lagging = std::chrono::floor<std::chrono::seconds>(now - IntoNextSecond);
    // A clock set back by more than a second is in a second of its own.
    if (!lastSecond_ || lagging > *lastSecond_ || second + std::chrono::seconds(1) < *lastSecond_) {
        lastSecond_ = second;
        return std::nullopt;
    }
    return *lastSecond_ + std::chrono::seconds(1) + IntoNextSecond - now;
}

}  // namespace plvk
