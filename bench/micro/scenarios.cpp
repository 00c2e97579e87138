// The relayed request and its two references, the traced requests and their plain
// formatting baselines, the settings read and the conversation start.
#include "scenarios.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "connector/connector.h"
#include "trace_output.h"

namespace {

// Builds the benchmarks' scenarios: each has a set-up that brings the connector to a known state
// and a step that is repeated under measurement. The set-ups share OpenConversation, which fills
// the context, connects, admits a conversation and relays one request, and they check the
// resulting settings before a step may run. The connector's own step is set against hand-written
// ones that make the same host calls or write the same trace text. The steps reuse the context in
// Bench, so TearDown has to come last.
constexpr int32_t ConversationId = 26;
// Has to agree with the Content-Length in both headers below.
constexpr uint32_t BodySize = 96;
constexpr char RequestHeader[] =
    "POST /plvk/orders WPX/1.0\r\nHost: 127.0.0.1:8040\r\n"
    "Content-Type: application/octet-stream\r\nContent-Length: 96\r\n\r\n";
constexpr char ReplyHeader[] =
    "WPX/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 96\r\n\r\n";

// One item outside the Trace section: the settings are looked up in a store that is not empty, yet
// tracing stays off.
constexpr StoreItem TracingOff[] = {{"Operation", "timeout", "600"}};
// The row number is the data-trace mode that the row must produce; TracedSetUp checks this, so the
// rows cannot be reordered.
constexpr StoreItem TracedModes[4][2] = {
    {{"Trace", "trace", "yes"}, {"Trace", "data-trace", "no"}},
    {{"Trace", "trace", "yes"}, {"Trace", "data-trace", "headers"}},
    {{"Trace", "trace", "yes"}, {"Trace", "data-trace", "data"}},
    {{"Trace", "trace", "yes"}, {"Trace", "data-trace", "dump"}},
};
constexpr StoreItem AllSettings[] = {
    {"Trace", "trace", "yes"},
    {"Trace", "data-trace", "data"},
    {"Trace", "allmax", "4096"},
    {"Trace", "file", "plvk-trace.log"},
};

TraceCapture Captured;

// Copies the header without its null and puts the body right behind it. The body bytes run 3, 10,
// 17 and so on, wrapping at 256, so a dump meets printable and unprintable ones.
uint32_t FillMessage(char* buffer, const char* header) {
    size_t headerLength = std::strlen(header);
    std::memcpy(buffer, header, headerLength);
    for (uint32_t i = 0; i < BodySize; ++i) {
        buffer[headerLength + i] = static_cast<char>(i * 7 + 3);
    }
    return static_cast<uint32_t>(headerLength + BodySize);
}

// The reply is put in the send buffer in advance, because the host's submit call writes none. The
// context points into bench, so bench must stay where it is from here on.
void FillContext(Bench& bench) {
    ConversationContext& ctx = bench.ctx;
    ctx = ConversationContext{};
    ctx.conversationId = ConversationId;
    std::snprintf(ctx.label1, sizeof ctx.label1, "%s", "CL01");
    std::snprintf(ctx.label2, sizeof ctx.label2, "%s", "127.0.0.1:50123");
    ctx.receiveBuffer = bench.receive;
    ctx.receivedLength = FillMessage(bench.receive, RequestHeader);
    ctx.contentLength = BodySize;
    ctx.sendBuffer = bench.send;
    ctx.sendLength = FillMessage(bench.send, ReplyHeader);
}

// Connects, admits a conversation and relays one request, so that the
// settings are read before anything is measured.
const char* OpenConversation(Bench& bench, const StoreItem* items, size_t itemCount,
                             bool formatTrace) {
    // The size without the terminating null is the offset at which the request's body starts.
    UseQuietHost(items, itemCount, sizeof RequestHeader - 1, formatTrace);
    FillContext(bench);
    if (ConnectorMain(1, nullptr) != 0) {
        return "event 1 failed";
    }
    bench.ctx.state = ZqStateNewConversation;
    if (ConnectorMain(0, &bench.ctx) != 0) {
        return "the conversation was not admitted";
    }
    ConnectorMain(4, nullptr);
    bench.ctx.state = ZqStateRequestReady;
    // The state has to be unchanged after the request, since RelayStep calls again without setting
    // it.
    if (ConnectorMain(0, &bench.ctx) != 0 || bench.ctx.state != ZqStateRequestReady) {
        return "the first request failed";
    }
    const CtrData* data = ValidCtrData(&bench.ctx);
    // Equal stamps show that this conversation has read the current settings.
    if (data == nullptr || data->settingsStamp != SettingsStamp) {
        return "the trace settings were not read";
    }
    return nullptr;
}

// Makes sure that tracing is really off, as a traced request would make the figures of the
// untraced scenarios meaningless. OpenConversation has already shown that the data is valid, so
// the pointer needs no test.
const char* RelaySetUp(Bench& bench, int32_t) {
    const char* error = OpenConversation(bench, TracingOff, std::size(TracingOff), false);
    if (error != nullptr) {
        return error;
    }
    const CtrData* data = ValidCtrData(&bench.ctx);
    return data->trace == 0 && data->dataTrace == 0 ? nullptr : "tracing is on";
}

void RelayStep(Bench& bench) {
    ConnectorMain(0, &bench.ctx);
}

// The volatile access forces a load even where the result is unused; an ordinary read would be
// optimized away.
int32_t ReadVolatile(const int32_t& word) {
    return *static_cast<const volatile int32_t*>(&word);
}

// The least a relay does: the same host calls in the same order, and a read of
// each word that the connector reads on the way.
void FloorStep(Bench& bench) {
    ConversationContext* ctx = &bench.ctx;
    ReadVolatile(RegionConnected);
    // Here the pointer itself is read as volatile, and the reads of magic, stamps and flags below
    // go through it.
    auto* data = static_cast<CtrData*>(*static_cast<void* const volatile*>(&ctx->connectorData));
    ReadVolatile(ctx->state);
    static_cast<void>(*static_cast<const volatile uint16_t*>(&data->magic));
    const char* name = nullptr;
    uint32_t word1 = 0;
    uint32_t word2 = 0;
    uint32_t word3 = 0;
    ZqHttpGetProtocol(ctx, &name, &word1, &word2, &word3);
    ZqStrCmpCI(name, "WPX");
    static_cast<void>(*static_cast<const volatile std::time_t*>(&SettingsStamp));
    static_cast<void>(*static_cast<const volatile std::time_t*>(&data->settingsStamp));
    int32_t tracing = ReadVolatile(data->trace);
    ReadVolatile(data->dataTrace);
    ZqBxrSubmitRequest(&data->tca, RegionIdentity, LogPrefix, RegionKind, ctx, 0,
                       ctx->receiveBuffer, ctx->receivedLength, tracing, 0, 0, 0);
    ReadVolatile(data->shutdownRequested);
}

// The host calls of a relayed request alone: the same calls with the same
// arguments in the same order, and nothing read or decided besides.
void DirectStep(Bench& bench) {
    // Differs from FloorStep by the reads alone: the address that FloorStep finds through the
    // context is taken ready-made from bench.tca.
    ConversationContext* ctx = &bench.ctx;
    const char* name = nullptr;
    uint32_t words[3];
    ZqHttpGetProtocol(ctx, &name, &words[0], &words[1], &words[2]);
    ZqStrCmpCI(name, "WPX");
    ZqBxrSubmitRequest(bench.tca, RegionIdentity, LogPrefix, RegionKind, ctx, 0, ctx->receiveBuffer,
                       ctx->receivedLength, 0, 0, 0, 0);
}

const char* DirectSetUp(Bench& bench, int32_t arg) {
    const char* error = RelaySetUp(bench, arg);
    if (error != nullptr) {
        return error;
    }
    // Points into the connector's data, so it is valid only until TearDown frees that.
    bench.tca = &ValidCtrData(&bench.ctx)->tca;
    return nullptr;
}

// Needs bench.dataTrace to be set, as the dump mode has prefixes of its own.
void ExpectTrace(Bench& bench) {
    ExpectedTrace& expected = bench.expected;
    expected.requestName = "plvk/orders";
    expected.replyFirst = "200";
    expected.replySecond = "OK";
    expected.requestHeader = sizeof RequestHeader - 1;
    expected.replyHeader = sizeof ReplyHeader - 1;
    bool dump = bench.dataTrace == DataTraceDump;
    // Formatted in two stages: the conversation number goes in now, and the doubled percent sign
    // leaves a %04x for the offset of each dump line. Conversation 26 gives "1a>%04x " in dump
    // mode and "R [26] %04x " otherwise.
    std::snprintf(expected.requestPrefix, sizeof expected.requestPrefix,
                  dump ? "%x>%%04x " : "R [%d] %%04x ", ConversationId);
    std::snprintf(expected.replyPrefix, sizeof expected.replyPrefix,
                  dump ? "%x<%%04x " : "S [%d] %%04x ", ConversationId);
}

void BaselineLine(const char* format, ...) ZQ_PRINTF(1, 2);
// Goes through the same EmitTraceLine as the connector's trace, so the two sides differ just in
// the work before it.
void BaselineLine(const char* format, ...) {
    va_list args;
    va_start(args, format);
    EmitTraceLine(format, args);
    va_end(args);
}

// The final lines of one traced request, each formatted once with vsnprintf,
// and the same hex dumps.
void BaselineStep(Bench& bench) {
    const ConversationContext& ctx = bench.ctx;
    const ExpectedTrace& expected = bench.expected;
    int32_t mode = bench.dataTrace;
    // Modes 1 and 2 write the header as text and mode 2 adds a dump of the body; mode 3 dumps
    // header and body together, and mode 0 writes the two summary lines alone.
    bool headers = mode == DataTraceHeaders || mode == DataTraceData;
    BaselineLine("%s [%d:%s:%s] received %s message of %lu bytes", LogPrefix, ctx.conversationId,
                 ctx.label1, ctx.label2, expected.requestName,
                 static_cast<unsigned long>(ctx.receivedLength));
    if (headers) {
        // The precision stops the output at the end of the header, as the body follows without a
        // null between them.
        BaselineLine("%s [%d:%s:%s] Receive: %.*s", LogPrefix, ctx.conversationId, ctx.label1,
                     ctx.label2, static_cast<int>(expected.requestHeader), ctx.receiveBuffer);
    }
    if (mode == DataTraceData) {
        EmitHexDump(expected.requestPrefix, ctx.receiveBuffer + expected.requestHeader,
                    ctx.receivedLength - expected.requestHeader);
    } else if (mode == DataTraceDump) {
        // The whole request is 111 bytes of header and 96 of body, so it takes 13 dump lines, the
        // last with 15 bytes.
        EmitHexDump(expected.requestPrefix, ctx.receiveBuffer, ctx.receivedLength);
    }
    BaselineLine("%s [%d:%s:%s] returning %s-%s message of %lu bytes", LogPrefix,
                 ctx.conversationId, ctx.label1, ctx.label2, expected.replyFirst,
                 expected.replySecond, static_cast<unsigned long>(ctx.sendLength));
    if (headers) {
        BaselineLine("%s [%d:%s:%s] Send: %.*s", LogPrefix, ctx.conversationId, ctx.label1,
                     ctx.label2, static_cast<int>(expected.replyHeader), ctx.sendBuffer);
    }
    if (mode == DataTraceData) {
        EmitHexDump(expected.replyPrefix, ctx.sendBuffer + expected.replyHeader,
                    ctx.sendLength - expected.replyHeader);
    } else if (mode == DataTraceDump) {
        EmitHexDump(expected.replyPrefix, ctx.sendBuffer, ctx.sendLength);
    }
}

// The text that one step writes through the trace host.
size_t CapturedOutput(Bench& bench, void (*step)(Bench&), char* out, size_t size) {
    // The capture is emptied first and attached for this one step only; while measuring, formatted
    // text is dropped.
    Captured.length = 0;
    Capture = &Captured;
    step(bench);
    Capture = nullptr;
    size_t length = Captured.length < size ? Captured.length : size;
    std::memcpy(out, Captured.text, length);
    return length;
}

const char* TracedSetUp(Bench& bench, int32_t mode) {
    // mode is used three times: as the expected setting, as the row in TracedModes and, through
    // bench.dataTrace, to choose what BaselineStep writes.
    bench.dataTrace = mode;
    const char* error = OpenConversation(bench, TracedModes[mode], 2, true);
    if (error != nullptr) {
        return error;
    }
    const CtrData* data = ValidCtrData(&bench.ctx);
    if (data->trace != 1 || data->dataTrace != mode) {
        return "the trace settings are not the scenario's";
    }
    ExpectTrace(bench);
    // Static, because the two buffers together take 128 KB, a lot for a stack.
    static char connectorText[sizeof Captured.text];
    static char baselineText[sizeof Captured.text];
    size_t connectorLength = CapturedOutput(bench, RelayStep, connectorText, sizeof connectorText);
    size_t baselineLength = CapturedOutput(bench, BaselineStep, baselineText, sizeof baselineText);
    // Both steps must write the same bytes, or the ratio would compare different output. A
    // mismatch prints both texts and fails the scenario, so a change to the connector's trace
    // lines needs the same change in BaselineStep.
    if (connectorLength != baselineLength ||
        std::memcmp(connectorText, baselineText, connectorLength) != 0) {
        std::fprintf(stderr, "connector:\n%.*s\nbaseline:\n%.*s\n",
                     static_cast<int>(connectorLength), connectorText,
                     static_cast<int>(baselineLength), baselineText);
        return "the baseline does not write the connector's lines";
    }
    return nullptr;
}

// Tracing is on in the store but the host does not format, so the cost of reading the settings is
// not mixed with output.
const char* SettingsSetUp(Bench& bench, int32_t) {
    return OpenConversation(bench, AllSettings, std::size(AllSettings), false);
}

// Calls the reader directly, so the settings are read on each step and not just when a request
// finds them out of date.
void SettingsStep(Bench& bench) {
    ReadTraceSettings(&bench.ctx);
}

// The state is set once, here; StartStep does not set it again.
const char* StartSetUp(Bench& bench, int32_t) {
    const char* error = RelaySetUp(bench, 0);
    bench.ctx.state = ZqStateNewConversation;
    return error;
}

// The same call as RelayStep; the state in the context is what makes it start a conversation and
// not relay a request.
void StartStep(Bench& bench) {
    ConnectorMain(0, &bench.ctx);
}

}  // namespace

