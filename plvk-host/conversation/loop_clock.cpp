#include "plvk-host/conversation/loop_clock.h"

asio::execution_context::id LoopClock::id;
