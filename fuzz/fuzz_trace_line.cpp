// Trace lines with any labels and time texts: the line format the host gets
// must fit 255 characters, be well-formed, and render to the head, the
// conversation's identification and the caller's text (or a start of them,
// when the format had to be cut).
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "connector/connector.h"
#include "fuzz/checked_host.h"

namespace {

constexpr size_t LongHeader = 1024;

// Any bytes but NUL; a NUL becomes "%", so that labels full of it are common.
std::string PercentText(FuzzedDataProvider& input, size_t limit) {
    std::string text = input.ConsumeRandomLengthString(limit);
    std::replace(text.begin(), text.end(), '\0', '%');
    return text;
}

std::string ExpectedStart(const ConversationContext& ctx, bool withFile) {
    return (withFile ? TimestampRead() : std::string("Palvik connector: ")) + " [" +
           std::to_string(ctx.conversationId) + ":" +
           std::string(ctx.label1, strnlen(ctx.label1, sizeof ctx.label1)) + ":" +
           std::string(ctx.label2, strnlen(ctx.label2, sizeof ctx.label2)) + "] ";
}

// One caller format written once, so that the expected line and the traced
// one cannot drift apart.
template <class... Args>
void TraceCallerLine(ConversationContext& ctx, bool withFile, const char* format, Args... args) {
    char text[1024];
    std::snprintf(text, sizeof text, format, args...);
    ExpectTraceLine(format, ExpectedStart(ctx, withFile) + text);
    TraceMessage(&ctx, format, args...);
}

void TraceMessageLine(FuzzedDataProvider& input, ConversationContext& ctx, bool withFile) {
    std::string name = PercentText(input, 300);
    auto count = input.ConsumeIntegral<unsigned long>();
    switch (input.ConsumeIntegralInRange(0, 2)) {
    case 0:
        TraceCallerLine(ctx, withFile, "received %s message of %lu bytes", name.c_str(), count);
        break;
    case 1:
        TraceCallerLine(ctx, withFile, "returning %s-%s message of %lu bytes", name.c_str(), "x",
                        count);
        break;
    default:
        ExpectTraceLine("closing BXR TCA", ExpectedStart(ctx, withFile) + "closing BXR TCA");
        TraceMessage(&ctx, "closing BXR TCA");
        break;
    }
}

// The header line of a header-mode data trace: the header up to its first
// NUL, at most 1024 bytes, and " ..." when it is that long or longer.
void TraceHeaderLine(FuzzedDataProvider& input, FuzzConversation& conversation, bool withFile) {
    ConversationContext& ctx = *conversation.Ctx();
    std::string message = input.ConsumeRandomLengthString(3000);
    uint32_t headerLength = 0;
    bool receive = input.ConsumeBool();
    if (receive) {
        uint32_t offset =
            input.ConsumeIntegralInRange<uint32_t>(0, static_cast<uint32_t>(message.size()));
        SetContentOffset(offset);
        conversation.Receive(message, 0);
        headerLength = offset;
    } else {
        conversation.PlaceReply(message);
        size_t end = message.find("\r\n\r\n");
        headerLength = static_cast<uint32_t>(end == std::string::npos ? message.size() : end + 4);
    }
    std::string header = message.substr(0, std::min<size_t>(headerLength, LongHeader));
    header = header.substr(0, header.find('\0'));
    ExpectTraceLine(std::nullopt, ExpectedStart(ctx, withFile) +
                                      (receive ? "Receive: " : "Send: ") + header +
                                      (headerLength >= LongHeader ? " ..." : ""));
    static_cast<CtrData*>(ctx.connectorData)->dataTrace = DataTraceHeaders;
    size_t linesBefore = TraceLineCount();
    TraceData(&ctx, receive ? 0 : 1);
    Check(TraceLineCount() == linesBefore + 1, "a header trace wrote no line");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    ResetCheckedHost();
    {
        int32_t id = input.ConsumeIntegral<int32_t>();
        std::string label1 = PercentText(input, sizeof ConversationContext::label1);
        std::string label2 = PercentText(input, sizeof ConversationContext::label2);
        FuzzConversation conversation(id, label1, label2);
        Check(CreateCtrData(conversation.Ctx()) == 0, "no record");
        auto* record = static_cast<CtrData*>(conversation.Ctx()->connectorData);
        bool withFile = input.ConsumeBool();
        if (withFile) {
            record->traceFile = static_cast<char*>(ZqMalloc(1));
            record->traceFile[0] = '\0';
        }
        std::string timeText = input.ConsumeRandomLengthString(48);
        std::replace(timeText.begin(), timeText.end(), '\0', '%');
        ScriptTimestamp(timeText, input.ConsumeBool());
        for (int line = 0; line < 8 && input.remaining_bytes() > 0; ++line) {
            if (input.ConsumeBool()) {
                TraceMessageLine(input, *conversation.Ctx(), withFile);
            } else {
                TraceHeaderLine(input, conversation, withFile);
            }
        }
        ZqFree(record->traceFile);
        record->traceFile = nullptr;
        conversation.Discard();
    }
    Check(LiveBlocks() == 0, "blocks still live after the record was released");
    ReleaseCheckedHost();
    return 0;
}
