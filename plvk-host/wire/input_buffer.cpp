#include "plvk-host/wire/input_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace plvk {

bool InputBuffer::Reallocate(size_t capacity) {
    if (allocationAllowed_ != nullptr && !allocationAllowed_()) return false;
    // Not zero-filled: only bytes read from the socket are ever looked at.
    std::unique_ptr<char[]> grown(new (std::nothrow) char[capacity]);
    if (!grown) return false;
    size_t used = Used();
    if (used != 0) std::memcpy(grown.get(), Data(), used);
    data_ = std::move(grown);
    capacity_ = capacity;
    begin_ = 0;
    end_ = used;
    return true;
}

bool InputBuffer::Reserve(size_t total) {
    if (total <= capacity_ - begin_) return true;
    if (total > capacity_) return Reallocate(total);
    size_t used = Used();
    if (used != 0) std::memmove(data_.get(), Data(), used);
    begin_ = 0;
    end_ = used;
    return true;
}

void InputBuffer::Consume(size_t count) {
    begin_ += std::min(count, Used());
}

void InputBuffer::ShrinkTo(size_t size) {
    size = std::max(size, Used());
    if (size >= capacity_) return;
    if (size == 0) {
        data_.reset();
        capacity_ = begin_ = end_ = 0;
        return;
    }
    // Keeping the larger block is no failure: it is only given back later.
    Reallocate(size);
}

}  // namespace plvk
