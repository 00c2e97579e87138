/*
 * Counts what the host does and renders it, with gauges the caller gathers, as Prometheus text.
 * Most counts go to a block belonging to the counting thread, registered at that thread's first
 * count and kept after it ends, so counting takes no lock once the block exists. Address refusals,
 * bad PROXY headers and TLS handshakes in progress are single host-wide atomics instead.
 * ReadMetrics sums the blocks under the registry's mutex and makes the latency buckets cumulative;
 * PrometheusText then formats that snapshot family by family. Loads are relaxed and threads keep
 * counting meanwhile, so totals in one snapshot may be slightly out of step with each other.
 */
#include "plvk-host/output/metrics.h"

#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <mutex>

#include "plvk-host/output/access_log.h"

namespace plvk {

namespace {

// Loopback round trips take tens of microseconds; a second is already a stall.
// Whole nanoseconds, so that a reply is placed without a conversion.
constexpr std::array<int64_t, 16> BucketNanoseconds = {
    10'000,      25'000,      50'000,      100'000,      250'000,    500'000,
    1'000'000,   2'500'000,   5'000'000,   10'000'000,   25'000'000, 50'000'000,
    100'000'000, 250'000'000, 500'000'000, 1'000'000'000};
constexpr int BucketCount = static_cast<int>(BucketNanoseconds.size());

// The histogram's upper bounds in seconds, in the order of BucketNanoseconds, so index i means the
// same bucket when counting and when writing.
std::vector<double> BoundSeconds() {
    std::vector<double> bounds(BucketCount);
    for (int i = 0; i < BucketCount; ++i) {
        // Both operands are exact as doubles, so the quotient is the double nearest the decimal
        // bound and prints short: 10'000 ns becomes 1e-05 and is later written as 0.00001.
        bounds[i] = static_cast<double>(BucketNanoseconds[i]) / 1e9;
    }
    return bounds;
}

// Distinct connector results each thread counts by code; from the seventeenth on they share
// otherResults. The fixed size keeps a block free of allocation and of moves while a reader walks
// it.
constexpr int ResultSlots = 16;

using Counter = std::atomic<uint64_t>;

inline void Add(Counter& counter, uint64_t n) {
    AddRelaxed(counter, n);
}

// Relaxed is enough for a plain total, but it orders nothing: whatever must be seen together with
// a count needs its own acquire, as resultsUsed has.
inline uint64_t Read(const Counter& counter) {
    return counter.load(std::memory_order_relaxed);
}

// One thread's counts. The alignment gives each block cache lines of its own, so that threads
// counting at the same time don't pull a line back and forth between cores. A new field must also
// be added in AddBlock, or it never reaches a snapshot.
struct alignas(64) Block {
    Counter accepted{0};
    Counter refused{0};
    Counter closed[CloseCauseCount] = {};
    Counter tlsHandshakes{0};
    Counter tlsFailures[TlsFailureCount] = {};
    RequestCounts request;
    Counter latency[BucketCount + 1] = {};  // per bucket, not cumulative
    Counter latencyNanoseconds{0};
    // A slot's code is written once, before resultsUsed publishes it.
    int32_t resultCodes[ResultSlots] = {};
    // Index i counts the code in resultCodes[i]; otherwise than the code, it goes on changing
    // after the slot is published.
    Counter resultCounts[ResultSlots] = {};
    // Slots in use, 0 to ResultSlots. It only grows, and the owning thread alone stores it, so
    // that thread may read it relaxed while readers need acquire.
    std::atomic<int> resultsUsed{0};
    Counter otherResults{0};
};

// Every block ever registered. The mutex guards the vector, not the counts: a thread takes it
// once, for its first count, and ReadMetrics for each sum.
struct Registry {
    std::mutex mutex;
    std::vector<Block*> blocks;
};

// Never destroyed: a thread still counting at exit must find its block.
Registry& TheRegistry() {
    static Registry* registry = new Registry;
    return *registry;
}

// Initial-exec: the library is loaded with the program, and a TLS access is
// then one instruction instead of a call to __tls_get_addr.
__attribute__((tls_model("initial-exec"))) constinit thread_local Block* threadBlock = nullptr;

// The slow path of MyBlock, run once a thread. It stays out of line so that the lock and the
// allocation add nothing to the code of each count.
[[gnu::noinline, gnu::cold]] Block& RegisterBlock() {
    // Kept when the thread ends, so that its counts still add up.
    auto* block = new Block;
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    registry.blocks.push_back(block);
    threadBlock = block;
    return *block;
}

// The calling thread's block, made at its first use. Blocks are not freed, so the reference stays
// good, but it must stay with this thread: CountConnectorResult relies on a block having one
// writer.
inline Block& MyBlock() {
    Block* block = threadBlock;
    if (block == nullptr) [[unlikely]] {
        return RegisterBlock();
    }
    return *block;
}

// Index of the first bound not below latency; the bounds are inclusive, as the histogram's "le"
// label says. 10'000 ns gives 0, 10'001 ns gives 1, and two seconds pass every bound and give
// BucketCount, the +Inf bucket. A negative latency lands in bucket 0.
int BucketOf(std::chrono::nanoseconds latency) {
    int64_t ns = latency.count();
    int bucket = 0;
    while (bucket < BucketCount && ns > BucketNanoseconds[bucket]) ++bucket;
    return bucket;
}

// Adds one thread's counts to the running sum. sum.latencyBuckets must already hold BucketCount +
// 1 elements, since it is indexed here without a check.
void AddBlock(const Block& block, MetricsSnapshot& sum, uint64_t& latencyNanoseconds) {
    sum.accepted += Read(block.accepted);
    sum.refused += Read(block.refused);
    for (int i = 0; i < CloseCauseCount; ++i) sum.closed[i] += Read(block.closed[i]);
    sum.tlsHandshakes += Read(block.tlsHandshakes);
    for (int i = 0; i < TlsFailureCount; ++i) sum.tlsFailures[i] += Read(block.tlsFailures[i]);
    sum.requests += Read(block.request.requests);
    sum.replies += Read(block.request.replies);
    sum.bytesIn += Read(block.request.bytesIn);
    sum.bytesOut += Read(block.request.bytesOut);
    for (int i = 0; i <= BucketCount; ++i) sum.latencyBuckets[i] += Read(block.latency[i]);
    latencyNanoseconds += Read(block.latencyNanoseconds);
    // Pairs with the release store in CountConnectorResult: each slot below used has its code and
    // its first count visible. Slots past it may be half written and are left alone.
    int used = block.resultsUsed.load(std::memory_order_acquire);
    for (int i = 0; i < used; ++i) {
        // Threads fill their slots in the order they meet the codes, so the same code may sit at
        // different indexes; keying by code brings them together.
        sum.connectorResults[block.resultCodes[i]] += Read(block.resultCounts[i]);
    }
    sum.otherConnectorResults += Read(block.otherResults);
}

// The largest uint64_t has 20 digits, so the conversion always fits and its error code needs no
// look.
std::string IntegerText(uint64_t value) {
    char text[24];
    auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

}  // namespace

const std::vector<double> LatencyBuckets = BoundSeconds();

// These names become label values, which dashboards and alerts select by, so renaming one breaks
// their queries. PrometheusText casts 0 to CloseCauseCount - 1 to the enum, so a new cause needs a
// case here or it is reported as "failure", in a second sample with the same labels.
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
    return "failure";
}

const char* RegionFailureName(RegionFailure failure) {
    switch (failure) {
    case RegionFailure::Unavailable:
        return "unavailable";
    case RegionFailure::Timeout:
        return "timeout";
    case RegionFailure::BadReply:
        return "bad_reply";
    case RegionFailure::TooLarge:
        return "too_large";
    case RegionFailure::Closed:
        return "closed";
    case RegionFailure::HostResources:
        return "host_resources";
    }
    return "closed";
}

// Other leaves the switch and shares the last return with values that are no enumerator.
const char* TlsFailureName(TlsFailure failure) {
    switch (failure) {
    case TlsFailure::Timeout:
        return "timeout";
    case TlsFailure::Closed:
        return "closed";
    case TlsFailure::ClosedSilent:
        return "closed_silent";
    case TlsFailure::NotTls:
        return "not_tls";
    case TlsFailure::ProtocolVersion:
        return "protocol_version";
    case TlsFailure::NoClientCertificate:
        return "no_client_certificate";
    case TlsFailure::BadClientCertificate:
        return "bad_client_certificate";
    case TlsFailure::CertificateRefused:
        return "certificate_refused";
    case TlsFailure::Other:
        break;
    }
    return "other";
}

void CountTlsHandshake() {
    Add(MyBlock().tlsHandshakes, 1);
}

void CountTlsHandshakeFailure(TlsFailure failure) {
    // As unsigned, a negative value turns into a huge one, so the single comparison below catches
    // both ends and a stray value is counted as Other rather than written outside the array.
    auto index = static_cast<unsigned>(failure);
    if (index >= TlsFailureCount) index = static_cast<unsigned>(TlsFailure::Other);
    Add(MyBlock().tlsFailures[index], 1);
}

namespace {

// One count for the host, not one a thread: every accept on a TLS listener
// holds the sum against the limit.
std::atomic<int64_t> tlsHandshakesInProgress{0};

}  // namespace

// Returns the sum with this call's delta in it. With 9 under way, two accepts adding 1 at once get
// 10 and 11, so against a limit of 10 just one is within it; a separate load after the add could
// show both 11. Each add of 1 needs a matching -1 when its handshake ends or is refused, or the
// sum stays too high.
int64_t AddTlsHandshakesInProgress(int64_t delta) {
    return tlsHandshakesInProgress.fetch_add(delta, std::memory_order_relaxed) + delta;
}

int64_t TlsHandshakesInProgress() {
    return tlsHandshakesInProgress.load(std::memory_order_relaxed);
}

void CountAccepted() {
    Add(MyBlock().accepted, 1);
}

void CountRefused() {
    Add(MyBlock().refused, 1);
}

namespace {

// Shared by all threads, hence the fetch_add where they are counted, and read straight into the
// snapshot instead of through the blocks.
std::atomic<uint64_t> addressRefusals[AddressRefusalCount];
std::atomic<uint64_t> badProxyHeaders{0};

const char* AddressRefusalName(int why) {
    switch (static_cast<AddressRefusal>(why)) {
    case AddressRefusal::Deny:
        return "deny";
    case AddressRefusal::NotAllowed:
        return "not_allowed";
    case AddressRefusal::ProxyFrom:
        return "proxy_from";
    case AddressRefusal::MetricsAllow:
        return "metrics_allow";
    case AddressRefusal::SourceConversations:
        return "source_conversations";
    case AddressRefusal::SourceRate:
        return "source_rate";
    }
    return "deny";
}

}  // namespace

void CountAddressRefusal(AddressRefusal why) {
    auto index = static_cast<int>(why);
    // A value out of range is left uncounted here, unlike in CountClosed and
    // CountTlsHandshakeFailure, which have a catch-all cause to put it under.
    if (index < 0 || index >= AddressRefusalCount) return;
    addressRefusals[index].fetch_add(1, std::memory_order_relaxed);
}

void CountBadProxyHeader() {
    badProxyHeaders.fetch_add(1, std::memory_order_relaxed);
}

void CountClosed(CloseCause cause) {
    auto index = static_cast<unsigned>(cause);
    if (index >= CloseCauseCount) index = static_cast<unsigned>(CloseCause::Failure);
    Add(MyBlock().closed[index], 1);
}

// Lets a caller keep the reference and count through it without looking up the thread's block each
// time. It is the calling thread's own: another thread must ask for its own.
RequestCounts& ThreadRequestCounts() {
    return MyBlock().request;
}

void CountRequest(uint64_t bytes) {
    CountRequest(MyBlock().request, bytes);
}

void CountLatency(std::chrono::nanoseconds latency) {
    Block& block = MyBlock();
    // Adds to one bucket only; ReadMetrics makes the buckets cumulative, which keeps the cost here
    // at one add wherever the latency falls.
    Add(block.latency[BucketOf(latency)], 1);
    // A clock that went backwards counts as no time rather than wrapping the sum.
    Add(block.latencyNanoseconds, latency.count() > 0 ? static_cast<uint64_t>(latency.count()) : 0);
}

void CountReply(uint64_t bytes, std::chrono::nanoseconds latency) {
    CountReply(MyBlock().request, bytes);
    CountLatency(latency);
}

// For a reply that was not timed: it raises the reply total but not the histogram, whose count is
// therefore not the number of replies.
void CountReply(uint64_t bytes) {
    CountReply(MyBlock().request, bytes);
}

// Finds the code among this thread's slots, or takes the next free one. Nothing here singles out
// 0, which would use up a slot like any other code, so leaving it out is up to the caller.
void CountConnectorResult(int32_t result) {
    Block& block = MyBlock();
    int used = block.resultsUsed.load(std::memory_order_relaxed);
    for (int i = 0; i < used; ++i) {
        if (block.resultCodes[i] == result) {
            Add(block.resultCounts[i], 1);
            return;
        }
    }
    // All slots are taken by other codes. Slots are per thread, so a code may be counted by name
    // on one thread and under otherResults on another.
    if (used == ResultSlots) {
        Add(block.otherResults, 1);
        return;
    }
    // The order matters: code and first count are written while the slot is still beyond
    // resultsUsed, and the release store then shows both to readers. Stored earlier, the new
    // length could let AddBlock read a code not yet written and book the count under 0.
    block.resultCodes[used] = result;
    Add(block.resultCounts[used], 1);
    block.resultsUsed.store(used + 1, std::memory_order_release);
}

MetricsSnapshot ReadMetrics() {
    MetricsSnapshot snapshot;
    for (int i = 0; i < AddressRefusalCount; ++i)
        snapshot.addressRefused[i] = addressRefusals[i].load(std::memory_order_relaxed);
    snapshot.badProxyHeaders = badProxyHeaders.load(std::memory_order_relaxed);
    // One more than the bounds, for +Inf; it must come before the blocks are added, as AddBlock
    // indexes into it.
    snapshot.latencyBuckets.assign(BucketCount + 1, 0);
    // Summed as whole nanoseconds and converted once at the end, so that adding many blocks
    // gathers no rounding error.
    uint64_t latencyNanoseconds = 0;
    {
        Registry& registry = TheRegistry();
        // Keeps a thread's first count from growing the vector during the walk. Threads that have
        // their block go on counting without waiting.
        std::lock_guard lock(registry.mutex);
        for (const Block* block : registry.blocks) AddBlock(*block, snapshot, latencyNanoseconds);
    }
    // Turns separate counts into running totals: 3, 2, 1 becomes 3, 5, 6. It must run once, after
    // every block is in; done per block, earlier buckets would be added again.
    for (int i = 1; i <= BucketCount; ++i) {
        snapshot.latencyBuckets[i] += snapshot.latencyBuckets[i - 1];
    }
    snapshot.latencySumSeconds = static_cast<double>(latencyNanoseconds) / 1e9;
    snapshot.accessLogDropped = TheAccessLog().Dropped();
    return snapshot;
}

namespace {

// A sample value as the text format spells it. The special values come first because to_chars
// would write them as "nan" and "inf".
std::string MetricValueText(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    // Plain decimals where they stay short; the shortest text that reads back
    // as the same double either way.
    double magnitude = std::fabs(value);
    // 0.00001 and a time such as 1700000000 stay plain decimals, while 1e15 is written 1e+15. The
    // limits also keep the fixed form well within the 64 characters below.
    auto format = magnitude == 0 || (magnitude >= 1e-9 && magnitude < 1e15)
                      ? std::chars_format::fixed
                      : std::chars_format::scientific;
    char text[64];
    auto end = std::to_chars(text, text + sizeof text, value, format).ptr;
    return std::string(text, end);
}

// Builds the text format line by line. Family must come right before its samples, since the format
// wants all lines of one metric in a single group; nothing here checks that.
class TextWriter {
public:
    void Family(const char* name, const char* type, const char* help) {
        text_ += "# HELP ";
        text_ += name;
        text_ += ' ';
        text_ += help;
        text_ += "\n# TYPE ";
        text_ += name;
        text_ += ' ';
        text_ += type;
        text_ += '\n';
    }