// The numbers after the argument are positions in this table: relay, at 2, is compared with 0 and
// then 1, and trace0, at 4, with 3. A row put in or moved shifts them, and a reference has to
// stand before its user, because its time must already be known.
const Scenario Scenarios[] = {
    {"relay_floor", "BM_RelayedRequestFloor", RelaySetUp, FloorStep, 0, -1, Comparison::None},
    {"relay_direct", "BM_RelayedRequestDirect", DirectSetUp, DirectStep, 0, -1, Comparison::None},
    {"relay", "BM_RelayedRequest", RelaySetUp, RelayStep, 0, 0, Comparison::Difference, 1},
    {"trace0_base", "BM_TracedRequestBaseline/data_trace:0", TracedSetUp, BaselineStep, 0, -1,
     Comparison::None},
    {"trace0", "BM_TracedRequest/data_trace:0", TracedSetUp, RelayStep, 0, 3, Comparison::Ratio},
    {"trace1_base", "BM_TracedRequestBaseline/data_trace:1", TracedSetUp, BaselineStep, 1, -1,
     Comparison::None},
    {"trace1", "BM_TracedRequest/data_trace:1", TracedSetUp, RelayStep, 1, 5, Comparison::Ratio},
    {"trace2_base", "BM_TracedRequestBaseline/data_trace:2", TracedSetUp, BaselineStep, 2, -1,
     Comparison::None},
    {"trace2", "BM_TracedRequest/data_trace:2", TracedSetUp, RelayStep, 2, 7, Comparison::Ratio},
    {"trace3_base", "BM_TracedRequestBaseline/data_trace:3", TracedSetUp, BaselineStep, 3, -1,
     Comparison::None},
    {"trace3", "BM_TracedRequest/data_trace:3", TracedSetUp, RelayStep, 3, 9, Comparison::Ratio},
    {"settings", "BM_ReadTraceSettings", SettingsSetUp, SettingsStep, 0, -1, Comparison::None},
    {"start", "BM_ConversationStart", StartSetUp, StartStep, 0, -1, Comparison::None},
};
const size_t ScenarioCount = std::size(Scenarios);

void TearDown(Bench& bench) {
    // The connector gets its last event while its data is still attached; only then is the block
    // freed, and the pointer is cleared so that the context does not keep a dead address.
    ConnectorMain(5, &bench.ctx);
    ZqFree(bench.ctx.connectorData);
    bench.ctx.connectorData = nullptr;
}
