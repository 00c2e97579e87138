/*
 * Checks the process-wide counters and the text a scrape gets from them. The counting tests take a
 * Delta first, count, join any threads they started and then compare what Delta::Now returns with
 * exact numbers. The text tests fill MetricsGauges by hand, pass them with a snapshot to
 * PrometheusText and look at the result through Lines. Since the counters are shared by the whole
 * process, a counting test without a baseline would depend on which tests ran before it.
 */
#include "plvk-host/output/metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace plvk;

namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;

// Counts are process-wide and other tests count too: compare what changed.
struct Delta {
    // Read when the Delta is constructed, so a test has to create its Delta before the first count
    // it wants to see.
    MetricsSnapshot before = ReadMetrics();

    // Reads the counters again and subtracts the baseline field by field. Fields without a line
    // here, such as tlsHandshakes, badProxyHeaders or accessLogDropped, come back as process
    // totals, so a test that wants the change in one of them needs its subtraction added here.
    MetricsSnapshot Now() const {
        MetricsSnapshot now = ReadMetrics();
        now.accepted -= before.accepted;
        now.refused -= before.refused;
        for (int i = 0; i < CloseCauseCount; ++i) now.closed[i] -= before.closed[i];
        now.requests -= before.requests;
        now.replies -= before.replies;
        now.bytesIn -= before.bytesIn;
        now.bytesOut -= before.bytesOut;
        // The buckets are cumulative, and the difference of two cumulative counts is cumulative
        // too, so subtracting index by index keeps their meaning.
        for (size_t i = 0; i < now.latencyBuckets.size(); ++i) {
            now.latencyBuckets[i] -= before.latencyBuckets[i];
        }
        // A difference of two doubles carries rounding error, which is why the sum is compared
        // with a tolerance and the integer counts are compared exactly.
        now.latencySumSeconds -= before.latencySumSeconds;
        // A code counted before the baseline but not since comes out as 0 and is erased. Otherwise
        // codes left over from other tests would stay in the map and break the comparisons with a
        // whole expected map.
        for (const auto& [code, count] : before.connectorResults) {
            now.connectorResults[code] -= count;
            if (now.connectorResults[code] == 0) now.connectorResults.erase(code);
        }
        now.otherConnectorResults -= before.otherConnectorResults;
        return now;
    }
};

// Splits at newlines and drops them. A newline at the very end adds no empty last line, so text
// with and without it gives the same vector; a test that cares about the final newline has to
// check the text itself.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(Metrics, CountsFromManyThreadsSumExactlyAndOutliveTheirThreads) {
    // Eight threads of 20000 rounds make 160000 requests and as many replies, with 1600000 bytes
    // in and 1120000 bytes out. A single lost update shows, because the totals are compared
    // exactly.
    constexpr int Threads = 8;
    constexpr uint64_t Rounds = 20000;
    Delta delta;
    std::atomic<bool> done{false};
    // Reads while the counts move, so that the sanitizers see both sides.
    std::thread reader([&] {
        // The total may only grow between two reads by the same thread. A sum that missed a thread
        // for a moment, for example while that thread ended and its counts were moved, would show
        // here as a step back.
        uint64_t previous = 0;
        while (!done.load()) {
            uint64_t requests = ReadMetrics().requests;
            EXPECT_GE(requests, previous);
            previous = requests;
        }
    });
    std::vector<std::thread> counters;
    for (int t = 0; t < Threads; ++t) {
        // The index is copied into the thread because the loop goes on changing t while the thread
        // runs.
        counters.emplace_back([t] {
            for (uint64_t i = 0; i < Rounds; ++i) {
                CountRequest(10);
                CountReply(7, microseconds(30));
                // Each thread sticks to one cause, picked by its index, so the causes are hit
                // evenly only if CloseCauseCount divides Threads.
                CountClosed(static_cast<CloseCause>(t % CloseCauseCount));
                // Rounds 0, 100, 200 and so on count a result: 200 for each thread, 1600 in all.
                if (i % 100 == 0) CountConnectorResult(-3);
            }
            CountAccepted();
            CountRefused();
        });
    }
    for (auto& thread : counters) thread.join();
    // Set only after the counting threads are joined, so the reader keeps reading through the
    // whole count, including the moments when threads end.
    done = true;
    reader.join();

    // All the counting threads are gone by now, so these numbers also show that a thread's counts
    // stay in the totals after it has ended.
    MetricsSnapshot counts = delta.Now();
    EXPECT_EQ(counts.accepted, Threads);
    EXPECT_EQ(counts.refused, Threads);
    EXPECT_EQ(counts.requests, Threads * Rounds);
    EXPECT_EQ(counts.bytesIn, Threads * Rounds * 10);
    EXPECT_EQ(counts.replies, Threads * Rounds);
    EXPECT_EQ(counts.bytesOut, Threads * Rounds * 7);
    // The last bucket has no upper bound and is cumulative, so it holds every reply whatever its
    // latency.
    EXPECT_EQ(counts.latencyBuckets.back(), Threads * Rounds);
    for (int i = 0; i < CloseCauseCount; ++i) {
        // The division is between integers. With eight causes it is 8 / 8 * 20000 = 20000 for
        // each; if a cause is added, the division gives 0 and Threads has to be raised to a
        // multiple of the new count.
        EXPECT_EQ(counts.closed[i], Threads / CloseCauseCount * Rounds)
            << CloseCauseName(static_cast<CloseCause>(i));
    }
    EXPECT_EQ(counts.connectorResults, (std::map<int32_t, uint64_t>{{-3, Threads * Rounds / 100}}));
}

