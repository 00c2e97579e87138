// The per-source limits at accept, and the rates show info gives.
#include <string>

#include "plvk-host/base/endpoint.h"
#include "plvk-host/config/config.h"
#include "plvk-host/output/metrics.h"
#include "plvk-host/runtime/server.h"

namespace {

// Turns a client's address into a source key, puts it to the shared table sources_ and acts on the
// verdict: a hold for an admitted connection, a paced log line for one let in uncounted, a metric
// and a paced log line for a refusal. The limits come from the configuration current at that
// moment. Separately, a timer feeds the running request and accept totals into rates_, which Rates
// then asks with fresh totals.
std::string LimitText(SourceVerdict verdict, const SourceLimits& limits) {
    if (verdict == SourceVerdict::TooMany)
        return "at [Host] max-conversations-per-source (" + std::to_string(limits.conversations) +
               ")";
    // Every verdict but TooMany ends up here, so pass only refusals. With perSecond 5 and burst 20
    // the text ends in "(5, burst 20)".
    return "over [Host] new-conversations-per-second-per-source (" +
           std::to_string(limits.perSecond) + ", burst " + std::to_string(limits.burst) + ")";
}

}  // namespace

// Counted from here to the conversation's end, a handshake or a PROXY
// header's wait included; a refusal closes the connection at once.
bool Server::SourceRefused(const asio::ip::tcp::endpoint& client, const std::string& label,
                           std::shared_ptr<SourceHold>& hold) {
    std::shared_ptr<const HostConfig> config = CurrentConfig();
    SourceKey key = SourceKeyOf(client.address(), config->settings.sourcePrefixIpv6);
    SourceLimits limits = SourceLimitsOf(config->settings);
    SourceVerdict verdict = sources_.Admit(key, limits, SourceTable::Clock::now());
    if (verdict == SourceVerdict::Admitted) {
        // Admit has already counted this connection; if the hold cannot be allocated, the count is
        // given back here before the exception goes on.
        try {
            hold = std::make_shared<SourceHold>(sources_, key);
        } catch (const std::bad_alloc&) {
            sources_.Release(key);
            throw;
        }
        return false;
    }
    // A full table lets the client in. hold is left as the caller passed it, and the fixed log key
    // paces all such connections together.
    if (verdict == SourceVerdict::Uncounted) {
        refusals_.Note("the source table",
                       "plvk-host: every one of the " + std::to_string(sources_.Capacity()) +
                           " sources in the table has a live conversation ([Host] "
                           "source-table-size); connection from " +
                           EndpointText(client) + " to " + label +
                           " admitted without the per-source limits");
        return false;
    }
    // Admitted and Uncounted have returned by now, so whatever is not TooMany counts as a rate
    // refusal.
    CountAddressRefusal(verdict == SourceVerdict::TooMany ? AddressRefusal::SourceConversations
                                                          : AddressRefusal::SourceRate);
    std::string source = SourceKeyText(key);
    // Paced by source key, not by client address, so clients sharing a key share the pacing; the
    // metric above still counts each refusal.
    refusals_.Note("source " + source, "plvk-host: connection from " + EndpointText(client) +
                                           " to " + label + " refused: source " + source + " " +
                                           LimitText(verdict, limits));
    return true;
}

void Server::SampleRates() {
    MetricsSnapshot counts = ReadMetrics();
    rates_.Sample(RateHistory::Clock::now(), {counts.requests, counts.accepted});
    // Set again after each sample, so the chain keeps itself going; a cancelled wait arrives with
    // an error and ends it.
    rateTimer_.expires_after(RateHistory::SampleEvery);
    rateTimer_.async_wait([this](const asio::error_code& error) {
        if (!error) SampleRates();
    });
}

RecentRates Server::Rates() {
    MetricsSnapshot counts = ReadMetrics();
    return rates_.Rates(RateHistory::Clock::now(), {counts.requests, counts.accepted});
}

// Gathered in separate calls rather than one snapshot, so the figures may disagree slightly if the
// table changes in between.
SourcesFigures Server::Sources(size_t most) {
    SourcesFigures figures;
    figures.tracked = sources_.Tracked();
    figures.capacity = sources_.Capacity();
    figures.uncounted = sources_.Uncounted();
    figures.busiest = sources_.Busiest(most, SourceTable::Clock::now());
    return figures;
}
