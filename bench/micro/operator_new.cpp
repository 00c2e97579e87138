// The global operator new and delete of the benchmark executable: counted,
// and backed by the counted malloc.
#include <cstdlib>
#include <new>

#include "alloc_count.h"

namespace {

// Counts each call of the global operator new and takes its block from malloc, which counts it a
// second time in ProcessAllocations. The throwing and nothrow forms share this path and differ
// only in what a failed allocation does, and each delete goes back to free.
void* CountedNew(std::size_t size) {
    __atomic_fetch_add(&ProcessNews, 1, __ATOMIC_RELAXED);
    // malloc may return null for 0 bytes, which NewOrThrow would take for a failure.
    return std::malloc(size == 0 ? 1 : size);
}

void* NewOrThrow(std::size_t size) {
    void* block = CountedNew(size);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}

}  // namespace

void* operator new(std::size_t size) {
    return NewOrThrow(size);
}
void* operator new[](std::size_t size) {
    return NewOrThrow(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return CountedNew(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return CountedNew(size);
}
void operator delete(void* block) noexcept {
    std::free(block);
}
void operator delete[](void* block) noexcept {
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    std::free(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
    std::free(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
    std::free(block);
}