    // labels is the finished list without braces, its values already escaped by Label and joined
    // with commas; when it is empty the braces are left out too.
    void Sample(const char* name, const std::string& labels, const std::string& value) {
        text_ += name;
        if (!labels.empty()) {
            text_ += '{';
            text_ += labels;
            text_ += '}';
        }
        text_ += ' ';
        text_ += value;
        text_ += '\n';
    }

    void Counter(const char* name, const char* help, uint64_t value) {
        Family(name, "counter", help);
        Sample(name, {}, IntegerText(value));
    }

    void Gauge(const char* name, const char* help, const std::string& value) {
        Family(name, "gauge", help);
        Sample(name, {}, value);
    }

    // Moves the text out, so it is the last call on a writer.
    std::string Take() {
        return std::move(text_);
    }

private:
    std::string text_;
};

// Gives name="value" with backslash, quote and newline escaped: a"b comes out as a\"b. A raw
// newline would end the sample's line early and spoil the text after it.
std::string Label(const char* name, const std::string& value) {
    // A backend's path may hold what the format escapes.
    std::string label = std::string(name) + "=\"";
    for (char c : value) {
        if (c == '\\' || c == '"') label += '\\';
        if (c == '\n') {
            label += "\\n";
            continue;
        }
        label += c;
    }
    return label + '"';
}

std::string BackendLabel(const RegionBackendMetrics& backend) {
    return Label("backend", backend.backend);
}

void WriteRegionCounters(TextWriter& out, const MetricsGauges& gauges) {
    out.Family("plvk_region_connections_total", "counter",
               "Connections opened to each region backend.");
    // Each family walks all backends by itself; one loop writing both families per backend would
    // mix their lines.
    for (const RegionBackendMetrics& backend : gauges.regionBackends)
        out.Sample("plvk_region_connections_total", BackendLabel(backend),
                   IntegerText(backend.connections));
    out.Family("plvk_region_failures_total", "counter",
               "Exchanges with each region backend that failed, by cause.");
    for (const RegionBackendMetrics& backend : gauges.regionBackends) {
        // Causes that have not occurred are written as 0, so that each series exists before its
        // first failure and a rate over it sees the step from 0 to 1.
        for (int i = 0; i < RegionFailureCount; ++i) {
            out.Sample("plvk_region_failures_total",
                       BackendLabel(backend) + "," +
                           Label("cause", RegionFailureName(static_cast<RegionFailure>(i))),
                       IntegerText(backend.failures[i]));
        }
    }
}

// Only while active checks are on; the families are left out otherwise.
void WriteCheckGauges(TextWriter& out, const MetricsGauges& gauges) {
    // Points into gauges.regionBackends, which outlives this call.
    std::vector<const RegionBackendMetrics*> checked;
    for (const RegionBackendMetrics& backend : gauges.regionBackends)
        if (backend.checked) checked.push_back(&backend);
    if (checked.empty()) return;
    // One family and how to get its value from a backend. The lambdas capture nothing, which is
    // what lets them convert to a plain function pointer.
    struct Gauge {
        const char* name;
        const char* help;
        std::string (*value)(const RegionBackendMetrics&);
    };
    const Gauge families[] = {
        {"plvk_region_backend_check_up",
         "1 while a region backend's active checks hold it up, 0 after fall failures in a row "
         "until rise passes in a row.",
         [](const RegionBackendMetrics& b) { return std::string(b.checkUp ? "1" : "0"); }},
        {"plvk_region_backend_check_last_ok",
         "1 when a region backend's last active check passed, 0 when it failed or none ran yet.",
         [](const RegionBackendMetrics& b) { return std::string(b.lastCheckPassed ? "1" : "0"); }},
        {"plvk_region_backend_check_last_timestamp_seconds",
         "When a region backend's last active check ended, in seconds since the epoch; 0 before "
         "the first.",
         [](const RegionBackendMetrics& b) { return MetricValueText(b.lastCheckTime); }},
        {"plvk_region_backend_check_passes",
         "Active checks of a region backend that passed in a row, up to its last.",
         [](const RegionBackendMetrics& b) { return std::to_string(b.checkPasses); }},
        {"plvk_region_backend_check_fails",
         "Active checks of a region backend that failed in a row, up to its last.",
         [](const RegionBackendMetrics& b) { return std::to_string(b.checkFails); }},
    };
    for (const Gauge& gauge : families) {
        out.Family(gauge.name, "gauge", gauge.help);
        for (const RegionBackendMetrics* backend : checked)
            out.Sample(gauge.name, BackendLabel(*backend), gauge.value(*backend));
    }
}

void WriteRegionGauges(TextWriter& out, const MetricsGauges& gauges) {
    out.Family("plvk_region_backend_conversations", "gauge",
               "Live conversations on each region backend.");
    for (const RegionBackendMetrics& backend : gauges.regionBackends)
        out.Sample("plvk_region_backend_conversations", BackendLabel(backend),
                   std::to_string(backend.conversations));
    out.Family("plvk_region_backend_up", "gauge",
               "1 for a region backend that takes conversations, 0 while its connect failures "
               "or its active checks hold it down.");
    for (const RegionBackendMetrics& backend : gauges.regionBackends)
        out.Sample("plvk_region_backend_up", BackendLabel(backend), backend.up ? "1" : "0");
    WriteCheckGauges(out, gauges);
    // Ends the function when no backend is given by name, so a gauge that does not depend on names
    // belongs above this line.
    if (gauges.regionNames.empty()) return;
    out.Family("plvk_region_resolve_failures_total", "counter",
               "Lookups of a region backend's name that failed or timed out; its last answer "
               "stays in use.");
    for (const RegionNameMetrics& name : gauges.regionNames)
        out.Sample("plvk_region_resolve_failures_total", Label("name", name.name),
                   IntegerText(name.resolveFailures));
    out.Family("plvk_region_name_backends", "gauge",
               "Backends in the last good answer for a region backend's name; 0 before any.");
    for (const RegionNameMetrics& name : gauges.regionNames)
        out.Sample("plvk_region_name_backends", Label("name", name.name),
                   std::to_string(name.backends));
}

// Expects the buckets already cumulative, as ReadMetrics leaves them; summing here as well would
// count requests twice.
void WriteHistogram(TextWriter& out, const MetricsSnapshot& counts) {
    out.Family("plvk_request_duration_seconds", "histogram",
               "Time from a request's arrival to its reply's last byte written, for one "
               "request in 16 on each conversation.");
    // A snapshot short of buckets repeats its last one: still cumulative.
    uint64_t total = 0;
    // Goes one past the last bound: with 16 bounds there are 17 bucket lines, the last being +Inf,
    // which the format requires.
    for (size_t i = 0; i <= LatencyBuckets.size(); ++i) {
        if (i < counts.latencyBuckets.size()) total = counts.latencyBuckets[i];
        std::string bound = i < LatencyBuckets.size() ? MetricValueText(LatencyBuckets[i]) : "+Inf";
        out.Sample("plvk_request_duration_seconds_bucket", Label("le", bound), IntegerText(total));
    }
    out.Sample("plvk_request_duration_seconds_sum", {}, MetricValueText(counts.latencySumSeconds));
    // total still holds the +Inf bucket, so the count equals it, as the format demands, even if
    // requests were timed while the snapshot was taken.
    out.Sample("plvk_request_duration_seconds_count", {}, IntegerText(total));
}

void WriteTlsCounts(TextWriter& out, const MetricsSnapshot& counts) {
    out.Counter("plvk_tls_handshakes_total", "Handshakes done on the TLS listeners.",
                counts.tlsHandshakes);
    out.Family("plvk_tls_handshake_failures_total", "counter",
               "Handshakes that failed on the TLS listeners, by reason.");
    for (int i = 0; i < TlsFailureCount; ++i) {
        out.Sample("plvk_tls_handshake_failures_total",
                   Label("reason", TlsFailureName(static_cast<TlsFailure>(i))),
                   IntegerText(counts.tlsFailures[i]));
    }
}

}  // namespace

// Formats what it is given and reads no live counter, so the same arguments give the same text.
std::string PrometheusText(const MetricsSnapshot& counts, const MetricsGauges& gauges) {
    TextWriter out;
    out.Counter("plvk_conversations_accepted_total", "Connections accepted.", counts.accepted);
    out.Counter("plvk_conversations_refused_total",
                "Connections refused at accept (limits, no memory).", counts.refused);
    out.Family("plvk_refused_total", "counter",
               "Connections refused for their address, by the list or the per-source limit "
               "that refused them.");
    for (int i = 0; i < AddressRefusalCount; ++i)
        out.Sample("plvk_refused_total", Label("reason", AddressRefusalName(i)),
                   IntegerText(counts.addressRefused[i]));
    out.Counter("plvk_proxy_header_failures_total",
                "Connections to PROXY listeners closed for their header (bad, too long, late, "
                "cut short).",
                counts.badProxyHeaders);
    out.Family("plvk_conversations_closed_total", "counter", "Conversations ended, by cause.");
    for (int i = 0; i < CloseCauseCount; ++i) {
        out.Sample("plvk_conversations_closed_total",
                   Label("cause", CloseCauseName(static_cast<CloseCause>(i))),
                   IntegerText(counts.closed[i]));
    }
    out.Counter("plvk_requests_total", "Requests handed to the connector.", counts.requests);
    out.Counter("plvk_replies_total", "Replies written whole.", counts.replies);
    out.Counter("plvk_received_bytes_total", "Bytes of requests, header and content.",
                counts.bytesIn);
    out.Counter("plvk_sent_bytes_total", "Bytes of replies written.", counts.bytesOut);
    out.Family("plvk_connector_results_total", "counter",
               "Results other than 0 from the connector's request event, by code.");
    for (const auto& [code, count] : counts.connectorResults) {
        out.Sample("plvk_connector_results_total", Label("code", std::to_string(code)),
                   IntegerText(count));
    }
    // Written only once some thread has run out of slots. The label cannot clash with a code,
    // since codes are written as numbers.
    if (counts.otherConnectorResults != 0) {
        out.Sample("plvk_connector_results_total", Label("code", "other"),
                   IntegerText(counts.otherConnectorResults));
    }
    out.Counter("plvk_access_log_dropped_total",
                "Access-log lines dropped: their destination could not take them in time.",
                counts.accessLogDropped);
    WriteRegionCounters(out, gauges);
    WriteTlsCounts(out, counts);
    WriteHistogram(out, counts);
    out.Gauge("plvk_ready", "1 while the host takes new conversations (GET /ready answers 200).",
              gauges.ready ? "1" : "0");
    out.Gauge("plvk_conversations_open", "Conversations open now.",
              std::to_string(gauges.openConversations));
    out.Gauge("plvk_tls_handshakes_in_progress",
              "Handshakes under way on the TLS listeners now, from the accept on.",
              std::to_string(gauges.tlsHandshakesInProgress));
    out.Gauge("plvk_region_conversations_open", "Conversations the region holds open now.",
              std::to_string(gauges.regionConversations));
    WriteRegionGauges(out, gauges);
    out.Family("plvk_relays_in_flight", "gauge",
               "Requests whose event waits on the region now, per worker loop.");
    // The label is the worker's position in the vector, so the caller must keep the workers in the
    // same order from one call to the next for a series to stay with its loop.
    for (size_t worker = 0; worker < gauges.relaysInFlight.size(); ++worker) {
        out.Sample("plvk_relays_in_flight", Label("worker", std::to_string(worker)),
                   std::to_string(gauges.relaysInFlight[worker]));
    }
    out.Gauge("plvk_live_blocks", "Blocks allocated through the host and not yet freed.",
              std::to_string(gauges.liveBlocks));
    out.Gauge("plvk_config_last_load_timestamp_seconds",
              "When the configuration was last loaded, in seconds since the epoch.",
              MetricValueText(gauges.lastLoadTime));
    return out.Take();
}

// Counters are read at the time of the call; the gauges are as old as the caller's gathering of
// them.
std::string MetricsText(const MetricsGauges& gauges) {
    return PrometheusText(ReadMetrics(), gauges);
}

}  // namespace plvk
