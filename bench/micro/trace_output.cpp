/*
 * Renders trace lines and hex dumps into stack buffers and sets up the fake host that produces
 * them. UseQuietHost configures the host and, on request, routes its trace callbacks to
 * EmitTraceLine and EmitHexDump. Both end in CaptureText, which appends to Capture or drops the
 * text when that pointer is null, so the formatting cost is paid either way.
 */
#include "trace_output.h"

#include <cstdio>
#include <cstring>

#include "alloc_count.h"
#include "tests/fake_host/fake_host.h"

TraceCapture* Capture = nullptr;
uint64_t HostAllocations = 0;

namespace {

void* CountedHostBlock(size_t size) {
    // Counted before the allocation is tried, so a request that fails counts too; nothing in this
    // code sets the counter back.
    ++HostAllocations;
    return UncountedMalloc(size);
}

constexpr size_t LineSize = 2048;
constexpr uint32_t DumpWidth = 16;

void CaptureText(const char* text, size_t length) {
    TraceCapture* capture = Capture;
    // The extra 1 is the newline. Text that does not fit is dropped whole: at length 65530, 5
    // characters still fit in the 65536 bytes, 6 do not.
    if (capture == nullptr || capture->length + length + 1 > sizeof capture->text) {
        return;
    }
    std::memcpy(capture->text + capture->length, text, length);
    capture->length += length;
    capture->text[capture->length++] = '\n';
}

// "prefix  xx xx .. xx  xx .. xx  |ascii|", as hexdump -C lays out 16 bytes.
size_t DumpLine(char* line, const char* prefix, uint32_t offset, const unsigned char* bytes,
                uint32_t count) {
    static constexpr char Hex[] = "0123456789abcdef";
    // The prefix is itself a printf format, and offset is its only argument.
    int written = std::snprintf(line, LineSize, prefix, offset);
    size_t n = written < 0 ? 0 : static_cast<size_t>(written);
    line[n++] = ' ';
    for (uint32_t i = 0; i < DumpWidth; ++i) {
        // A short last row is padded with blanks so that its ascii column lines up.
        if (i < count) {
            line[n++] = Hex[bytes[i] >> 4];
            line[n++] = Hex[bytes[i] & 0xF];
        } else {
            line[n++] = ' ';
            line[n++] = ' ';
        }
        line[n++] = ' ';
        if (i == DumpWidth / 2 - 1) {
            line[n++] = ' ';
        }
    }
    line[n++] = ' ';
    line[n++] = '|';
    for (uint32_t i = 0; i < count; ++i) {
        line[n++] = bytes[i] >= 0x20 && bytes[i] < 0x7F ? static_cast<char>(bytes[i]) : '.';
    }
    line[n++] = '|';
    line[n] = '\0';
    return n;
}

}  // namespace

void EmitTraceLine(const char* format, va_list args) {
    char line[LineSize];
    int written = std::vsnprintf(line, sizeof line, format, args);
    size_t length = written < 0 ? 0 : static_cast<size_t>(written);
    // vsnprintf returns the untruncated length: a 3000-character line is passed on as the 2047
    // characters that line holds.
    CaptureText(line, length < sizeof line ? length : sizeof line - 1);
}

void EmitHexDump(const char* prefix, const void* data, uint32_t length) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    char line[LineSize];
    for (uint32_t offset = 0; offset < length; offset += DumpWidth) {
        // 20 bytes give two rows, 16 at offset 0 and 4 at offset 16.
        uint32_t count = length - offset < DumpWidth ? length - offset : DumpWidth;
        CaptureText(line, DumpLine(line, prefix, offset, bytes + offset, count));
    }
}

void UseQuietHost(const StoreItem* items, size_t itemCount, uint32_t contentOffset,
                  bool formatTrace) {
    ResetFakeHost();
    SetQuiet();
    // The host's blocks are counted apart from the process's allocations.
    SetAllocator(CountedHostBlock, UncountedFree);
    SetObjectUri("/plvk/orders");
    SetContentOffset(contentOffset);
    SetTimestampText("2024-05-01 12:00:00");
    for (size_t i = 0; i < itemCount; ++i) {
        SetConfigItem(items[i].section, items[i].key, items[i].value);
    }
    if (formatTrace) {
        OnTraceOutput(
            {[](const char*, const char* format, va_list args) { EmitTraceLine(format, args); },
             [](const char*, const char* heading, const void* data, uint32_t length) {
                 EmitHexDump(heading, data, length);
             }});
    }
}
