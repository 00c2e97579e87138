/* The malloc family of the benchmark executable: it takes precedence over the
 * C library's for the whole process, shared libraries included, counts each
 * allocation and forwards to the C library's own entry points. */
#include "alloc_count.h"

#include <errno.h>
#include <stddef.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* block, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);
extern void __libc_free(void* block);

unsigned long long ProcessAllocations = 0;
unsigned long long ProcessNews = 0;

static void CountAllocation(void) {
    __atomic_fetch_add(&ProcessAllocations, 1, __ATOMIC_RELAXED);
}

void* malloc(size_t size) {
    CountAllocation();
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
    CountAllocation();
    return __libc_calloc(count, size);
}

void* realloc(void* block, size_t size) {
    CountAllocation();
    return __libc_realloc(block, size);
}

void* memalign(size_t alignment, size_t size) {
    CountAllocation();
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
    CountAllocation();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** block, size_t alignment, size_t size) {
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) {
        return EINVAL;
    }
    CountAllocation();
    void* taken = __libc_memalign(alignment, size);
    if (taken == NULL) {
        return ENOMEM;
    }
    *block = taken;
    return 0;
}

void free(void* block) {
    __libc_free(block);
}

void* UncountedMalloc(size_t size) {
    return __libc_malloc(size);
}

void UncountedFree(void* block) {
    __libc_free(block);
}
