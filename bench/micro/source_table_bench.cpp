// The per-source limits' table: what an admission costs, for a source it
// knows and for a new one that makes it forget another, and what the table
// holds of memory after a million distinct sources (counters table_bytes,
// resident_bytes: growth of the process's resident set, heap_bytes: growth
// of the heap in use).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "plvk-host/base/source_table.h"

using namespace plvk;

namespace {

constexpr size_t DefaultSize = 65536;
const SourceLimits Limits{100, 1000, 1000};

SourceKey NthSource(uint32_t n) {
    asio::ip::address_v6::bytes_type bytes{0x20, 0x01, 0x0d, 0xb8};
    bytes[4] = static_cast<unsigned char>(n >> 24);
    bytes[5] = static_cast<unsigned char>(n >> 16);
    bytes[6] = static_cast<unsigned char>(n >> 8);
    bytes[7] = static_cast<unsigned char>(n);
    return SourceKeyOf(asio::ip::address_v6(bytes), 64);
}

long ResidentBytes() {
    long pages = 0;
    long resident = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) return 0;
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
    return resident * sysconf(_SC_PAGESIZE);
}

size_t HeapBytes() {
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

void AdmitKnownSource(benchmark::State& state) {
    SourceTable table(DefaultSize);
    SourceKey key = NthSource(1);
    auto now = SourceTable::Clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(table.Admit(key, {}, now));
        table.Release(key);
    }
}
BENCHMARK(AdmitKnownSource);

// Every source new, the table full: each admission forgets the source seen
// least recently.
void AdmitNewSourceInAFullTable(benchmark::State& state) {
    SourceTable table(DefaultSize);
    auto now = SourceTable::Clock::now();
    uint32_t n = 0;
    for (; n < DefaultSize; ++n) {
        table.Admit(NthSource(n), Limits, now);
        table.Release(NthSource(n));
    }
    for (auto _ : state) {
        SourceKey key = NthSource(n++);
        benchmark::DoNotOptimize(table.Admit(key, Limits, now));
        table.Release(key);
    }
}
BENCHMARK(AdmitNewSourceInAFullTable);

// range(0): the table's size; range(1): one source in so many stays live
// (0: none, a flood of spoofed sources that never hold a conversation).
void MemoryAtAMillionSources(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    const auto liveEvery = static_cast<uint32_t>(state.range(1));
    for (auto _ : state) {
        long residentBefore = ResidentBytes();
        size_t heapBefore = HeapBytes();
        auto table = std::make_unique<SourceTable>(size);
        auto now = SourceTable::Clock::now();
        for (uint32_t n = 0; n < 1000000; ++n) {
            SourceKey key = NthSource(n);
            bool live = liveEvery != 0 && n % liveEvery == 0;
            if (table->Admit(key, Limits, now) == SourceVerdict::Admitted && !live)
                table->Release(key);
        }
        state.counters["table_bytes"] = static_cast<double>(table->Bytes());
        state.counters["resident_bytes"] = static_cast<double>(ResidentBytes() - residentBefore);
        state.counters["heap_bytes"] = static_cast<double>(HeapBytes() - heapBefore);
        state.counters["tracked"] = static_cast<double>(table->Tracked());
        state.counters["uncounted"] = static_cast<double>(table->Uncounted());
    }
}
BENCHMARK(MemoryAtAMillionSources)
    ->Args({65536, 0})
    ->Args({65536, 10})
    ->Args({1 << 20, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // As plvk-host sets it: the table's arrays are mappings of their own,
    // resident only where touched and given back whole when freed.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
