// Counters of the whole host. Each thread counts into a block of its own and
// the blocks are summed only when someone reads them, so the request path
// takes no lock and writes no cache line another thread writes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace plvk {

// Why a conversation ended, as the metrics count it.
enum class CloseCause {
    Client,       // the client closed or reset the connection
    Timeout,      // receive, header or send timeout
    ForeignData,  // the connector found no WPX request
    Region,       // the region asked for the close (a reply with close, ZqSignalContext)
    Shutdown,     // closed behind a reply after a shutdown request
    BadRequest,   // framing refused the message
    Stop,         // the host stopped
    Failure,      // anything else: a receive or send error, no memory, a connector failure
};
inline constexpr int CloseCauseCount = 8;

const char* CloseCauseName(CloseCause cause);  // "client", "timeout", ...

// Why an exchange with a region backend failed, as the metrics count it.
enum class RegionFailure {
    Unavailable,  // the connect was refused, timed out or had no address
    Timeout,      // no whole reply within the reply timeout
    BadReply,     // the reply broke the framing rules
    TooLarge,     // the reply's header or content was over its limit
    Closed,       // the region closed the connection before its reply was whole
    // The host itself had no descriptor, buffer or memory for the connect:
    // not the backend's failure, and not counted against it.
    HostResources,
};
inline constexpr int RegionFailureCount = 6;

const char* RegionFailureName(RegionFailure failure);  // "unavailable", ...

// Why a handshake on a TLS listener failed, as the metrics count it.
enum class TlsFailure {
    Timeout,               // not done within header-timeout
    Closed,                // the client closed or reset the connection during it
    ClosedSilent,          // it closed before sending a byte: a port probe, a TCP check
    NotTls,                // plain text (a WPX request, say) on a TLS listener
    ProtocolVersion,       // the client offers no version the host accepts
    NoClientCertificate,   // [TLS] client-ca is set and the client sent none
    BadClientCertificate,  // the client's certificate did not verify against client-ca
    CertificateRefused,    // the client refused the host's certificate (an alert)
    Other,
};
inline constexpr int TlsFailureCount = 9;

const char* TlsFailureName(TlsFailure failure);  // "timeout", "not_tls", ...

void CountTlsHandshake();
void CountTlsHandshakeFailure(TlsFailure failure);
// Handshakes under way on the TLS listeners, from the accept to their end:
// one count for the whole host, which [TLS] max-handshakes bounds. Any
// thread; AddTlsHandshakesInProgress returns the count after the change.
int64_t AddTlsHandshakesInProgress(int64_t delta);
int64_t TlsHandshakesInProgress();

void CountAccepted();
void CountRefused();
void CountClosed(CloseCause cause);
// What every request adds to its thread's counts. A conversation never leaves
// its loop's thread, so it keeps that thread's counts and adds to them in
// line: a few instructions a request, no call.
struct RequestCounts {
    std::atomic<uint64_t> requests{0};
    std::atomic<uint64_t> replies{0};
    std::atomic<uint64_t> bytesIn{0};
    std::atomic<uint64_t> bytesOut{0};
};

// The calling thread's; the same object for the thread's whole life.
RequestCounts& ThreadRequestCounts();

