// Per-conversation trace settings, trace lines and data traces.
#include <algorithm>
#include <charconv>
#include <cstdarg>
#include <cstring>

#include "connector/connector.h"

namespace {

// Bounds the composed format, not the finished line: the arguments are expanded later, in
// ZqFormatAndWriteV.
constexpr uint32_t LineFormatSize = 256;
constexpr uint32_t TimeTextSize = 40;
constexpr uint32_t DumpPrefixSize = 32;
// The same number stands in TraceData's "%.1024s"; change both together.
constexpr uint32_t LongHeader = 1024;

int32_t DataTraceModeOf(const char* value) {
    std::optional<DataTraceMode> mode = DataTraceModeFrom<ZqStrCmpCI, ZqStrCmpCIN>(value);
    if (!mode) {
        ZqFormatAndLogMsg("Palvik connector: Unrecognized data-trace option \"%s\"", value);
        return DataTraceOff;
    }
    return *mode;
}

// A result of 0 means no limit to TraceData, so an absent or illegal value leaves the dump uncut.
// "100" gives 100, "100k" is logged and gives 0, and "-1" wraps to 4294967295.
uint32_t AllMaxSetting(const char* value) {
    uint32_t allMax = 0;
    if (value == nullptr || value[0] == '\0') {
        return 0;
    }
    if (!AllMaxFromText(value, &allMax)) {
        ZqFormatAndLogMsg("Palvik connector: Illegal value \"%s\" for \"allmax\" parameter", value);
        return 0;
    }
    return allMax;
}

// Takes ownership of copy, the name the store holds now (or null).
void HoldTraceFile(CtrData* data, char* copy) {
    const char* held = TraceFileName(data);
    if (held == nullptr) {
        SwapTraceFile(data, copy);
    } else if (copy != nullptr && std::strcmp(held, copy) == 0) {
        // Same name: the held string stays where it is, so the new copy is the one to free.
        ZqFree(copy);
    } else {
        // A removed item comes here too: copy is null then, and the swap leaves no name held.
        ZqFree(SwapTraceFile(data, copy));
    }
}

// A format text built in a fixed buffer. A piece that must stay whole (a
// directive, a doubled "%") and does not fit ends it, so that a cut format is
// still well-formed and takes exactly the arguments it shows.
struct FormatBuilder {
    char* text;
    size_t capacity;  // characters, the NUL excluded
    size_t length;
    // Once set it stays set and later appends do nothing, so a short piece cannot slip in behind a
    // dropped one.
    bool full;
};

void AppendCut(FormatBuilder& b, const char* piece, size_t size) {
    if (b.full) {
        return;
    }
    size_t room = b.capacity - b.length;
    if (size > room) {
        size = room;
        b.full = true;
    }
    std::memcpy(b.text + b.length, piece, size);
    b.length += size;
}

// With one character left, "%%" is dropped entirely: a lone "%" would leave the format ending in
// an unfinished directive.
void AppendWhole(FormatBuilder& b, const char* piece, size_t size) {
    if (b.full || size > b.capacity - b.length) {
        b.full = true;
        return;
    }
    std::memcpy(b.text + b.length, piece, size);
    b.length += size;
}

// At most limit bytes of text, each "%" doubled so that it prints as itself.
void AppendLiteral(FormatBuilder& b, const char* text, size_t limit) {
    // strnlen lets a label fill its whole array without a NUL. The limit counts source bytes,
    // before any doubling.
    size_t length = strnlen(text, limit);
    while (length > 0 && !b.full) {
        const auto* percent = static_cast<const char*>(std::memchr(text, '%', length));
        size_t run = percent == nullptr ? length : static_cast<size_t>(percent - text);
        AppendCut(b, text, run);
        if (percent != nullptr && !b.full) {
            AppendWhole(b, "%%", 2);
            ++run;
        }
        text += run;
        length -= run;
    }
}

// The index just past the printf directive that starts at format[start].
size_t DirectiveEnd(const char* format, size_t start) {
    // Passes flags, width, precision and length letters in printf's order, then the conversion
    // letter: "%-5.2lf" at 0 gives 7. strchr would also match the closing NUL, so the loops test
    // for it first.
    size_t i = start + 1;
    if (format[i] == '%') {
        return i + 1;
    }
    while (format[i] != '\0' && std::strchr("-+ #0'", format[i]) != nullptr) ++i;
    while (format[i] == '*' || (format[i] >= '0' && format[i] <= '9')) ++i;
    if (format[i] == '.') {
        ++i;
        while (format[i] == '*' || (format[i] >= '0' && format[i] <= '9')) ++i;
    }
    while (format[i] != '\0' && std::strchr("hlLqjzt", format[i]) != nullptr) ++i;
    // A format that ends inside a directive yields the index of its NUL, so the caller does not
    // step past the end.
    return format[i] == '\0' ? i : i + 1;
}

void AppendFormat(FormatBuilder& b, const char* format) {
    size_t length = std::strlen(format);
    size_t i = 0;
    // Plain text may be cut anywhere, a directive only left out whole. Everything behind it goes
    // too, so the arguments left without a directive are the last ones, which printf-style
    // formatting ignores.
    while (i < length && !b.full) {
        const auto* percent = static_cast<const char*>(std::memchr(format + i, '%', length - i));
        size_t runEnd = percent == nullptr ? length : static_cast<size_t>(percent - format);
        AppendCut(b, format + i, runEnd - i);
        i = runEnd;
        if (i < length && !b.full) {
            size_t end = DirectiveEnd(format, i);
            AppendWhole(b, format + i, end - i);
            i = end;
        }
    }
}

// The line format of the template "%s [%d:%s:%s] %s": the head and the
// labels as literal text, the caller's format as it is. Built by hand rather
// than by a second formatting pass, which cost more than the line itself.
void ComposeLineFormat(char (&lineFormat)[LineFormatSize], const char* head,
                       const ConversationContext* ctx, const char* format) {
    // One character is kept back for the NUL. With head "Palvik connector: ", id 7, labels "A" and
    // "B" and format "%s: x" the result is "Palvik connector:  [7:A:B] %s: x".
    FormatBuilder b{lineFormat, LineFormatSize - 1, 0, false};
    char number[16];
    auto [numberEnd, error] = std::to_chars(number, number + sizeof number, ctx->conversationId);
    AppendLiteral(b, head, TimeTextSize);
    AppendCut(b, " [", 2);
    AppendCut(b, number, static_cast<size_t>(numberEnd - number));
    AppendCut(b, ":", 1);
    AppendLiteral(b, ctx->label1, sizeof ctx->label1);
    AppendCut(b, ":", 1);
    AppendLiteral(b, ctx->label2, sizeof ctx->label2);
    AppendCut(b, "] ", 2);
    AppendFormat(b, format);
    lineFormat[b.length] = '\0';
}

struct Message {
    const char* bytes;
    uint32_t length;
};

Message MessageOf(const ConversationContext* ctx, int32_t direction) {
    const char* bytes = direction == 0 ? ctx->receiveBuffer : ctx->sendBuffer;
    uint32_t length = direction == 0 ? ctx->receivedLength : ctx->sendLength;
    if (bytes == nullptr) {
        // An empty text instead of a null pointer, so the header search and "%.*s" can use bytes
        // without a test.
        return {"", 0};
    }
    return {bytes, length};
}

// Offset just past the first CR LF CR LF within the reply, or its length.
uint32_t ReplyHeaderLength(Message reply) {
    // Written as a sum because length - 4 would wrap for a reply under four bytes.
    for (uint32_t i = 0; i + 4 <= reply.length; ++i) {
        if (std::memcmp(reply.bytes + i, "\r\n\r\n", 4) == 0) {
            return i + 4;
        }
    }
    return reply.length;
}

struct DataSpan {
    uint32_t headerLength;
    uint32_t count;
};

// The host's content offset and length, kept inside the received message.
DataSpan RequestSpan(ConversationContext* ctx, Message request) {
    // Stays 0 if the host sets no offset; the message then counts as content from its first byte.
    uint32_t offset = 0;
    ZqHttpGetContentOffset(ctx, &offset);
    // The offset is cut first, so that the subtraction below cannot wrap. A 100-byte message with
    // offset 80 and content length 50 gives 80 and 20.
    uint32_t headerLength = std::min(offset, request.length);
    return {headerLength, std::min(ctx->contentLength, request.length - headerLength)};
}

DataSpan ReplySpan(Message reply) {
    uint32_t headerLength = ReplyHeaderLength(reply);
    return {headerLength, reply.length - headerLength};
}

}  // namespace

