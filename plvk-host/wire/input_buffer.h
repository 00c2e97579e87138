// The bytes a conversation has received and not yet handled. It holds no
// memory before the first byte, grows only as far as the message being
// framed needs, and goes back to a working size once a large message is gone.
#pragma once

#include <cstddef>
#include <memory>

class InputBuffer {
public:
    // allowed, when given, is asked before every allocation, so that the
    // host's allocation knob reaches this buffer too.
    explicit InputBuffer(bool (*allowed)() = nullptr) : allocationAllowed_(allowed) {}

    char* Data() {
        return data_.get();
    }
    size_t Used() const {
        return used_;
    }
    size_t Capacity() const {
        return capacity_;
    }
    char* Spare() {
        return data_.get() + used_;
    }
    size_t SpareSize() const {
        return capacity_ - used_;
    }

    // count bytes were written at Spare().
    void Added(size_t count) {
        used_ += count;
    }
    // Room for total bytes in all, what is held kept; false without memory.
    bool Reserve(size_t total);
    // Drops the first count bytes; the rest moves to the front.
    void Consume(size_t count);
    // Gives memory back down to size, or to what is held when that is more.
    void ShrinkTo(size_t size);

private:
    bool Reallocate(size_t capacity);

    bool (*allocationAllowed_)();
    std::unique_ptr<char[]> data_;
    size_t capacity_ = 0;
    size_t used_ = 0;
};
