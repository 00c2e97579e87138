#include "plvk-host/wire/input_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>

bool InputBuffer::Reallocate(size_t capacity) {
    if (allocationAllowed_ != nullptr && !allocationAllowed_()) return false;
    // Not zero-filled: only bytes read from the socket are ever looked at.
    std::unique_ptr<char[]> grown(new (std::nothrow) char[capacity]);
    if (!grown) return false;
    if (used_ != 0) std::memcpy(grown.get(), data_.get(), used_);
    data_ = std::move(grown);
    capacity_ = capacity;
    return true;
}

bool InputBuffer::Reserve(size_t total) {
    if (total <= capacity_) return true;
    return Reallocate(total);
}

void InputBuffer::Consume(size_t count) {
    count = std::min(count, used_);
    if (count != used_) std::memmove(data_.get(), data_.get() + count, used_ - count);
    used_ -= count;
}

void InputBuffer::ShrinkTo(size_t size) {
    size = std::max(size, used_);
    if (size >= capacity_) return;
    if (size == 0) {
        data_.reset();
        capacity_ = 0;
        return;
    }
    // Keeping the larger block is no failure: it is only given back later.
    Reallocate(size);
}
