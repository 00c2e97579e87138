#include "plvk-host/runtime/loop_clock.h"

constinit thread_local LoopClock::time_point loopNow{};
