// How the module reads its configuration items. The host compiles this too,
// so that its warnings about a value say what the module will make of it.
// The C++ standard library only: the module links nothing else.
#pragma once

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <optional>

// Operation/timeout: the receive timeout a conversation starts with.
inline constexpr int32_t DefaultReceiveTimeout = 604800;

// White space as the C locale's isspace has it, without the locale lookup.
inline bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Trace/data-trace.
enum DataTraceMode : int32_t {
    DataTraceOff = 0,
    DataTraceHeaders = 1,
    DataTraceData = 2,
    DataTraceDump = 3,
};

// Each mode's name, indexed by the mode.
inline constexpr const char* DataTraceModeNames[] = {"no", "headers", "data", "dump"};

struct DataTraceWord {
    const char* word;
    DataTraceMode mode;
};
// Tried in this order, after an empty value and one starting "no".
inline constexpr DataTraceWord DataTraceWords[] = {
    {"header", DataTraceHeaders}, {"headers", DataTraceHeaders}, {"all", DataTraceData},
    {"data", DataTraceData},      {"dump", DataTraceDump},
};

// 0 when a and b are equal ignoring case, over all of them or count characters.
inline int32_t AsciiCompareCIN(const char* a, const char* b, uint32_t count) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
    for (uint32_t i = 0; i < count; ++i) {
        int difference = lower(a[i]) - lower(b[i]);
        if (difference != 0 || a[i] == '\0') return difference;
    }
    return 0;
}
inline int32_t AsciiCompareCI(const char* a, const char* b) {
    return AsciiCompareCIN(a, b, UINT32_MAX);
}

// Trace/data-trace's mode, or nullopt for a word the module does not know
// (it then traces no data). The module compares with the host's own
// operations, hence the comparisons as parameters.
template <int32_t (*CompareCI)(const char*, const char*) = AsciiCompareCI,
          int32_t (*CompareCIN)(const char*, const char*, uint32_t) = AsciiCompareCIN>
std::optional<DataTraceMode> DataTraceModeFrom(const char* value) {
    if (value == nullptr || value[0] == '\0' || CompareCIN(value, "no", 2) == 0) {
        return DataTraceOff;
    }
    for (const DataTraceWord& known : DataTraceWords) {
        if (CompareCI(value, known.word) == 0) return known.mode;
    }
    return std::nullopt;
}

// Trace/trace: on when the value starts with "y" or "Y".
inline bool TraceOnFrom(const char* value) {
    return value != nullptr && (value[0] == 'y' || value[0] == 'Y');
}

// True with *timeout set when text is a legal signed 32-bit decimal number;
// an empty text is 0.
inline bool TimeoutFromText(const char* text, int32_t* timeout) {
    // long may be 64 bits: the signed 32-bit range is checked here.
    errno = 0;
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX || *end != '\0') {
        return false;
    }
    *timeout = static_cast<int32_t>(value);
    return true;
}

// Trace/allmax as strtoul reads it, but in 32 bits on every word size, as the
// host's own 32-bit conversion gives it: blanks, a sign and digits; a negative
// number wraps and a larger one stops at 2^32-1.
struct AllMaxReading {
    bool legal;          // nothing stands behind the number; an empty text is 0
    bool negative;       // a "-" before the digits
    uint64_t magnitude;  // the digits' value, 2^32 for any larger
    uint32_t value;
};

inline AllMaxReading AllMaxOf(const char* text) {
    // By hand: strtoul's unsigned long is 32 bits on some hosts, 64 on others.
    const char* p = text;
    while (IsSpace(*p)) ++p;
    bool negative = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    if (*p < '0' || *p > '9') {
        return {*text == '\0', negative, 0, 0};
    }
    uint64_t magnitude = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        magnitude = std::min<uint64_t>(magnitude * 10 + static_cast<uint64_t>(*p - '0'),
                                       uint64_t{0x100000000});
    }
    uint32_t value = 0xFFFFFFFFu;
    if (magnitude <= 0xFFFFFFFFu) {
        auto result = static_cast<uint32_t>(magnitude);
        value = negative ? 0u - result : result;
    }
    return {*p == '\0', negative, magnitude, value};
}
