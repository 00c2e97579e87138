// FuzzedDataProvider::ConsumeRandomLengthString's reading, into a buffer
// the caller keeps across inputs: the same bytes taken the same way, so
// that a corpus keeps its meaning, without a string made for every read.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <string>

inline const std::string& TakeText(FuzzedDataProvider& input, size_t most, std::string& text) {
    text.clear();
    char next = 0;
    for (size_t i = 0; i < most && input.remaining_bytes() != 0; ++i) {
        input.ConsumeData(&next, 1);
        // A backslash escapes a backslash; before anything else it ends the text.
        if (next == '\\' && input.remaining_bytes() != 0) {
            input.ConsumeData(&next, 1);
            if (next != '\\') break;
        }
        text += next;
    }
    return text;
}
