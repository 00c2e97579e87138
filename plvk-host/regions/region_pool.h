// The region threads: a request bound for a region backend blocks its
// caller for as long as the region takes, so its event runs here and never
// on a loop that carries sockets.
#pragma once

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <cstddef>
#include <utility>

// The threads, started at the first call, as many as [Region] threads says
// then.
asio::thread_pool& RegionThreads();

// Counts its thread busy for as long as it lives.
class RegionThreadBusy {
public:
    RegionThreadBusy();
    RegionThreadBusy(const RegionThreadBusy&) = delete;
    RegionThreadBusy& operator=(const RegionThreadBusy&) = delete;
    ~RegionThreadBusy();
};

// Runs work on a region thread.
template <typename Work>
void RunOnRegionThread(Work work) {
    asio::post(RegionThreads(), [work = std::move(work)]() mutable {
        RegionThreadBusy busy;
        work();
    });
}

// How many threads there are (0 before they start, while [Region] threads
// still applies), and how many of them run a request's work now: when every
// one is busy, further requests queue.
struct RegionThreadCounts {
    size_t threads = 0;
    size_t busy = 0;
};
RegionThreadCounts CountRegionThreads();

// Ends every wait on a region now and waits for the threads to finish what
// they hold; later exchanges fail at once.
void StopRegionThreads();
