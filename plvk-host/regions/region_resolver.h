// The names of [Region] backend, resolved on one loop with c-ares: no thread
// per lookup, no lookup on a conversation's way. Each answer goes to the
// backend pool, is kept for its TTL (within the configured bounds) and is
// asked for again in the background; a lookup that fails keeps the last good
// answer.
#pragma once

#include <asio/io_context.hpp>
#include <memory>

namespace plvk {

class RegionResolver {
public:
    // Used only on loop, which outlives it.
    explicit RegionResolver(asio::io_context& loop);
    RegionResolver(const RegionResolver&) = delete;
    RegionResolver& operator=(const RegionResolver&) = delete;
    ~RegionResolver();

    // Resolves the names of the configuration in force: at the start, and
    // after each reload (a name kept is asked for again at once).
    void Follow();
    // No lookup from here on.
    void Stop();

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace plvk
