// The benchmark's host: the fake host, quiet, with the items of a scenario,
// and when asked a trace output that formats every trace line and hex dump
// into a buffer of the call and drops it, or appends it to a capture.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "zq_host.h"

struct StoreItem {
    const char* section;
    const char* key;
    const char* value;
};

// What the trace output has written, one line after another, each ending "\n".
struct TraceCapture {
    char text[1 << 16];
    size_t length;
};

// null: formatted output is dropped.
extern TraceCapture* Capture;

// Blocks the host handed out, item copies included: the benchmark's ZqMalloc
// counter.
extern uint64_t HostAllocations;

// Resets the fake host to a quiet one that holds items and the message's
// URI and content offset; formatTrace: trace output through the two below.
void UseQuietHost(const StoreItem* items, size_t itemCount, uint32_t contentOffset,
                  bool formatTrace);

// One trace line and one hex dump as the trace output renders them; the
// baselines call these too, so both sides pay the same for the output itself.
void EmitTraceLine(const char* format, va_list args);
void EmitHexDump(const char* prefix, const void* data, uint32_t length);
