/*
 * Writes a time as "2024-01-02 03:04:05" into the caller's buffer; the time_t version converts to
 * local time first, then shares the formatting.
 */
#include "devhost/timestamp.h"

#include <cstdio>

bool TimestampText(const std::tm& tm, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return false;
    // Any int fits the field widths, so the text never exceeds its buffer.
    char text[80];
    int length = std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                               tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::snprintf(buffer, size, "%s", text);
    // Such a 19-character text needs size 20; with 19 the buffer holds it cut but terminated, and
    // the result is false.
    return length >= 0 && static_cast<size_t>(length) < size;
}

bool LocalTimestampText(std::time_t t, char* buffer, size_t size) {
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr) {
        if (buffer != nullptr && size > 0) buffer[0] = '\0';
        return false;
    }
    return TimestampText(tm, buffer, size);
}
