// The bytes of a stream held once, in a buffer kept across inputs, with what
// has not yet arrived poisoned: a read past the bytes a parser was given
// shows as it would past a block of exactly their size, without a block and
// a copy for every prefix.
#pragma once

#include <sanitizer/asan_interface.h>

#include <cstring>
#include <string_view>
#include <vector>

class StreamBytes {
public:
    explicit StreamBytes(std::string_view bytes) : size_(bytes.size()) {
        std::vector<char>& buffer = Buffer();
        if (buffer.size() < size_ + 1) {
            ASAN_UNPOISON_MEMORY_REGION(buffer.data(), buffer.size());
            buffer.resize(size_ + 1);
        }
        ASAN_UNPOISON_MEMORY_REGION(buffer.data(), buffer.size());
        if (size_ != 0) std::memcpy(buffer.data(), bytes.data(), size_);
    }
    ~StreamBytes() {
        ASAN_UNPOISON_MEMORY_REGION(Buffer().data(), Buffer().size());
    }
    StreamBytes(const StreamBytes&) = delete;
    StreamBytes& operator=(const StreamBytes&) = delete;

    // The first size bytes, everything after them unreadable until the next
    // call.
    const char* Upto(size_t size) {
        std::vector<char>& buffer = Buffer();
        ASAN_UNPOISON_MEMORY_REGION(buffer.data(), size);
        ASAN_POISON_MEMORY_REGION(buffer.data() + size, buffer.size() - size);
        return buffer.data();
    }

    size_t Size() const {
        return size_;
    }

private:
    static std::vector<char>& Buffer() {
        static std::vector<char> buffer;
        return buffer;
    }

    size_t size_;
};
