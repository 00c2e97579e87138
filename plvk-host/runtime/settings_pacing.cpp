#include "plvk-host/runtime/settings_pacing.h"

namespace {

// The connector stamps by time(), the coarse clock, which may lag the wall
// clock by a tick: an event is let go only once even the lagging clock has
// left the second of the last one, and a wait ends a little into the next.
constexpr std::chrono::milliseconds IntoNextSecond{5};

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
