// The region threads: a request bound for a region backend blocks its
// caller for as long as the region takes, so its event runs here and never
// on a loop that carries sockets.
#pragma once

#include <cstddef>
#include <functional>

// Runs work on a region thread. The threads start at the first call, as
// many as [Region] threads says then.
void RunOnRegionThread(std::function<void()> work);

// Whether the threads have started, so that [Region] threads no longer applies.
bool RegionThreadsStarted();

// How many threads there are (0 before they start), and how many of them run
// a request's work now: when every one is busy, further requests queue.
struct RegionThreadCounts {
    size_t threads = 0;
    size_t busy = 0;
};
RegionThreadCounts CountRegionThreads();

// Ends every wait on a region now and waits for the threads to finish what
// they hold; later exchanges fail at once.
void StopRegionThreads();
