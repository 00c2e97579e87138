/*
 * Supplies the names of close causes and a snapshot whose latency counts are all zero. The
 * counting calls keep nothing, so no state is shared between threads.
 */
#include "devhost/metrics.h"

// Not yet counted: every call is a no-op until the counters land.
const std::vector<double> LatencyBuckets = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                            0.01,   0.025,   0.05,   0.1,   0.25,   1};

const char* CloseCauseName(CloseCause cause) {
    switch (cause) {
    case CloseCause::Client:
        return "client";
    case CloseCause::Timeout:
        return "timeout";
    case CloseCause::ForeignData:
        return "foreign_data";
    case CloseCause::Region:
        return "region";
    case CloseCause::Shutdown:
        return "shutdown";
    case CloseCause::BadRequest:
        return "bad_request";
    case CloseCause::Stop:
        return "stop";
    case CloseCause::Failure:
        return "failure";
    }
    // Reached by a value that matches no case above, so the result is never null.
    return "failure";
}

void CountAccepted() {}
void CountRefused() {}
void CountClosed(CloseCause) {}
void CountRequest(uint64_t) {}
void CountReply(uint64_t, std::chrono::nanoseconds) {}
void CountConnectorResult(int32_t) {}

MetricsSnapshot ReadMetrics() {
    MetricsSnapshot snapshot;
    // One count for each bound and one beyond the last: 12 bounds give 13 counts.
    snapshot.latencyBuckets.assign(LatencyBuckets.size() + 1, 0);
    return snapshot;
}

std::string PrometheusText(const MetricsSnapshot&, const MetricsGauges&) {
    return {};
}