// *value is written even when the result is false: "12x" leaves 12 there.
bool AllMaxFromText(const char* text, uint32_t* value) {
    AllMaxReading reading = AllMaxOf(text);
    *value = reading.value;
    return reading.legal;
}

int32_t ReadTraceSettings(ConversationContext* ctx) {
    if (ctx == nullptr) {
        return ZqNoContext;
    }
    CtrData* data = ValidCtrData(ctx);
    if (data == nullptr) {
        return ZqNoContext;
    }
    // Taken before the items: taken after them, a stamp moved during the reading could be recorded
    // beside older values.
    data->settingsStamp = SharedLoad(SettingsStamp);

    char* item = ZqGetContextStoreItemCopy(ctx, "Trace", "trace");
    SharedStore(data->trace, int32_t{TraceOnFrom(item)});
    ZqFree(item);

    item = ZqGetContextStoreItemCopy(ctx, "Trace", "data-trace");
    data->dataTrace = DataTraceModeOf(item);
    ZqFree(item);

    item = ZqGetContextStoreItemCopy(ctx, "Trace", "allmax");
    data->allMax = AllMaxSetting(item);
    ZqFree(item);

    HoldTraceFile(data, ZqGetContextStoreItemCopy(ctx, "Trace", "file"));
    return ZqOk;
}

