// The bytes a conversation has received and not yet handled. It holds no
// memory before the first byte, grows only as far as the message being
// framed needs, and goes back to a working size once a large message is gone.
//
// Handled bytes are dropped from the front without moving the rest, so that
// a read may stay pending into the spare room while a message is handled;
// the held bytes move to the front only when room is made (Reserve), which
// the owner does only while no read is pending.
#pragma once

#include <cstddef>
#include <memory>

namespace plvk {

class InputBuffer {
public:
    // allowed, when given, is asked before every allocation, so that the
    // host's allocation knob reaches this buffer too.
    explicit InputBuffer(bool (*allowed)() = nullptr) : allocationAllowed_(allowed) {}

    char* Data() {
        return data_.get() + begin_;
    }
    size_t Used() const {
        return end_ - begin_;
    }
    // The block's size: dropped, held and spare bytes.
    size_t Capacity() const {
        return capacity_;
    }
    char* Spare() {
        return data_.get() + end_;
    }
    size_t SpareSize() const {
        return capacity_ - end_;
    }

    // count bytes were written at Spare().
    void Added(size_t count) {
        end_ += count;
    }
    // Room for total bytes from Data() on, what is held kept, moved to the
    // front or into a larger block when needed; false without memory.
    bool Reserve(size_t total);
    // Drops the first count bytes; the rest stays where it is.
    void Consume(size_t count);
    // With nothing held, the next bytes go to the front again.
    void Rewind() {
        if (begin_ == end_) begin_ = end_ = 0;
    }
    // Gives memory back down to size, or to what is held when that is more.
    void ShrinkTo(size_t size);

private:
    bool Reallocate(size_t capacity);

    bool (*allocationAllowed_)();
    std::unique_ptr<char[]> data_;
    size_t capacity_ = 0;
    size_t begin_ = 0;
    size_t end_ = 0;
};

}  // namespace plvk