// Each counter has one writer, so a relaxed load and store is enough and
// needs no locked instruction; readers sum with relaxed loads.
inline void AddRelaxed(std::atomic<uint64_t>& counter, uint64_t n) {
    counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

// A complete request handed to the connector, header and content.
inline void CountRequest(RequestCounts& counts, uint64_t bytes) {
    AddRelaxed(counts.requests, 1);
    AddRelaxed(counts.bytesIn, bytes);
}
inline void CountReply(RequestCounts& counts, uint64_t bytes) {
    AddRelaxed(counts.replies, 1);
    AddRelaxed(counts.bytesOut, bytes);
}
// A reply's latency, for the requests that are timed.
void CountLatency(std::chrono::nanoseconds latency);

// The same on the calling thread's counts.
void CountRequest(uint64_t bytes);
// A reply written whole; latency from the request's event 0 to its last byte
// handed to the socket.
void CountReply(uint64_t bytes, std::chrono::nanoseconds latency);
// The same for a reply whose latency was not measured.
void CountReply(uint64_t bytes);

// The host times one request in this many on each conversation: two clock
// reads on every request would cost more than all the counting together.
inline constexpr uint32_t LatencySampleEvery = 16;
// A result other than 0 from the connector's event 0.
void CountConnectorResult(int32_t result);

// Upper bounds, in seconds, of the latency histogram's buckets (+Inf after).
extern const std::vector<double> LatencyBuckets;

// Why a connection was refused for its address: [Host] deny, [Host] allow,
// [Host] proxy-from, [Control] metrics-allow, and the per-source limits
// max-conversations-per-source and new-conversations-per-second-per-source.
enum class AddressRefusal {
    Deny,
    NotAllowed,
    ProxyFrom,
    MetricsAllow,
    SourceConversations,
    SourceRate,
};
inline constexpr int AddressRefusalCount = 6;
// Rare, and from any thread.
void CountAddressRefusal(AddressRefusal why);
// A PROXY header that was bad, too long, late or cut short; from any thread.
void CountBadProxyHeader();

struct MetricsSnapshot {
    uint64_t accepted = 0;
    uint64_t refused = 0;
    uint64_t addressRefused[AddressRefusalCount] = {};
    uint64_t badProxyHeaders = 0;
    uint64_t closed[CloseCauseCount] = {};
    uint64_t tlsHandshakes = 0;
    uint64_t tlsFailures[TlsFailureCount] = {};
    uint64_t requests = 0;
    uint64_t replies = 0;
    uint64_t bytesIn = 0;
    uint64_t bytesOut = 0;
    std::map<int32_t, uint64_t> connectorResults;
    // Codes past the distinct ones a thread keeps apart; shown as code="other".
    uint64_t otherConnectorResults = 0;
    std::vector<uint64_t> latencyBuckets;  // cumulative counts, one per bound, then +Inf
    double latencySumSeconds = 0;
    uint64_t accessLogDropped = 0;
};

// The sum of every thread's counts now.
MetricsSnapshot ReadMetrics();

// One region backend as the metrics show it; its counters are the region
// server's own.
struct RegionBackendMetrics {
    std::string backend;  // as configured
    bool up = true;       // not marked down by its connect failures
    int64_t conversations = 0;
    uint64_t connections = 0;
    uint64_t failures[RegionFailureCount] = {};
    // Active checks, when they are on.
    bool checked = false;
    bool checkUp = true;
    bool lastCheckPassed = false;
    double lastCheckTime = 0;  // seconds since the epoch; 0 before the first
    unsigned checkPasses = 0;  // in a row
    unsigned checkFails = 0;
};

// A [Region] backend named by name, as the resolver has left it.
struct RegionNameMetrics {
    std::string name;  // as configured
    uint64_t resolveFailures = 0;
    size_t backends = 0;  // in its last good answer; 0 before any
};

struct MetricsGauges {
    int64_t openConversations = 0;
    int64_t tlsHandshakesInProgress = 0;
    int64_t regionConversations = 0;
    // Per worker: requests whose event waits on a region now.
    std::vector<size_t> relaysInFlight;
    int64_t liveBlocks = 0;
    double lastLoadTime = 0;  // seconds since the epoch
    bool ready = true;        // as GET /ready answers: 200 or 503
    // In the order configured; none for the echo region.
    std::vector<RegionBackendMetrics> regionBackends;
    // None when no backend is named by name: the families are left out.
    std::vector<RegionNameMetrics> regionNames;
};

// Prometheus' text exposition format, version 0.0.4.
std::string PrometheusText(const MetricsSnapshot& counts, const MetricsGauges& gauges);

// Every thread's counts summed now, with gauges, those layers above fill in:
// what show metrics and GET /metrics give.
std::string MetricsText(const MetricsGauges& gauges);

}  // namespace plvk
