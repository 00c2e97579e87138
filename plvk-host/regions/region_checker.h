// Active checks of the region backends, on one loop: each backend is probed
// on a connection of its own every check-interval, apart from the
// conversations, and the results go to the backend pool. No thread per
// check, and no conversation waits on one. Follow checks as the
// configuration in force says; after Stop no check is made, and those under
// way are dropped.
#pragma once

#include <asio/io_context.hpp>

#include "plvk-host/config/config_follower.h"

namespace plvk {

class RegionChecker : public ConfigFollower {
public:
    // Used only on loop, which outlives it.
    explicit RegionChecker(asio::io_context& loop);
};

}  // namespace plvk
