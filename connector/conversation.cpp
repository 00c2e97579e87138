// The conversation events: admission, the relayed request, the end of a
// conversation, and the region server's asynchronous requests.
#include <cstring>

#include "connector/connector.h"

namespace {

constexpr uint32_t DescriptionSize = 80;

// The two labels of the context, cut at their fields' ends and terminated.
struct ContextLabels {
    char first[sizeof(ConversationContext::label1) + 1];
    char second[sizeof(ConversationContext::label2) + 1];
};

ContextLabels LabelsOf(const ConversationContext* ctx) {
    ContextLabels labels{};
    // The host may leave a label without its NUL: never read past the field.
    std::memcpy(labels.first, ctx->label1, strnlen(ctx->label1, sizeof ctx->label1));
    std::memcpy(labels.second, ctx->label2, strnlen(ctx->label2, sizeof ctx->label2));
    return labels;
}

int32_t TraceFlag(CtrData* data) {
    return SharedLoad(data->trace) != 0 ? 1 : 0;
}

void MarkClosing(ConversationContext* ctx) {
    SharedStore(ctx->state, int32_t{ZqStateClosing});
}

// Logs the description of code; ZqClosing closes the conversation and counts as done.
[[gnu::noinline, gnu::cold]] int32_t ReportResult(ConversationContext* ctx, int32_t code) {
    char description[DescriptionSize];
    description[0] = '\0';
    const char* text = ZqSimpleErrorDescription(code, description, DescriptionSize);
    description[DescriptionSize - 1] = '\0';
    ZqFormatAndLogMsg("Palvik connector: %s", text != nullptr ? text : "");
    if (code == ZqClosing) {
        MarkClosing(ctx);
        return ZqOk;
    }
    return code;
}

int32_t ReceiveTimeout(ConversationContext* ctx) {
    int32_t timeout = DefaultReceiveTimeout;
    char* item = ZqGetContextStoreItemCopy(ctx, "Operation", "timeout");
    if (item == nullptr) {
        return timeout;
    }
    if (!TimeoutFromText(item, &timeout)) {
        ZqFormatAndLogMsg("Palvik connector: Illegal timeout \"%s\" specified in configuration",
                          item);
    }
    ZqFree(item);
    return timeout;
}

// Every step runs whatever the admission result; it is reported last.
[[gnu::noinline]] int32_t StartConversation(ConversationContext* ctx) {
    int32_t admission = ZqAuthorizeNewConversation(ctx);
    ZqSetReceiveTimeout(ctx, ReceiveTimeout(ctx));
    ctx->setupWord1 = 3;
    ctx->setupWord2 = 0;
    return admission == ZqOk ? ZqOk : ReportResult(ctx, admission);
}

bool IsWpx(ConversationContext* ctx) {
    const char* name = nullptr;
    uint32_t words[3];  // the host's; never read
    if (ZqHttpGetProtocol(ctx, &name, &words[0], &words[1], &words[2]) != ZqOk || name == nullptr) {
        return false;
    }
    return ZqStrCmpCI(name, "WPX") == 0;
}

[[gnu::noinline, gnu::cold]] int32_t RefuseForeignData(ConversationContext* ctx) {
    ContextLabels labels = LabelsOf(ctx);
    ZqFormatAndLogMsg("Palvik connector: [%d:%s:%s] Non-PLVK data received; closing conversation",
                      ctx->conversationId, labels.first, labels.second);
    MarkClosing(ctx);
    return ZqOk;
}

[[gnu::noinline, gnu::cold]] int32_t RefuseMissingData(ConversationContext* ctx) {
    ZqFormatAndLogMsg("Palvik connector: Missing or invalid connector data for conversation %d",
                      ctx->conversationId);
    return ZqBadConnectorData;
}

[[gnu::noinline]] void TraceReceived(ConversationContext* ctx) {
    const char* uri = nullptr;
    ZqHttpGetObjectURI(ctx, &uri);
    const char* name = "unrecognized";
    if (uri != nullptr) {
        name = uri[0] == '/' ? uri + 1 : uri;
    }
    TraceMessage(ctx, "received %s message of %lu bytes", name,
                 static_cast<unsigned long>(ctx->receivedLength));
    if (SharedLoad(ctx->state) == ZqStateClosing) {
        TraceMessage(ctx, "client closed conversation");
    }
}

[[gnu::noinline]] void TraceReply(ConversationContext* ctx) {
    ReplyWords words = ReplyWordsOf(ctx);
    TraceMessage(ctx, "returning %s-%s message of %lu bytes", words.first, words.second,
                 static_cast<unsigned long>(ctx->sendLength));
    if (SharedLoad(ctx->state) == ZqStateClosing) {
        TraceMessage(ctx, "server closing conversation");
    }
}

// The relay and the steps after it. Traced is false only when neither trace
// lines nor a data trace are on: that instance, every request's when tracing
// is off, then holds no trace state across the region call.
template <bool Traced>
int32_t Relayed(ConversationContext* ctx, CtrData* data) {
    int32_t tracing = Traced ? TraceFlag(data) : 0;
    if (tracing != 0) {
        TraceReceived(ctx);
    }
    if (Traced && data->dataTrace != DataTraceOff) {
        TraceData(ctx, 0);
    }

    int32_t result = ZqBxrSubmitRequest(&data->tca, RegionIdentity, LogPrefix, RegionKind, ctx, 0,
                                        ctx->receiveBuffer, ctx->receivedLength, tracing, 0, 0, 0);
    data->regionConversationOpen = 1;
    data->threadTidyNeeded = 1;
    if (result != ZqOk) [[unlikely]] {
        if (result != ZqReplyThenClose) {
            return ReportResult(ctx, result);
        }
        MarkClosing(ctx);
    }

    if (tracing != 0) {
        TraceReply(ctx);
    }
    if (Traced && data->dataTrace != DataTraceOff) {
        TraceData(ctx, 1);
    }
    if (SharedLoad(data->shutdownRequested) != 0) {
        MarkClosing(ctx);
        if (tracing != 0) {
            TraceMessage(ctx, "marked conversation for closing (KD shutting down)");
        }
    }
    return ZqOk;
}

[[gnu::noinline]] int32_t RelayTraced(ConversationContext* ctx, CtrData* data) {
    return Relayed<true>(ctx, data);
}

int32_t RelayRequest(ConversationContext* ctx, CtrData* data) {
    if (data == nullptr || data->magic != CtrDataMagic) {
        return RefuseMissingData(ctx);
    }
    if (!IsWpx(ctx)) {
        return RefuseForeignData(ctx);
    }
    if (data->settingsStamp != SharedLoad(SettingsStamp)) {
        ReadTraceSettings(ctx);
    }
    // Either word non-zero: one test for both.
    if ((SharedLoad(data->trace) | data->dataTrace) != 0) {
        return RelayTraced(ctx, data);
    }
    return Relayed<false>(ctx, data);
}

// ProcessConversation for a context that is there, with the record its
// caller took from connectorData (null or not).
int32_t ProcessState(ConversationContext* ctx, CtrData* data) {
    switch (SharedLoad(ctx->state)) {
    case ZqStateNewConversation:
        return StartConversation(ctx);
    case ZqStateRequestReady:
        return RelayRequest(ctx, data);
    default:
        return ZqOk;
    }
}

[[gnu::noinline, gnu::cold]] int32_t RefuseUnconnected() {
    ZqFormatAndLogMsg(
        "Palvik connector: Unable to process conversation: not connected to a BXR region");
    return ZqNotConnected;
}

// Out of line: a conversation's first event comes here once.
[[gnu::noinline]] int32_t ProcessFirstEvent(ConversationContext* ctx) {
    int32_t result = CreateCtrData(ctx);
    return result != ZqOk ? result : ProcessConversation(ctx);
}

// A trace line of AsyncAction, which runs beside the conversation's events:
// the reader count keeps the trace file name alive while the line is written.
void TraceAsync(ConversationContext* ctx, CtrData* data, const char* text) {
    TraceFileReadGuard reading(data);
    if (SharedLoad(data->trace) != 0) {
        TraceMessage(ctx, "%s", text);
    }
}

}  // namespace

