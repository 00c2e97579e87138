#include "plvk-host/intake/address_filter.h"

#include "plvk-host/base/address_block.h"
#include "plvk-host/base/endpoint.h"
#include "plvk-host/config/config.h"
#include "plvk-host/output/metrics.h"

bool AddressFilter::Refused(const asio::ip::tcp::endpoint& client, const std::string& label) {
    std::shared_ptr<const HostConfig> config = CurrentConfig();
    const HostSettings& settings = config->settings;
    std::optional<AddressRefusal> why;
    if (AnyBlockHolds(settings.deny, client.address())) {
        why = AddressRefusal::Deny;
    } else if (!settings.allow.empty() && !AnyBlockHolds(settings.allow, client.address())) {
        why = AddressRefusal::NotAllowed;
    }
    if (!why) return false;
    CountAddressRefusal(*why);
    refusals_.Note(client.address().to_string(),
                   "plvk-host: connection from " + EndpointText(client) + " to " + label +
                       " refused: " +
                       (*why == AddressRefusal::Deny ? "in [Host] deny" : "not in [Host] allow"));
    return true;
}

bool AddressFilter::ProxyRefused(const std::optional<asio::ip::tcp::endpoint>& peer,
                                 const std::string& peerText, const std::string& label) {
    std::shared_ptr<const HostConfig> config = CurrentConfig();
    if (peer && AnyBlockHolds(config->settings.proxyFrom, peer->address())) return false;
    CountAddressRefusal(AddressRefusal::ProxyFrom);
    refusals_.Note(peer ? peer->address().to_string() : peerText,
                   "plvk-host: connection from " + peerText + " to " + label +
                       " refused: not in [Host] proxy-from");
    return true;
}
