#include "plvk-host/conversation/loop_clock.h"

namespace plvk {

asio::execution_context::id LoopClock::id;

}  // namespace plvk
