// Active checks of the region backends, on one loop: each backend is probed
// on a connection of its own every check-interval, apart from the
// conversations, and the results go to the backend pool. No thread per
// check, and no conversation waits on one.
#pragma once

#include <asio/io_context.hpp>
#include <memory>

namespace plvk {

class RegionChecker {
public:
    // Used only on loop, which outlives it.
    explicit RegionChecker(asio::io_context& loop);
    RegionChecker(const RegionChecker&) = delete;
    RegionChecker& operator=(const RegionChecker&) = delete;
    ~RegionChecker();

    // Checks as the configuration in force says: at the start, and after
    // each reload.
    void Follow();
    // No check from here on; those under way are dropped.
    void Stop();

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace plvk
