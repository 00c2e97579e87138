/*
 * Holds a separate loop time for each thread, initially the clock's epoch.
 */
#include "devhost/loop_clock.h"

thread_local LoopClock::time_point loopNow{};
