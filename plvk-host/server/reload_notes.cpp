/*
 * Compares the settings before and after a reload and words one host-log line for each group that
 * differs. It changes nothing itself: the server calls it while the old configuration is still
 * installed, then writes the lines in the order returned.
 */
#include "plvk-host/server/reload_notes.h"

#include <optional>
#include <string_view>

#include "plvk-host/base/endpoint.h"
#include "plvk-host/config/config.h"

namespace plvk {

namespace {

constexpr std::string_view DefaultListen = "127.0.0.1:0";

}  // namespace

std::vector<asio::ip::tcp::endpoint> ListenEndpointsOf(const HostSettings& settings) {
    std::vector<asio::ip::tcp::endpoint> endpoints;
    for (const std::string& text : settings.listen) {
        // A text that does not parse is left out without a word; the default steps in only when
        // none is left, so the result is never empty.
        if (std::optional<asio::ip::tcp::endpoint> endpoint = EndpointOf(text))
            endpoints.push_back(*endpoint);
    }
    if (endpoints.empty()) endpoints.push_back(*EndpointOf(DefaultListen));
    return endpoints;
}

std::vector<std::string> ReloadNotes(const ReloadFacts& facts, const HostSettings& before,
                                     const HostSettings& after) {
    const std::string file = "plvk-host: " + facts.configFile + ": ";
    std::vector<std::string> notes;
    // Held against the listeners in force, not against before: started on port 8080, a file that
    // says 9090 is noted at every reload, and going back to 8080 is silent. Order counts, as the
    // lists are compared element by element.
    if (!facts.listenFromCommandLine && ListenEndpointsOf(after) != facts.listen)
        notes.push_back(file +
                        "[Host] listen changed; the listeners stay as they are until a restart");
    // From here on before is the configuration of the last successful reload, so a change is noted
    // once and not repeated by later reloads.
    if (before.proxyListen != after.proxyListen)
        notes.push_back(file +
                        "[Host] proxy-listen changed; the PROXY listeners stay as they are until "
                        "a restart");
    if (before.controlSocket != after.controlSocket || before.controlMode != after.controlMode ||
        before.metricsListen != after.metricsListen)
        notes.push_back(file +
                        "[Control] changed; the control socket and the metrics listener "
                        "stay as they are until a restart");
    if (before.tls.listen != after.tls.listen)
        notes.push_back(file +
                        "[TLS] listen changed; the TLS listeners stay as they are until a restart");
    if (before.sourceTableSize != after.sourceTableSize)
        notes.push_back(file +
                        "[Host] source-table-size changed; the table of sources keeps its size "
                        "until a restart");
    if (before.tls.proxyListen != after.tls.proxyListen)
        notes.push_back(file +
                        "[TLS] proxy-listen changed; the PROXY TLS listeners stay as they are "
                        "until a restart");
    // Unlike the others, this change takes effect without a restart, so the line names the new
    // value.
    if (RegionBackendText(before) != RegionBackendText(after))
        notes.push_back("plvk-host: region now " + RegionBackendText(after) +
                        " for conversations that begin from here on");
    return notes;
}

}  // namespace plvk
