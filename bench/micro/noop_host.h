// A host that does the least each operation can: it sets outputs from the
// values below and otherwise does nothing. With formatTrace set it formats
// every trace line and hex dump into a buffer of the call and drops it, or
// appends it to a capture when one is given.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "host/zq_host.h"

struct StoreItem {
    const char* section;
    const char* key;
    const char* value;
};

// What the trace host has written, one line after another, each ending "\n".
struct TraceCapture {
    char text[1 << 16];
    size_t length;
};

struct NoopHost {
    const StoreItem* items;
    size_t itemCount;
    const char* objectUri;  // null: ZqHttpGetObjectURI leaves the pointer
    uint32_t contentOffset;
    bool formatTrace;
    TraceCapture* capture;  // null: formatted output is dropped
    uint64_t zqMallocs;
    uint64_t logMessages;
};

extern NoopHost Host;

// One trace line and one hex dump as the trace host renders them; the
// baselines call these too, so both sides pay the same for the output itself.
void EmitTraceLine(const char* format, va_list args);
void EmitHexDump(const char* prefix, const void* data, uint32_t length);
