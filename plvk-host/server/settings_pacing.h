// The connector stamps the settings it reads by the wall-clock second and
// reads them again only for a newer stamp, so event 4 goes at most once in
// a second: a second one within the same second would be taken as old.
#pragma once

#include <chrono>
#include <optional>

namespace plvk {

class SettingsPacing {
public:
    using WallClock = std::chrono::system_clock;
    using Now = WallClock::time_point (*)();

    explicit SettingsPacing(Now now = &WallClock::now) : now_(now) {}

    // nullopt: the event may go now, and this second is taken by it;
    // otherwise how long to wait before asking again.
    std::optional<WallClock::duration> WaitBeforeEvent();

private:
    Now now_;
    std::optional<std::chrono::sys_seconds> lastSecond_;
};

}  // namespace plvk
