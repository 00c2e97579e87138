/*
 * Decides whether a connection may go on, answering true for a refusal, which has by then been
 * counted and given to the log pacer. A client passes the deny and allow lists first and then the
 * per-source table, where an admitted one takes a place that its hold gives back. The proxy in
 * front of a client is judged apart, by its own list alone. Each call takes the current
 * configuration anew.
 */
#include "plvk-host/intake/address_filter.h"

#include "plvk-host/base/address_block.h"
#include "plvk-host/base/endpoint.h"
#include "plvk-host/config/config.h"
#include "plvk-host/output/metrics.h"

namespace plvk {

namespace {

// Takes every verdict but TooMany for the rate limit, so it is called for the two refusals alone.
// With perSecond 5 and burst 10 the text ends in "(5, burst 10)".
std::string LimitText(SourceVerdict verdict, const SourceLimits& limits) {
    if (verdict == SourceVerdict::TooMany)
        return "at [Host] max-conversations-per-source (" + std::to_string(limits.conversations) +
               ")";
    return "over [Host] new-conversations-per-second-per-source (" +
           std::to_string(limits.perSecond) + ", burst " + std::to_string(limits.burst) + ")";
}

}  // namespace

bool AddressFilter::Refused(const asio::ip::tcp::endpoint& client, const std::string& label,
                            std::shared_ptr<SourceHold>& hold) {
    // settings refers into the configuration, so config must stay in scope for as long as settings
    // is used.
    std::shared_ptr<const HostConfig> config = CurrentConfig();
    const HostSettings& settings = config->settings;
    std::optional<AddressRefusal> why;
    // Deny is asked first, so an address in both lists is refused. An empty allow list lets every
    // address on to the per-source limits.
    if (AnyBlockHolds(settings.deny, client.address())) {
        why = AddressRefusal::Deny;
    } else if (!settings.allow.empty() && !AnyBlockHolds(settings.allow, client.address())) {
        why = AddressRefusal::NotAllowed;
    }
    // Only a client the lists let through reaches the source table, so a denied one takes no place
    // in it.
    if (!why) return SourceRefused(client, label, hold);
    CountAddressRefusal(*why);
    // Keyed by address without the port: a client that reconnects from new ports still shares one
    // pace.
    refusals_.Note(client.address().to_string(),
                   "plvk-host: connection from " + EndpointText(client) + " to " + label +
                       " refused: " +
                       (*why == AddressRefusal::Deny ? "in [Host] deny" : "not in [Host] allow"));
    return true;
}

bool AddressFilter::ProxyRefused(const std::optional<asio::ip::tcp::endpoint>& peer,
                                 const std::string& peerText, const std::string& label) {
    std::shared_ptr<const HostConfig> config = CurrentConfig();
    // A peer without an address is refused, and an empty proxy-from gets no exception such as an
    // empty allow has.
    if (peer && AnyBlockHolds(config->settings.proxyFrom, peer->address())) return false;
    CountAddressRefusal(AddressRefusal::ProxyFrom);
    refusals_.Note(peer ? peer->address().to_string() : peerText,
                   "plvk-host: connection from " + peerText + " to " + label +
                       " refused: not in [Host] proxy-from");
    return true;
}

// Counted from here to the conversation's end, a handshake or a PROXY
// header's wait included; a refusal closes the connection at once.
bool AddressFilter::SourceRefused(const asio::ip::tcp::endpoint& client, const std::string& label,
                                  std::shared_ptr<SourceHold>& hold) {
    std::shared_ptr<const HostConfig> config = CurrentConfig();
    SourceKey key = SourceKeyOf(client.address(), config->settings.sourcePrefixIpv6);
    SourceLimits limits = SourceLimitsOf(config->settings);
    SourceVerdict verdict = sources_.Admit(key, limits, SourceTable::Clock::now());
    if (verdict == SourceVerdict::Admitted) {
        // Admit has already taken the place, and without a hold nothing would give it back: it is
        // released here before the exception goes on.
        try {
            hold = std::make_shared<SourceHold>(sources_, key);
        } catch (const std::bad_alloc&) {
            sources_.Release(key);
            throw;
        }
        return false;
    }
    if (verdict == SourceVerdict::Uncounted) {
        // A full table lets the client in with hold left as it was, as there is no place to give
        // back. The fixed key makes all such clients share one pace in the log.
        refusals_.Note("the source table",
                       "plvk-host: every one of the " + std::to_string(sources_.Capacity()) +
                           " sources in the table has a live conversation ([Host] "
                           "source-table-size); connection from " +
                           EndpointText(client) + " to " + label +
                           " admitted without the per-source limits");
        return false;
    }
    // Two verdicts are left here, split as LimitText splits them, so the metric and the log line
    // name the same limit.
    CountAddressRefusal(verdict == SourceVerdict::TooMany ? AddressRefusal::SourceConversations
                                                          : AddressRefusal::SourceRate);
    std::string source = SourceKeyText(key);
    refusals_.Note("source " + source, "plvk-host: connection from " + EndpointText(client) +
                                           " to " + label + " refused: source " + source + " " +
                                           LimitText(verdict, limits));
    return true;
}

}  // namespace plvk