TEST(Metrics, LatencyBucketsAreCumulativeWithBoundsInclusive) {
    // There is one bucket more than there are bounds: the last one takes what lies past every
    // bound.
    ASSERT_EQ(LatencyBuckets.size() + 1, ReadMetrics().latencyBuckets.size());
    ASSERT_GE(LatencyBuckets.size(), 3u);
    const double first = LatencyBuckets[0];
    const double second = LatencyBuckets[1];
    // The added 0.5 rounds to the nearest nanosecond. The cast alone cuts off the fraction, so a
    // bound whose product came out a hair below a whole number would end up 1 ns short, and the
    // row just past that bound would land on it instead. This rounding holds for values from zero
    // up.
    const auto AsNanoseconds = [](double seconds) {
        return nanoseconds(static_cast<int64_t>(seconds * 1e9 + 0.5));
    };
    struct Row {
        const char* name;
        nanoseconds latency;
        size_t bucket;  // the first cumulative bucket that holds it
    };
    // With a first bound of 0.00001 s, 10000 ns still belongs to bucket 0 and 10001 ns is the
    // first value in bucket 1. The same step at the last bound leads from index size() - 1 to
    // index size(), the bucket without a bound.
    const Row rows[] = {
        {"zero", nanoseconds(0), 0},
        {"negative, a clock step", nanoseconds(-5), 0},
        {"on the first bound", AsNanoseconds(first), 0},
        {"just past the first bound", AsNanoseconds(first) + nanoseconds(1), 1},
        {"on the second bound", AsNanoseconds(second), 1},
        {"on the last bound", AsNanoseconds(LatencyBuckets.back()), LatencyBuckets.size() - 1},
        {"past the last bound", AsNanoseconds(LatencyBuckets.back()) + nanoseconds(1),
         LatencyBuckets.size()},
        {"an hour", std::chrono::hours(1), LatencyBuckets.size()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh baseline for each row, so that exactly one reply separates the two reads and
        // every bucket differs by 0 or 1.
        Delta delta;
        CountReply(1, row.latency);
        MetricsSnapshot counts = delta.Now();
        for (size_t i = 0; i < counts.latencyBuckets.size(); ++i) {
            // Being cumulative, the one reply appears in its own bucket and in every later one,
            // and in none before it.
            EXPECT_EQ(counts.latencyBuckets[i], i >= row.bucket ? 1u : 0u) << "bucket " << i;
        }
        // A negative latency is expected to add nothing to the sum, just as it falls into the
        // first bucket; subtracting it would let the sum go down.
        double seconds = row.latency.count() > 0 ? row.latency.count() / 1e9 : 0;
        EXPECT_NEAR(counts.latencySumSeconds, seconds, 1e-9);
    }

    // Three replies together show the accumulation: the first bucket holds one, the second holds
    // that one and its own, and the count stays at two up to the last bound. The reply of 5 s lies
    // past that bound and raises only the final bucket, to three.
    Delta delta;
    CountReply(1, AsNanoseconds(first));
    CountReply(1, AsNanoseconds(second));
    CountReply(1, std::chrono::seconds(5));
    MetricsSnapshot counts = delta.Now();
    EXPECT_EQ(counts.latencyBuckets[0], 1u);
    EXPECT_EQ(counts.latencyBuckets[1], 2u);
    EXPECT_EQ(counts.latencyBuckets[LatencyBuckets.size() - 1], 2u);
    EXPECT_EQ(counts.latencyBuckets.back(), 3u);
    EXPECT_EQ(counts.latencyBuckets.back(), counts.replies);
}

TEST(Metrics, ResultCodesBeyondAThreadsTableCountAsOther) {
    Delta delta;
    // A thread of its own, so that its table starts empty.
    std::thread([] {
        // Sixteen different codes fill this thread's table. Code 1 is already in it and still
        // counts under its own name, while 17, -1 and 17 again find no place and make the three
        // counted as other.
        for (int32_t code = 1; code <= 16; ++code) CountConnectorResult(code);
        CountConnectorResult(1);
        CountConnectorResult(17);
        CountConnectorResult(-1);
        CountConnectorResult(17);
    }).join();
    // Another thread's table is its own: 17 is a code of its own there.
    std::thread([] { CountConnectorResult(17); }).join();

    MetricsSnapshot counts = delta.Now();
    std::map<int32_t, uint64_t> expected;
    for (int32_t code = 1; code <= 16; ++code) expected[code] = 1;
    expected[1] = 2;
    // This one comes from the second thread alone. That thread starts after the first was joined,
    // so the number also shows that it does not begin with the full table of the ended thread.
    expected[17] = 1;
    EXPECT_EQ(counts.connectorResults, expected);
    EXPECT_EQ(counts.otherConnectorResults, 3u);
}

TEST(Metrics, TextOfAKnownSnapshot) {
    // Filled by hand and never counted, so the text depends on nothing else in the process and no
    // Delta is needed.
    MetricsSnapshot counts;
    counts.accepted = 12;
    counts.refused = 1;
    counts.addressRefused[static_cast<int>(AddressRefusal::NotAllowed)] = 3;
    counts.addressRefused[static_cast<int>(AddressRefusal::SourceRate)] = 2;
    counts.badProxyHeaders = 5;
    counts.closed[static_cast<int>(CloseCause::Client)] = 9;
    counts.closed[static_cast<int>(CloseCause::Timeout)] = 2;
    counts.requests = 40;
    counts.replies = 39;
    counts.bytesIn = 5120;
    // The largest 64-bit value has to be printed digit for digit; a detour through a double would
    // round it to 18446744073709551616.
    counts.bytesOut = std::numeric_limits<uint64_t>::max();
    counts.connectorResults = {{-2, 1}, {8, 3}};
    counts.otherConnectorResults = 4;
    counts.tlsHandshakes = 7;
    counts.tlsFailures[static_cast<int>(TlsFailure::NotTls)] = 2;
    counts.tlsFailures[static_cast<int>(TlsFailure::ClosedSilent)] = 6;
    // Cumulative as in a real snapshot: 5 replies within the first bound and all 39 within the
    // second, so every later bucket repeats 39.
    counts.latencyBuckets.assign(LatencyBuckets.size() + 1, 39);
    counts.latencyBuckets[0] = 5;
    counts.latencySumSeconds = 0.0123;
    counts.accessLogDropped = 6;
    MetricsGauges gauges;
    gauges.openConversations = 3;
    gauges.tlsHandshakesInProgress = 11;
    gauges.regionConversations = 0;
    gauges.relaysInFlight = {3, 0};
    // The gauge is signed, and a value below zero has to be printed as it is, not wrapped to a
    // huge number.
    gauges.liveBlocks = -1;
    gauges.lastLoadTime = 1735000000.25;
    gauges.ready = false;
    // The last two numbers are the live conversations, 4, and the connections opened so far, 6.
    // They end up in different families, a gauge and a counter, so swapping them would show.
    RegionBackendMetrics first{"tcp:10.0.0.5:9471", true, 4, 6};
    first.failures[static_cast<int>(RegionFailure::Timeout)] = 2;
    first.failures[static_cast<int>(RegionFailure::Closed)] = 1;
    // The format's escapes: a backslash, a quote.
    RegionBackendMetrics second{"unix:/run/a\\b\"c.sock", false, 0, 0};
    second.failures[static_cast<int>(RegionFailure::Unavailable)] = 3;
    gauges.regionBackends = {first, second};

    // Compared as a whole and in order, so a new family, label value or changed help text has to
    // be entered here at its place in the output. Causes and reasons that never occurred are
    // listed with 0; result codes appear only if counted, in ascending order with "other" last.
    std::vector<std::string> expected = {
        "# HELP plvk_conversations_accepted_total Connections accepted.",
        "# TYPE plvk_conversations_accepted_total counter",
        "plvk_conversations_accepted_total 12",
        "# HELP plvk_conversations_refused_total Connections refused at accept (limits, no "
        "memory).",
        "# TYPE plvk_conversations_refused_total counter",
        "plvk_conversations_refused_total 1",
        "# HELP plvk_refused_total Connections refused for their address, by the list or the "
        "per-source limit that refused them.",
        "# TYPE plvk_refused_total counter",
        "plvk_refused_total{reason=\"deny\"} 0",
        "plvk_refused_total{reason=\"not_allowed\"} 3",
        "plvk_refused_total{reason=\"proxy_from\"} 0",
        "plvk_refused_total{reason=\"metrics_allow\"} 0",
        "plvk_refused_total{reason=\"source_conversations\"} 0",
        "plvk_refused_total{reason=\"source_rate\"} 2",
        "# HELP plvk_proxy_header_failures_total Connections to PROXY listeners closed for their "
        "header (bad, too long, late, cut short).",
        "# TYPE plvk_proxy_header_failures_total counter",
        "plvk_proxy_header_failures_total 5",
        "# HELP plvk_conversations_closed_total Conversations ended, by cause.",
        "# TYPE plvk_conversations_closed_total counter",
        "plvk_conversations_closed_total{cause=\"client\"} 9",
        "plvk_conversations_closed_total{cause=\"timeout\"} 2",
        "plvk_conversations_closed_total{cause=\"foreign_data\"} 0",
        "plvk_conversations_closed_total{cause=\"region\"} 0",
        "plvk_conversations_closed_total{cause=\"shutdown\"} 0",
        "plvk_conversations_closed_total{cause=\"bad_request\"} 0",
        "plvk_conversations_closed_total{cause=\"stop\"} 0",
        "plvk_conversations_closed_total{cause=\"failure\"} 0",
        "# HELP plvk_requests_total Requests handed to the connector.",
        "# TYPE plvk_requests_total counter",
        "plvk_requests_total 40",
        "# HELP plvk_replies_total Replies written whole.",
        "# TYPE plvk_replies_total counter",
        "plvk_replies_total 39",
        "# HELP plvk_received_bytes_total Bytes of requests, header and content.",
        "# TYPE plvk_received_bytes_total counter",
        "plvk_received_bytes_total 5120",
        "# HELP plvk_sent_bytes_total Bytes of replies written.",
        "# TYPE plvk_sent_bytes_total counter",
        "plvk_sent_bytes_total 18446744073709551615",
        "# HELP plvk_connector_results_total Results other than 0 from the connector's request "
        "event, by code.",
        "# TYPE plvk_connector_results_total counter",
        "plvk_connector_results_total{code=\"-2\"} 1",
        "plvk_connector_results_total{code=\"8\"} 3",
        "plvk_connector_results_total{code=\"other\"} 4",
        "# HELP plvk_access_log_dropped_total Access-log lines dropped: their destination could "
        "not take them in time.",
        "# TYPE plvk_access_log_dropped_total counter",
        "plvk_access_log_dropped_total 6",
        "# HELP plvk_region_connections_total Connections opened to each region backend.",
        "# TYPE plvk_region_connections_total counter",
        "plvk_region_connections_total{backend=\"tcp:10.0.0.5:9471\"} 6",
        "plvk_region_connections_total{backend=\"unix:/run/a\\\\b\\\"c.sock\"} 0",
        "# HELP plvk_region_failures_total Exchanges with each region backend that failed, by "
        "cause.",
        "# TYPE plvk_region_failures_total counter",
        "plvk_region_failures_total{backend=\"tcp:10.0.0.5:9471\",cause=\"unavailable\"} 0",
        "plvk_region_failures_total{backend=\"tcp:10.0.0.5:9471\",cause=\"timeout\"} 2",
        "plvk_region_failures_total{backend=\"tcp:10.0.0.5:9471\",cause=\"bad_reply\"} 0",
        "plvk_region_failures_total{backend=\"tcp:10.0.0.5:9471\",cause=\"too_large\"} 0",
        "plvk_region_failures_total{backend=\"tcp:10.0.0.5:9471\",cause=\"closed\"} 1",
        "plvk_region_failures_total{backend=\"tcp:10.0.0.5:9471\",cause=\"host_resources\"} 0",
        "plvk_region_failures_total{backend=\"unix:/run/a\\\\b\\\"c.sock\",cause=\"unavailable\"} "
        "3",
        "plvk_region_failures_total{backend=\"unix:/run/a\\\\b\\\"c.sock\",cause=\"timeout\"} 0",
        "plvk_region_failures_total{backend=\"unix:/run/a\\\\b\\\"c.sock\",cause=\"bad_reply\"} 0",
        "plvk_region_failures_total{backend=\"unix:/run/a\\\\b\\\"c.sock\",cause=\"too_large\"} 0",
        "plvk_region_failures_total{backend=\"unix:/run/a\\\\b\\\"c.sock\",cause=\"closed\"} 0",
        "plvk_region_failures_total{backend=\"unix:/run/a\\\\b\\\"c.sock\","
        "cause=\"host_resources\"} 0",
        "# HELP plvk_tls_handshakes_total Handshakes done on the TLS listeners.",
        "# TYPE plvk_tls_handshakes_total counter",
        "plvk_tls_handshakes_total 7",
        "# HELP plvk_tls_handshake_failures_total Handshakes that failed on the TLS listeners, "
        "by reason.",
        "# TYPE plvk_tls_handshake_failures_total counter",
        "plvk_tls_handshake_failures_total{reason=\"timeout\"} 0",
        "plvk_tls_handshake_failures_total{reason=\"closed\"} 0",
        "plvk_tls_handshake_failures_total{reason=\"closed_silent\"} 6",
        "plvk_tls_handshake_failures_total{reason=\"not_tls\"} 2",
        "plvk_tls_handshake_failures_total{reason=\"protocol_version\"} 0",
        "plvk_tls_handshake_failures_total{reason=\"no_client_certificate\"} 0",
        "plvk_tls_handshake_failures_total{reason=\"bad_client_certificate\"} 0",
        "plvk_tls_handshake_failures_total{reason=\"certificate_refused\"} 0",
        "plvk_tls_handshake_failures_total{reason=\"other\"} 0",
        "# HELP plvk_request_duration_seconds Time from a request's arrival to its reply's last "
        "byte written, for one request in 16 on each conversation.",
        "# TYPE plvk_request_duration_seconds histogram",
    };
    // Written out as text rather than formatted from LatencyBuckets, so that the spelling of the
    // labels is checked too: plain decimals, such as 0.00001 and not 1e-05.
    const char* bounds[] = {"0.00001", "0.000025", "0.00005", "0.0001", "0.00025", "0.0005",
                            "0.001",   "0.0025",   "0.005",   "0.01",   "0.025",   "0.05",
                            "0.1",     "0.25",     "0.5",     "1"};
    // Stops the test when a bound is added or removed without its label, before a long list of
    // differing lines hides the reason.
    ASSERT_EQ(std::size(bounds), LatencyBuckets.size());
    for (const char* bound : bounds) {
        // Comparing pointers is enough to recognise the first bound, since bound is a copy of an
        // element of this same array.
        expected.push_back(std::string("plvk_request_duration_seconds_bucket{le=\"") + bound +
                           "\"} " + (bound == bounds[0] ? "5" : "39"));
    }
    std::vector<std::string> rest = {
        "plvk_request_duration_seconds_bucket{le=\"+Inf\"} 39",
        "plvk_request_duration_seconds_sum 0.0123",
        "plvk_request_duration_seconds_count 39",
        "# HELP plvk_ready 1 while the host takes new conversations (GET /ready answers 200).",
        "# TYPE plvk_ready gauge",
        "plvk_ready 0",
        "# HELP plvk_conversations_open Conversations open now.",
        "# TYPE plvk_conversations_open gauge",
        "plvk_conversations_open 3",
        "# HELP plvk_tls_handshakes_in_progress Handshakes under way on the TLS listeners now, "
        "from the accept on.",
        "# TYPE plvk_tls_handshakes_in_progress gauge",
        "plvk_tls_handshakes_in_progress 11",
        "# HELP plvk_region_conversations_open Conversations the region holds open now.",
        "# TYPE plvk_region_conversations_open gauge",
        "plvk_region_conversations_open 0",
        "# HELP plvk_region_backend_conversations Live conversations on each region backend.",
        "# TYPE plvk_region_backend_conversations gauge",
        "plvk_region_backend_conversations{backend=\"tcp:10.0.0.5:9471\"} 4",
        "plvk_region_backend_conversations{backend=\"unix:/run/a\\\\b\\\"c.sock\"} 0",
        "# HELP plvk_region_backend_up 1 for a region backend that takes conversations, 0 while "
        "its connect failures or its active checks hold it down.",
        "# TYPE plvk_region_backend_up gauge",
        "plvk_region_backend_up{backend=\"tcp:10.0.0.5:9471\"} 1",
        "plvk_region_backend_up{backend=\"unix:/run/a\\\\b\\\"c.sock\"} 0",
        "# HELP plvk_relays_in_flight Requests whose event waits on the region now, per worker "
        "loop.",
        "# TYPE plvk_relays_in_flight gauge",
        "plvk_relays_in_flight{worker=\"0\"} 3",
        "plvk_relays_in_flight{worker=\"1\"} 0",
        "# HELP plvk_live_blocks Blocks allocated through the host and not yet freed.",
        "# TYPE plvk_live_blocks gauge",
        "plvk_live_blocks -1",
        "# HELP plvk_config_last_load_timestamp_seconds When the configuration was last loaded, "
        "in seconds since the epoch.",
        "# TYPE plvk_config_last_load_timestamp_seconds gauge",
        "plvk_config_last_load_timestamp_seconds 1735000000.25",
    };
    expected.insert(expected.end(), rest.begin(), rest.end());

    std::string text = PrometheusText(counts, gauges);
    EXPECT_EQ(Lines(text), expected);
    // Lines cannot tell whether the last line was ended, and the text format requires a newline
    // there.
    EXPECT_EQ(text.back(), '\n');
}

// Only backends under active checks have check samples; with checks off the
// families are left out (the known snapshot above).
TEST(Metrics, CheckGaugesOfCheckedBackends) {
    MetricsGauges gauges;
    RegionBackendMetrics up{"tcp:10.0.0.5:9471", true, 0, 0};
    up.checked = true;
    up.lastCheckPassed = true;
    up.lastCheckTime = 1735000000.5;
    up.checkPasses = 5;
    // This backend is never given a result or a time for its last check, so the samples expected
    // below also pin the defaults: 0 for both.
    RegionBackendMetrics down{"tcp:10.0.0.6:9471", false, 0, 0};
    down.checked = true;
    down.checkUp = false;
    down.checkFails = 3;
    gauges.regionBackends = {up, down};
    std::vector<std::string> lines = Lines(PrometheusText(MetricsSnapshot{}, gauges));
    // Looks for a whole line, so a sample with the right name but another value does not pass.
    auto has = [&lines](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    for (const char* line : {
             "# TYPE plvk_region_backend_check_up gauge",
             "plvk_region_backend_check_up{backend=\"tcp:10.0.0.5:9471\"} 1",
             "plvk_region_backend_check_up{backend=\"tcp:10.0.0.6:9471\"} 0",
             "plvk_region_backend_check_last_ok{backend=\"tcp:10.0.0.5:9471\"} 1",
             "plvk_region_backend_check_last_ok{backend=\"tcp:10.0.0.6:9471\"} 0",
             "plvk_region_backend_check_last_timestamp_seconds{backend=\"tcp:10.0.0.5:9471\"} "
             "1735000000.5",
             "plvk_region_backend_check_last_timestamp_seconds{backend=\"tcp:10.0.0.6:9471\"} 0",
             "plvk_region_backend_check_passes{backend=\"tcp:10.0.0.5:9471\"} 5",
             "plvk_region_backend_check_fails{backend=\"tcp:10.0.0.6:9471\"} 3",
         })
        EXPECT_TRUE(has(line)) << line;
}

TEST(Metrics, FloatsReadBackExactly) {
    // 0.1 + 0.2 is 0.30000000000000004 and needs 17 significant digits to read back as the same
    // double. The others try a very small value, a large one with a fraction, one beyond the range
    // of 64-bit integers, and zero.
    const double values[] = {0.1 + 0.2, 1e-12, 123456789.000001, 3e20, 0};
    for (double value : values) {
        SCOPED_TRACE(value);
        MetricsGauges gauges;
        gauges.lastLoadTime = value;
        std::vector<std::string> lines = Lines(PrometheusText(ReadMetrics(), gauges));
        const std::string prefix = "plvk_config_last_load_timestamp_seconds ";
        // Relies on the load time being the last family in the text. If another is ever put after
        // it, this assertion stops the test before the wrong line is cut up as a number.
        ASSERT_EQ(lines.back().rfind(prefix, 0), 0u);
        std::string number = lines.back().substr(prefix.size());
        // A comma would come from a locale's decimal or grouping sign, which a scraper does not
        // accept.
        EXPECT_EQ(number.find(','), std::string::npos);
        // Exact equality is meant here: the printed digits have to identify the very same double.
        EXPECT_EQ(std::stod(number), value) << number;
    }
}

}  // namespace
