// What show sources and the rates of show info give.
#include <string>

#include "plvk-host/config/config.h"
#include "plvk-host/output/metrics.h"
#include "plvk-host/server/server.h"

namespace plvk {

// Each run arms the timer for the next, so one call keeps the sampling going; a wait that ends
// with an error breaks the chain.
void Server::SampleRates() {
    MetricsSnapshot counts = ReadMetrics();
    rates_.Sample(RateHistory::Clock::now(), {counts.requests, counts.accepted});
    rateTimer_.expires_after(RateHistory::SampleEvery);
    rateTimer_.async_wait([this](const asio::error_code& error) {
        if (!error) SampleRates();
    });
}

// Passes counts read at the call, in the same order as SampleRates: requests, then accepted.
RecentRates Server::Rates() {
    MetricsSnapshot counts = ReadMetrics();
    return rates_.Rates(RateHistory::Clock::now(), {counts.requests, counts.accepted});
}

// Each figure comes from a call of its own, so together they need not show one instant.
SourcesFigures Server::Sources(size_t most) {
    SourcesFigures figures;
    figures.tracked = sources_.Tracked();
    figures.capacity = sources_.Capacity();
    figures.uncounted = sources_.Uncounted();
    figures.busiest = sources_.Busiest(most, SourceTable::Clock::now());
    return figures;
}

}  // namespace plvk
