/*
 * Holds the one definition of the id that asio finds the loop clock by.
 */
#include "plvk-host/runtime/loop_clock.h"

asio::execution_context::id LoopClock::id;