ReplyWords ReplyWordsOf(ConversationContext* ctx) {
    ReplyWords words{};
    char* reply = ctx->sendBuffer;
    if (reply == nullptr) {
        return words;
    }
    uint32_t length = ctx->sendLength;
    // The host keeps room for this byte behind the reply.
    reply[length] = '\0';
    uint32_t i = 0;
    auto inWord = [&] { return i < length && reply[i] != '\0' && !IsSpace(reply[i]); };
    auto skipSpace = [&] {
        while (i < length && reply[i] != '\0' && IsSpace(reply[i])) ++i;
    };
    auto copyWord = [&](char* out, uint32_t limit) {
        uint32_t n = 0;
        for (; n < limit && inWord(); ++n) out[n] = reply[i++];
        out[n] = '\0';
    };
    skipSpace();
    while (inWord()) ++i;
    skipSpace();
    copyWord(words.first, sizeof words.first - 1);
    skipSpace();
    copyWord(words.second, sizeof words.second - 1);
    return words;
}

int32_t ProcessConversation(ConversationContext* ctx) {
    if (ctx == nullptr) {
        return ReportResult(ctx, ZqNoContext);
    }
    return ProcessState(ctx, ConnectorData(ctx));
}

// The record is taken from connectorData once, here, for the whole event.
int32_t ConversationEvent(ConversationContext* ctx) {
    if (SharedLoad(RegionConnected) == 0) {
        return RefuseUnconnected();
    }
    CtrData* data = ctx == nullptr ? nullptr : ConnectorData(ctx);
    if (data == nullptr) {
        return ProcessFirstEvent(ctx);
    }
    return ProcessState(ctx, data);
}

