// Google Benchmark over the scenario table, each benchmark with its host and
// process allocation counts; with --count=NAME --iterations=N it runs one
// scenario N times and nothing else, for instruction counts under callgrind.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "alloc_count.h"
#include "scenarios.h"
#include "tests/fake_host/fake_host.h"
#include "trace_output.h"

namespace {

// Registers every scenario as a benchmark and measures its time, its host and process allocations
// and its log messages, or runs one scenario by name a fixed number of times without the library.
// The time per iteration is kept here under the scenario's index, and a later scenario is compared
// with the entry of its reference. A reference therefore has to run first; an entry still 0, as
// when a filter left the reference out, gives no comparison.
double NsPerIteration[64];

// A snapshot of running totals; just the difference of two of them means anything.
struct Counts {
    uint64_t zqMallocs;
    unsigned long long allocations;
    unsigned long long news;
    uint64_t logMessages;
};

Counts CountsNow() {
    return {HostAllocations, __atomic_load_n(&ProcessAllocations, __ATOMIC_RELAXED),
            __atomic_load_n(&ProcessNews, __ATOMIC_RELAXED), LogMessageCount()};
}

// With relay at 50 ns, its floor at 20 and the direct calls at 15, own_ns is 30 and direct_ns is
// 35. For a ratio, 300 ns against a baseline of 200 gives x_baseline 1.5.
void ReportComparison(benchmark::State& state, const Scenario& scenario, double ns) {
    if (scenario.reference < 0 || NsPerIteration[scenario.reference] <= 0) {
        return;
    }
    double reference = NsPerIteration[scenario.reference];
    if (scenario.comparison == Comparison::Difference) {
        state.counters["own_ns"] = ns - reference;
        int second = scenario.secondReference;
        if (second >= 0 && NsPerIteration[second] > 0) {
            state.counters["direct_ns"] = ns - NsPerIteration[second];
        }
    } else if (scenario.comparison == Comparison::Ratio) {
        state.counters["x_baseline"] = ns / reference;
    }
}

void RunScenario(benchmark::State& state, size_t index) {
    const Scenario& scenario = Scenarios[index];
    Bench bench{};
    if (const char* error = scenario.setUp(bench, scenario.arg)) {
        state.SkipWithError(error);
        return;
    }
    Counts before = CountsNow();
    // Timed here besides the library's own timing, because the figure has to be stored for later
    // scenarios.
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        scenario.step(bench);
    }
    auto elapsed = std::chrono::steady_clock::now() - start;
    Counts after = CountsNow();
    // Runs after both the clock and the counters are read, so its work is in neither.
    TearDown(bench);

    // Makes the library divide by the iterations: 2000 allocations in 1000 iterations are shown as
    // 2.
    auto perIteration = benchmark::Counter::kAvgIterations;
    state.counters["ZqMalloc"] =
        benchmark::Counter(static_cast<double>(after.zqMallocs - before.zqMallocs), perIteration);
    state.counters["malloc"] = benchmark::Counter(
        static_cast<double>(after.allocations - before.allocations), perIteration);
    state.counters["new"] =
        benchmark::Counter(static_cast<double>(after.news - before.news), perIteration);
    // A logged message means that the step left its normal path, so its time is not reported or
    // stored.
    if (after.logMessages != before.logMessages) {
        state.SkipWithError("the host log was written while measuring");
        return;
    }
    double ns = std::chrono::duration<double, std::nano>(elapsed).count() /
                static_cast<double>(state.iterations());
    // The library may call this function several times with growing iteration counts; the last
    // call's figure stays.
    NsPerIteration[index] = ns;
    ReportComparison(state, scenario, ns);
}

// Returns 0 after a run, 1 when the set-up fails and 2 for an unknown name. With 0 iterations just
// set-up and tear-down run, which gives the share to subtract from a longer run.
int CountInstructions(std::string_view name, long iterations) {
    for (size_t i = 0; i < ScenarioCount; ++i) {
        if (name != Scenarios[i].name) {
            continue;
        }
        Bench bench{};
        if (const char* error = Scenarios[i].setUp(bench, Scenarios[i].arg)) {
            std::fprintf(stderr, "%s: %s\n", Scenarios[i].name, error);
            return 1;
        }
        for (long n = 0; n < iterations; ++n) {
            Scenarios[i].step(bench);
        }
        TearDown(bench);
        return 0;
    }
    std::fprintf(stderr, "no scenario %.*s; the scenarios:", static_cast<int>(name.size()),
                 name.data());
    for (size_t i = 0; i < ScenarioCount; ++i) {
        std::fprintf(stderr, " %s", Scenarios[i].name);
    }
    std::fprintf(stderr, "\n");
    return 2;
}

// The result points into the argument itself and ends where it ends, so argument must view a
// null-terminated string, as argv's are.
const char* OptionValue(std::string_view argument, std::string_view option) {
    if (argument.substr(0, option.size()) != option) {
        return nullptr;
    }
    return argument.data() + option.size();
}

}  // namespace

int main(int argc, char** argv) {
    const char* count = nullptr;
    long iterations = 1000;
    for (int i = 1; i < argc; ++i) {
        if (const char* value = OptionValue(argv[i], "--count=")) {
            count = value;
        } else if (const char* number = OptionValue(argv[i], "--iterations=")) {
            iterations = std::strtol(number, nullptr, 10);
        }
    }
    // Comes before the library sees the arguments, since it would report --count as unrecognized.
    if (count != nullptr) {
        return CountInstructions(count, iterations);
    }
    static_assert(std::size(NsPerIteration) >= 12);
    // Registration order is table order, which puts references before the scenarios that use them.
    // The second bound keeps each index inside NsPerIteration.
    for (size_t i = 0; i < ScenarioCount && i < std::size(NsPerIteration); ++i) {
        benchmark::RegisterBenchmark(Scenarios[i].benchmark, RunScenario, i);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
