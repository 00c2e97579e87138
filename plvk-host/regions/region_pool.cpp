/*
 * Starts one shared thread pool when it is first asked for and hands out a reference to it,
 * without a lock once it runs. A counter tied to a guard object's lifetime says how many threads
 * are at work. Stopping aborts the region exchanges, takes the pool out of the shared state, then
 * joins it.
 */
#include "plvk-host/regions/region_pool.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "plvk-host/config/config.h"
#include "plvk-host/output/output.h"
#include "plvk-host/regions/region_backend.h"

namespace {

std::mutex poolMutex;
std::unique_ptr<asio::thread_pool> pool;
// The pool once started, read without the lock on every request.
std::atomic<asio::thread_pool*> startedPool{nullptr};
size_t poolThreads = 0;
std::atomic<size_t> busyThreads{0};

size_t ThreadsWanted() {
    size_t configured = CurrentConfig()->settings.regionThreads;
    if (configured != 0) return configured;
    unsigned cores = std::thread::hardware_concurrency();
    // With 8 cores this gives 32 threads; an unknown core count, reported as 0, gives 4.
    return 4 * static_cast<size_t>(cores == 0 ? 1 : cores);
}

}  // namespace

asio::thread_pool& RegionThreads() {
    if (asio::thread_pool* started = startedPool.load(std::memory_order_acquire)) return *started;
    std::lock_guard lock(poolMutex);
    // Checked again under the lock, since two first callers can both have found startedPool null.
    if (!pool) {
        size_t count = ThreadsWanted();
        pool = std::make_unique<asio::thread_pool>(count);
        poolThreads = count;
        startedPool.store(pool.get(), std::memory_order_release);
        WriteHostLogLine("plvk-host: " + std::to_string(count) + " region threads started");
    }
    return *pool;
}

RegionThreadBusy::RegionThreadBusy() {
    busyThreads.fetch_add(1, std::memory_order_relaxed);
}

RegionThreadBusy::~RegionThreadBusy() {
    busyThreads.fetch_sub(1, std::memory_order_relaxed);
}

RegionThreadCounts CountRegionThreads() {
    std::lock_guard lock(poolMutex);
    return {pool ? poolThreads : 0, busyThreads.load(std::memory_order_relaxed)};
}

void StopRegionThreads() {
    AbortRegionExchanges();
    std::unique_ptr<asio::thread_pool> stopping;
    {
        std::lock_guard lock(poolMutex);
        stopping = std::move(pool);
        startedPool.store(nullptr, std::memory_order_release);
    }
    // Joined outside poolMutex: work still running may itself need that lock, and would then never
    // finish.
    if (stopping) stopping->join();
}
