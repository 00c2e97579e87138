// Counts of the process's own heap allocations, kept by the malloc family and
// the global operator new that the benchmark executable defines.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Every block taken by malloc, calloc, realloc or an aligned allocation,
// operator new included (it takes its blocks from malloc).
extern unsigned long long ProcessAllocations;
// Blocks taken by the global operator new alone.
extern unsigned long long ProcessNews;

// A block from the C library that neither count sees, for the host's own
// allocator.
void* UncountedMalloc(size_t size);
void UncountedFree(void* block);

#ifdef __cplusplus
}
#endif
