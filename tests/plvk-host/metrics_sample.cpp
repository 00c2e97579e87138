// Counts a known mix from two threads, adds two region backends, and prints
// the text a scrape would get, for metrics_text_check.py to parse.
#include <chrono>
#include <cstdio>
#include <thread>

#include "plvk-host/output/metrics.h"

using namespace plvk;

int main() {
    using std::chrono::microseconds;
    auto count = [] {
        CountAccepted();
        CountRequest(100);
        CountReply(60, microseconds(40));
        CountRequest(100);
        CountReply(60, microseconds(300));
        CountConnectorResult(12);
        CountClosed(CloseCause::Client);
        CountTlsHandshake();
        CountTlsHandshakeFailure(TlsFailure::NotTls);
    };
    std::thread(count).join();
    count();
    for (int code = 100; code < 120; ++code) CountConnectorResult(code);
    CountRefused();
    CountReply(0, std::chrono::seconds(2));
    CountTlsHandshake();
    CountTlsHandshakeFailure(TlsFailure::BadClientCertificate);

    MetricsGauges gauges;
    gauges.openConversations = 2;
    gauges.tlsHandshakesInProgress = 4;
    gauges.regionConversations = 1;
    gauges.relaysInFlight = {2, 0, 1};
    gauges.liveBlocks = 5;
    gauges.lastLoadTime = 1735000000.5;
    RegionBackendMetrics tcp{"tcp:127.0.0.1:9471", true, 3, 2};
    tcp.failures[static_cast<int>(RegionFailure::TooLarge)] = 2;
    tcp.checked = true;
    tcp.lastCheckPassed = true;
    tcp.lastCheckTime = 1735000001.25;
    tcp.checkPasses = 4;
    // What the format escapes, in a path a backend may name.
    RegionBackendMetrics odd{"unix:/run/a\\b\"c.sock", false, 0, 0};
    odd.checked = true;
    odd.checkUp = false;
    odd.checkFails = 3;
    gauges.regionBackends = {tcp, odd};
    std::fputs(PrometheusText(ReadMetrics(), gauges).c_str(), stdout);
    return 0;
}
