// The host log, trace lines and hex dumps.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "plvk-host/output/hexdump.h"
#include "plvk-host/output/output.h"
#include "zq_host.h"

namespace plvk {

namespace {

// Room for the connector's lines, which are far shorter, and a line end.
constexpr size_t ShortText = 512;

// The formatted text, with a line end behind it when lineEnd: in small when
// it fits, otherwise in large, formatted a second time.
std::string_view FormattedText(char (&small)[ShortText], std::string& large, bool lineEnd,
                               const char* format, va_list args) {
    va_list again;
    va_copy(again, args);
    int length = std::vsnprintf(small, sizeof small - 1, format, args);
    if (length < 0) {
        va_end(again);
        static constexpr char Unformattable[] = "(unformattable text)\n";
        std::memcpy(small, Unformattable, sizeof Unformattable);
        return {small, sizeof Unformattable - (lineEnd ? 1 : 2)};
    }
    auto size = static_cast<size_t>(length);
    if (size < sizeof small - 1) {
        va_end(again);
        small[size] = '\n';
        return {small, size + (lineEnd ? 1 : 0)};
    }
    try {
        large.resize(size + 1);
    } catch (const std::exception&) {
        va_end(again);
        throw;
    }
    // The same text as the first pass, into room measured by it.
    static_cast<void>(std::vsnprintf(large.data(), size + 1, format, again));
    va_end(again);
    large[size] = '\n';
    return {large.data(), size + (lineEnd ? 1 : 0)};
}

}  // namespace

extern "C" {

int32_t ZqFormatAndLogMsg(const char* format, ...) {
    if (format == nullptr) return ZqBadArgument;
    va_list args;
    va_start(args, format);
    int32_t result = ZqOk;
    try {
        char small[ShortText];
        std::string large;
        result = WriteHostLogLine(FormattedText(small, large, false, format, args))
                     ? ZqOk
                     : ZqOutputFailed;
    } catch (const std::exception&) {
        result = ZqNoMemory;
    }
    va_end(args);
    return result;
}

int32_t ZqFormatAndWriteV(const char* file, int32_t reserved, const char* format, va_list args) {
    if (format == nullptr) return ZqBadArgument;
    try {
        char small[ShortText];
        std::string large;
        return WriteTraceText(file, FormattedText(small, large, true, format, args));
    } catch (const std::exception&) {
        return ZqNoMemory;
    }
}

// A count of 0 writes nothing.
int32_t ZqHexDump(const char* file, const char* heading, const void* data, uint32_t length) {
    if (length == 0) return ZqOk;
    if (data == nullptr || heading == nullptr) return ZqBadArgument;
    try {
        return WriteTraceText(
            file, HexDumpText(heading, static_cast<const unsigned char*>(data), length));
    } catch (const std::exception&) {
        return ZqNoMemory;
    }
}

}  // extern "C"

}  // namespace plvk
