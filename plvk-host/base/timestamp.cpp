#include "plvk-host/base/timestamp.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace plvk {

namespace {

// Room for six ints at their widest, with the separators.
constexpr size_t LongestText = 80;

// value as printf's "%0*d" with width: the sign, then zeros up to width.
char* PutNumber(char* out, long long value, int width) {
    unsigned long long magnitude = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                             : static_cast<unsigned long long>(value);
    char digits[24];
    char* end = std::to_chars(digits, digits + sizeof digits, magnitude).ptr;
    int length = static_cast<int>(end - digits) + (value < 0 ? 1 : 0);
    if (value < 0) *out++ = '-';
    for (; length < width; ++length) *out++ = '0';
    size_t count = static_cast<size_t>(end - digits);
    std::memcpy(out, digits, count);
    return out + count;
}

// The whole text of tm into text; returns its length.
size_t FullText(const std::tm& tm, char (&text)[LongestText]) {
    char* p = PutNumber(text, tm.tm_year + 1900LL, 4);
    *p++ = '-';
    p = PutNumber(p, tm.tm_mon + 1LL, 2);
    *p++ = '-';
    p = PutNumber(p, tm.tm_mday, 2);
    *p++ = ' ';
    p = PutNumber(p, tm.tm_hour, 2);
    *p++ = ':';
    p = PutNumber(p, tm.tm_min, 2);
    *p++ = ':';
    p = PutNumber(p, tm.tm_sec, 2);
    return static_cast<size_t>(p - text);
}

bool CopyCut(const char* text, size_t length, char* buffer, size_t size) {
    size_t shown = std::min(length, size - 1);
    std::memcpy(buffer, text, shown);
    buffer[shown] = '\0';
    return length < size;
}

// localtime_r takes a lock and looks at the zone on every call; a trace line
// needs the text of the current second, which changes once a second.
struct CachedSecond {
    bool valid;
    std::time_t second;
    size_t length;
    char text[LongestText];
};

thread_local CachedSecond cachedSecond{};

}  // namespace

bool TimestampText(const std::tm& tm, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return false;
    char text[LongestText];
    return CopyCut(text, FullText(tm, text), buffer, size);
}

bool LocalTimestampText(std::time_t t, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return false;
    CachedSecond& cached = cachedSecond;
    if (!cached.valid || cached.second != t) {
        std::tm tm{};
        if (localtime_r(&t, &tm) == nullptr) {
            buffer[0] = '\0';
            return false;
        }
        cached.length = FullText(tm, cached.text);
        cached.second = t;
        cached.valid = true;
    }
    return CopyCut(cached.text, cached.length, buffer, size);
}

}  // namespace plvk