int32_t TraceMessage(ConversationContext* ctx, const char* format, ...) {
    if (ctx == nullptr || format == nullptr) {
        return ZqNoContext;
    }
    CtrData* data = ConnectorData(ctx);
    if (data == nullptr) {
        return ZqNoContext;
    }
    const char* traceFile = TraceFileName(data);
    char timeText[TimeTextSize] = "";
    const char* head = LogPrefix;
    if (traceFile != nullptr) {
        ZqFormatTimestamp(std::time(nullptr), timeText, TimeTextSize, 2);
        timeText[TimeTextSize - 1] = '\0';
        head = timeText;
    }
    char lineFormat[LineFormatSize];
    // The head and the labels contribute no directive, so args line up with the caller's format
    // from its first one.
    ComposeLineFormat(lineFormat, head, ctx, format);

    va_list args;
    va_start(args, format);
    int32_t result = ZqFormatAndWriteV(traceFile, 0, lineFormat, args);
    va_end(args);
    return result;
}

int32_t TraceData(ConversationContext* ctx, int32_t direction) {
    if (ctx == nullptr) {
        return ZqNoContext;
    }
    CtrData* data = ValidCtrData(ctx);
    if (data == nullptr) {
        return ZqNoContext;
    }
    int32_t mode = data->dataTrace;
    if (mode != DataTraceHeaders && mode != DataTraceData && mode != DataTraceDump) {
        return ZqOk;
    }
    Message message = MessageOf(ctx, direction);
    const char* traceFile = TraceFileName(data);
    char dumpPrefix[DumpPrefixSize];
    dumpPrefix[0] = '\0';
    if (mode == DataTraceDump) {
        // Formatted twice: "%%04x" comes out here as "%04x", which the dump fills with each line's
        // offset. Id 26 on a received message gives "1a>%04x ".
        ZqSnprintf(dumpPrefix, DumpPrefixSize, "%x%c%%04x ",
                   static_cast<unsigned>(ctx->conversationId), direction == 0 ? '>' : '<');
        // This mode dumps the whole message, header included, and allMax does not apply to it.
        ZqHexDump(traceFile, dumpPrefix, message.bytes, message.length);
        return ZqOk;
    }

    DataSpan span = direction == 0 ? RequestSpan(ctx, message) : ReplySpan(message);
    const char* label = direction == 0 ? "Receive" : "Send";
    // The message need not end in a NUL, so both forms bound the text by a precision.
    if (span.headerLength >= LongHeader) {
        TraceMessage(ctx, "%s: %.1024s ...", label, message.bytes);
    } else {
        TraceMessage(ctx, "%s: %.*s", label, static_cast<int>(span.headerLength), message.bytes);
    }
    uint32_t count = span.count;
    // With allMax 100, 250 bytes of content are dumped as 100; the header line above is not
    // limited by it.
    if (data->allMax != 0 && count > data->allMax) {
        count = data->allMax;
    }
    if (mode == DataTraceData && count != 0) {
        ZqSnprintf(dumpPrefix, DumpPrefixSize, "%c [%d] %%04x ", label[0], ctx->conversationId);
        ZqHexDump(traceFile, dumpPrefix, message.bytes + span.headerLength, count);
    }
    return ZqOk;
}
