/*
 * Runs blocking work on a thread pool created by the first call. poolMutex guards the pool and its
 * size, while the busy count is atomic because the pool's threads change it without the lock.
 */
#include "devhost/region_pool.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "devhost/config.h"
#include "devhost/output.h"
#include "devhost/region_backend.h"

namespace {

std::mutex poolMutex;
std::unique_ptr<asio::thread_pool> pool;
size_t poolThreads = 0;
std::atomic<size_t> busyThreads{0};

size_t ThreadsWanted() {
    size_t configured = CurrentConfig()->settings.regionThreads;
    if (configured != 0) return configured;
    unsigned cores = std::thread::hardware_concurrency();
    // Four threads for each core when the setting is 0: 8 cores give 32, and an unknown number of
    // cores gives 4.
    return 4 * static_cast<size_t>(cores == 0 ? 1 : cores);
}

}  // namespace

void RunOnRegionThread(std::function<void()> work) {
    asio::thread_pool* threads = nullptr;
    {
        std::lock_guard lock(poolMutex);
        if (!pool) {
            size_t count = ThreadsWanted();
            pool = std::make_unique<asio::thread_pool>(count);
            poolThreads = count;
            WriteHostLogLine("plvk-host: " + std::to_string(count) + " region threads started");
        }
        threads = pool.get();
    }
    asio::post(*threads, [work = std::move(work)] {
        busyThreads.fetch_add(1, std::memory_order_relaxed);
        work();
        busyThreads.fetch_sub(1, std::memory_order_relaxed);
    });
}

RegionThreadCounts CountRegionThreads() {
    std::lock_guard lock(poolMutex);
    return {pool ? poolThreads : 0, busyThreads.load(std::memory_order_relaxed)};
}

bool RegionThreadsStarted() {
    std::lock_guard lock(poolMutex);
    return pool != nullptr;
}

void StopRegionThreads() {
    // Must come before the join, which would otherwise last as long as the slowest region.
    AbortRegionExchanges();
    std::unique_ptr<asio::thread_pool> stopping;
    {
        std::lock_guard lock(poolMutex);
        // Taken out under the lock but joined outside it, so the counting functions need not wait
        // for the join.
        stopping = std::move(pool);
    }
    if (stopping) stopping->join();
}