int32_t EndConversation(ConversationContext* ctx) {
    CtrData* data = ConnectorData(ctx);
    if (data == nullptr) {
        return ZqOk;
    }
    if (data->magic != CtrDataMagic) {
        return ZqClosing;
    }
    int32_t result = ZqOk;
    if (data->regionConversationOpen != 0) {
        int32_t tracing = TraceFlag(data);
        if (tracing != 0) {
            TraceMessage(ctx, "closing BXR TCA");
        }
        result =
            ZqBxrEndConversation(data->tca, RegionIdentity, LogPrefix, RegionKind, ctx, tracing, 0);
        data->regionConversationOpen = 0;
        data->threadTidyNeeded = 1;
    }
    if (data->threadTidyNeeded != 0) {
        ZqThreadTidy();
    }
    ZqFree(SwapTraceFile(data, nullptr));
    return result;
}

extern "C" int32_t AsyncAction(AsyncRequest* request) {
    if (request == nullptr) {
        ZqFormatAndLogMsg("Palvik connector: AsyncAction: Null async request");
        return -1;
    }
    ConversationContext* ctx = request->conversation;
    // A record without the mark is not ours to write into: treat it as none.
    CtrData* data = ctx == nullptr ? nullptr : ValidCtrData(ctx);
    if (data == nullptr) {
        if (request->action == ZqAsyncShutdown) {
            return 0;
        }
        ZqFormatAndLogMsg("Palvik connector: AsyncAction: Null connector or connector data");
        return -1;
    }
    {
        TraceFileReadGuard reading(data);
        if (SharedLoad(data->trace) != 0) {
            TraceMessage(ctx, "AsyncAction: request for action %d, mode %d, %lu bytes of data",
                         request->action, request->mode,
                         static_cast<unsigned long>(request->dataLength));
        }
    }
    ContextLabels labels{};
    switch (request->action) {
    case ZqAsyncSend:
        labels = LabelsOf(ctx);
        TraceAsync(ctx, data, "AsyncAction: send request received and rejected");
        ZqFormatAndLogMsg(
            "Palvik connector: [%d:%s:%s] AsyncAction: Async send request from "
            "BXR: not supported for this protocol",
            ctx->conversationId, labels.first, labels.second);
        return -1;
    case ZqAsyncShutdown:
        TraceAsync(ctx, data, "AsyncAction: shutdown request");
        SharedStore(data->shutdownRequested, int32_t{1});
        return 0;
    case ZqAsyncClose:
        TraceAsync(ctx, data, "AsyncAction: close request");
        ZqSignalContext(ctx, 1);
        return 0;
    default:
        labels = LabelsOf(ctx);
        ZqFormatAndLogMsg("Palvik connector: [%d:%s:%s] AsyncAction: Unrecognized request code %d",
                          ctx->conversationId, labels.first, labels.second, request->action);
        return -1;
    }
}
