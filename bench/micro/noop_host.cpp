// Every host operation, doing the least that gives the connector its outputs.
#include "noop_host.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "alloc_count.h"

// Stands in for the host in the benchmarks: its functions return success or a fixed result at once
// and take their few outputs from this one object, which also holds the counters. Trace lines and
// hex dumps are formatted only when formatTrace is set, then pass through CaptureText, which keeps
// them if a capture is attached. The object is plain shared state without locks, so it suits one
// thread at a time.
NoopHost Host = {};

namespace {

constexpr size_t LineSize = 2048;
constexpr uint32_t DumpWidth = 16;

// The extra byte in the test is for the newline. A line that does not fit is dropped whole, and
// the captured text has no terminating null, so length alone tells where it ends.
void CaptureText(const char* text, size_t length) {
    TraceCapture* capture = Host.capture;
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
    // prefix is itself a format with one conversion for the offset: "R [26] %04x " at offset 16
    // gives "R [26] 0010 ". Up to 70 bytes follow it in line without a further check, so it has to
    // stay well below LineSize.
    int written = std::snprintf(line, LineSize, prefix, offset);
    size_t n = written < 0 ? 0 : static_cast<size_t>(written);
    line[n++] = ' ';
    for (uint32_t i = 0; i < DumpWidth; ++i) {
        if (i < count) {
            line[n++] = Hex[bytes[i] >> 4];
            line[n++] = Hex[bytes[i] & 0xF];
        } else {
            // A short last line is padded with blanks, so that its text column lines up with the
            // lines above.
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
        // Bytes outside 0x20 to 0x7E appear as a dot, which keeps newlines and other control
        // characters out of the line.
        line[n++] = bytes[i] >= 0x20 && bytes[i] < 0x7F ? static_cast<char>(bytes[i]) : '.';
    }
    line[n++] = '|';
    line[n] = '\0';
    return n;
}

}  // namespace

// Formats even when nothing is captured, so that the cost of formatting is measured.
void EmitTraceLine(const char* format, va_list args) {
    char line[LineSize];
    int written = std::vsnprintf(line, sizeof line, format, args);
    size_t length = written < 0 ? 0 : static_cast<size_t>(written);
    // vsnprintf returns the length the full text would have had; for a longer line the 2047
    // characters that fit are passed on.
    CaptureText(line, length < sizeof line ? length : sizeof line - 1);
}

// Twenty bytes give a line of 16 and one of 4; a length of 0 gives none.
void EmitHexDump(const char* prefix, const void* data, uint32_t length) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    char line[LineSize];
    for (uint32_t offset = 0; offset < length; offset += DumpWidth) {
        uint32_t count = length - offset < DumpWidth ? length - offset : DumpWidth;
        CaptureText(line, DumpLine(line, prefix, offset, bytes + offset, count));
    }
}

extern "C" {

// Takes the block past the counting malloc, so a host allocation shows in zqMallocs and not in the
// process's count as well.
void* ZqMalloc(size_t size) {
    ++Host.zqMallocs;
    return UncountedMalloc(size);
}

int32_t ZqFree(void* block) {
    UncountedFree(block);
    return 0;
}

// A fixed time keeps the text the same from run to run. It is cut to size, and with size 0 the
// buffer is not touched.
int32_t ZqFormatTimestamp(time_t, char* buffer, uint32_t size, int32_t) {
    if (size != 0) {
        std::snprintf(buffer, size, "%s", "2024-05-01 12:00:00");
    }
    return 0;
}

// Counted but not formatted, so a benchmark can tell that something was logged.
int32_t ZqFormatAndLogMsg(const char*, ...) {
    ++Host.logMessages;
    return 0;
}

const char* ZqSimpleErrorDescription(int32_t, char*, uint32_t) {
    return "host error";
}

// With formatTrace off the arguments are not even read, so just the caller's own work for the line
// is left.
int32_t ZqFormatAndWriteV(const char*, int32_t, const char* format, va_list args) {
    if (Host.formatTrace) {
        EmitTraceLine(format, args);
    }
    return 0;
}

int32_t ZqHexDump(const char*, const char* heading, const void* data, uint32_t length) {
    if (Host.formatTrace) {
        EmitHexDump(heading, data, length);
    }
    return 0;
}

// Sets the name alone; the three numbers keep what the caller put there, so they need values
// beforehand.
int32_t ZqHttpGetProtocol(ConversationContext*, const char** name, uint32_t*, uint32_t*,
                          uint32_t*) {
    *name = "WPX";
    return 0;
}

int32_t ZqHttpGetObjectURI(ConversationContext*, const char** uri) {
    if (Host.objectUri != nullptr) {
        *uri = Host.objectUri;
    }
    return 0;
}

int32_t ZqHttpGetContentOffset(ConversationContext*, uint32_t* offset) {
    *offset = Host.contentOffset;
    return 0;
}

int32_t ZqStrCmpCI(const char* a, const char* b) {
    return strcasecmp(a, b);
}

int32_t ZqStrCmpCIN(const char* a, const char* b, uint32_t count) {
    return strncasecmp(a, b, count);
}

// Returns the untruncated length, as vsnprintf does, so a result of size or more means the text
// was cut.
int32_t ZqSnprintf(char* buffer, uint32_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int written = std::vsnprintf(buffer, size, format, args);
    va_end(args);
    return written;
}

int32_t ZqAuthorizeNewConversation(ConversationContext*) {
    return 0;
}
int32_t ZqSetReceiveTimeout(ConversationContext*, int32_t) {
    return 0;
}
int32_t ZqEnlargeSendBuf(ConversationContext*, uint32_t) {
    return 0;
}
int32_t ZqSignalContext(ConversationContext*, int32_t) {
    return 0;
}
int32_t ZqThreadTidy(void) {
    return 0;
}

// The first item whose section and key match exactly, case included, is copied with its null:
// "yes" takes 4 bytes. The copy comes from ZqMalloc, so it is counted and has to go back through
// ZqFree. Null means no such item or no memory.
char* ZqGetContextStoreItemCopy(ConversationContext*, const char* section, const char* key) {
    for (size_t i = 0; i < Host.itemCount; ++i) {
        const StoreItem& item = Host.items[i];
        if (std::strcmp(item.section, section) != 0 || std::strcmp(item.key, key) != 0) {
            continue;
        }
        size_t size = std::strlen(item.value) + 1;
        auto* copy = static_cast<char*>(ZqMalloc(size));
        if (copy != nullptr) {
            std::memcpy(copy, item.value, size);
        }
        return copy;
    }
    return nullptr;
}

int32_t ZqBxrConnect(const void*, const char*, int32_t, AsyncActionCallback, int32_t, int32_t,
                     int32_t) {
    return 0;
}

// The reply the benchmark placed in the send buffer stays there.
int32_t ZqBxrSubmitRequest(uint32_t*, const void*, const char*, int32_t, ConversationContext*,
                           int32_t, const char*, uint32_t, int32_t, int32_t, int32_t, int32_t) {
    return 0;
}

int32_t ZqBxrEndConversation(uint32_t, const void*, const char*, int32_t, ConversationContext*,
                             int32_t, int32_t) {
    return 0;
}

}  // extern "C"
