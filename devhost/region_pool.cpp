#include "devhost/region_pool.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <memory>
#include <mutex>
#include <thread>

#include "devhost/config.h"
#include "devhost/output.h"
#include "devhost/region_backend.h"

namespace {

std::mutex poolMutex;
std::unique_ptr<asio::thread_pool> pool;

size_t ThreadsWanted() {
    size_t configured = CurrentConfig()->settings.regionThreads;
    if (configured != 0) return configured;
    unsigned cores = std::thread::hardware_concurrency();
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
            WriteHostLogLine("plvk-host: " + std::to_string(count) + " region threads started");
        }
        threads = pool.get();
    }
    asio::post(*threads, std::move(work));
}

void StopRegionThreads() {
    AbortRegionExchanges();
    std::unique_ptr<asio::thread_pool> stopping;
    {
        std::lock_guard lock(poolMutex);
        stopping = std::move(pool);
    }
    if (stopping) stopping->join();
}
