#include "plvk-host/runtime/settings_pacing.h"

namespace {

// The wait ends a little into the next second rather than at its edge, so
// that a timer a hair early does not land in the second just taken.
constexpr std::chrono::milliseconds IntoNextSecond{5};

}  // namespace

std::optional<SettingsPacing::WallClock::duration> SettingsPacing::WaitBeforeEvent() {
    WallClock::time_point now = now_();
    auto second = std::chrono::floor<std::chrono::seconds>(now);
    if (second != lastSecond_) {
        lastSecond_ = second;
        return std::nullopt;
    }
    return second + std::chrono::seconds(1) - now + IntoNextSecond;
}
