// The time as a worker's loop last read it. A conversation's deadlines are
// whole seconds, so they are set from this instead of a clock read at every
// request. Each loop has its own, reached through the loop (LoopClockOf), and
// refreshes it every LoopClockTick; only that loop's thread reads or writes it.
#pragma once

#include <asio/execution_context.hpp>
#include <chrono>

namespace plvk {

inline constexpr std::chrono::milliseconds LoopClockTick{50};

class LoopClock final : public asio::execution_context::service {
public:
    using Clock = std::chrono::steady_clock;
    // What asio::use_service knows the service by.
    static asio::execution_context::id id;  // NOLINT(readability-identifier-naming)

    explicit LoopClock(asio::execution_context& loop) : asio::execution_context::service(loop) {}

    // Behind the true time by a tick at most while the loop refreshes it.
    Clock::time_point Now() const {
        return now_;
    }
    void Refresh() {
        now_ = Clock::now();
    }

private:
    void shutdown() override {}

    // Read before the loop first runs, so that it starts from the true time.
    Clock::time_point now_ = Clock::now();
};

// The clock of loop; made at its first use.
inline LoopClock& LoopClockOf(asio::execution_context& loop) {
    return asio::use_service<LoopClock>(loop);
}

}  // namespace plvk
