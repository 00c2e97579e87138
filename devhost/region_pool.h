// The region threads: a request bound for a region backend blocks its
// caller for as long as the region takes, so its event runs here and never
// on a loop that carries sockets.
#pragma once

#include <functional>

// Runs work on a region thread. The threads start at the first call, as
// many as [Region] threads says then.
void RunOnRegionThread(std::function<void()> work);

// Ends every wait on a region now and waits for the threads to finish what
// they hold; later exchanges fail at once.
void StopRegionThreads();
