// The host log, trace lines and hex dumps.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "devhost/hexdump.h"
#include "devhost/host_codes.h"
#include "devhost/output.h"

namespace {

// The formatted text, with room for a line end behind it.
std::string FormattedText(const char* format, va_list args) {
    // A text of up to 511 characters is formatted once, on the stack. For a longer one the first
    // pass only measures, and a second formats it into a string of that size.
    char small[512];
    va_list again;
    // vsnprintf uses up args, so the second pass needs a copy taken before the first.
    va_copy(again, args);
    int length = std::vsnprintf(small, sizeof small, format, args);
    if (length < 0) {
        va_end(again);
        return "(unformattable text)";
    }
    if (static_cast<size_t>(length) < sizeof small) {
        va_end(again);
        std::string text;
        // The byte to spare lets ZqFormatAndWriteV append its line end without another allocation.
        text.reserve(static_cast<size_t>(length) + 1);
        text.assign(small, static_cast<size_t>(length));
        return text;
    }
    std::string text(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, again);
    va_end(again);
    // Drops the byte that held vsnprintf's terminating null; the capacity stays for a line end.
    text.resize(static_cast<size_t>(length));
    return text;
}

}  // namespace

extern "C" {

int32_t ZqFormatAndLogMsg(const char* format, ...) {
    if (format == nullptr) return ZqBadArgument;
    try {
        va_list args;
        va_start(args, format);
        std::string text = FormattedText(format, args);
        va_end(args);
        return WriteHostLogLine(text) ? ZqOk : ZqOutputFailed;
    } catch (const std::exception&) {
        // No exception may cross the C interface, so it becomes a result code.
        return ZqNoMemory;
    }
}

int32_t ZqFormatAndWriteV(const char* file, int32_t reserved, const char* format, va_list args) {
    if (format == nullptr) return ZqBadArgument;
    try {
        std::string line = FormattedText(format, args);
        line += '\n';
        return WriteTraceText(file, line);
    } catch (const std::exception&) {
        return ZqNoMemory;
    }
}

// A count of 0 writes nothing.
int32_t ZqHexDump(const char* file, const char* heading, const void* data, uint32_t length) {
    // Tested before the pointers, so null data with length 0 counts as success.
    if (length == 0) return ZqOk;
    if (data == nullptr || heading == nullptr) return ZqBadArgument;
    try {
        return WriteTraceText(file, HexDumpText(heading, static_cast<const unsigned char*>(data), length));
    } catch (const std::exception&) {
        return ZqNoMemory;
    }
}

}  // extern "C"
