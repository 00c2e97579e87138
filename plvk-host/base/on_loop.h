// What only a loop's own thread may run asserts so in debug builds, as asio's
// scheduler knows the thread that runs it; a release build checks nothing and
// evaluates nothing.
#pragma once

#include <asio/io_context.hpp>
#include <cassert>

namespace plvk {

#ifdef NDEBUG
#define PLVK_ON_LOOP(loop) ((void)0)
#else
#define PLVK_ON_LOOP(loop) assert((loop).get_executor().running_in_this_thread())
#endif

}  // namespace plvk
