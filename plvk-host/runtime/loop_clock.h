// The time as a worker's loop last read it. A conversation's deadlines are
// whole seconds, so they are set from this instead of a clock read at every
// request; each worker refreshes it every LoopClockTick.
#pragma once

#include <chrono>

using LoopClock = std::chrono::steady_clock;

inline constexpr std::chrono::milliseconds LoopClockTick{50};

// Set by RefreshLoopClock on the thread that runs a worker's loop.
extern constinit thread_local LoopClock::time_point loopNow;

// Behind the true time by a tick at most while the loop refreshes it.
inline LoopClock::time_point LoopNow() {
    return loopNow;
}

inline void RefreshLoopClock() {
    loopNow = LoopClock::now();
}
