// Whether the host takes new conversations, as GET /ready tells a load
// balancer. Set on the control loop, read from wherever it is asked.
#pragma once

#include <atomic>
#include <cstdint>

namespace plvk {

enum class Readiness : uint8_t {
    Ready,
    // Told to drain: still serving everything, new connections included.
    Draining,
    // A stop signal came: draining first, then the graceful stop.
    Stopping,
};

using ReadinessFlag = std::atomic<Readiness>;

// "ready", "draining", "stopping".
constexpr const char* ReadinessName(Readiness readiness) {
    switch (readiness) {
    case Readiness::Ready:
        return "ready";
    case Readiness::Draining:
        return "draining";
    case Readiness::Stopping:
        return "stopping";
    }
    return "stopping";
}

}  // namespace plvk
