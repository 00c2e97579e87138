// The names of [Region] backend, resolved on one loop with c-ares: no thread
// per lookup, no lookup on a conversation's way. Each answer goes to the
// backend pool, is kept for its TTL (within the configured bounds) and is
// asked for again in the background; a lookup that fails keeps the last good
// answer. Follow resolves the names of the configuration in force (a name
// kept is asked for again at once); after Stop no lookup is made.
#pragma once

#include <asio/io_context.hpp>

#include "plvk-host/config/config_follower.h"

namespace plvk {

class RegionResolver : public ConfigFollower {
public:
    // Used only on loop, which outlives it.
    explicit RegionResolver(asio::io_context& loop);
};

}  // namespace plvk
