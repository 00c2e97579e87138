// One conversation as a host could drive it: admission, requests with any
// received bytes, replies, content offsets, relay results and trace settings,
// asynchronous requests, and event 5; afterwards nothing may be left live.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstring>

#include "connector/connector.h"
#include "fuzz/checked_host.h"
#include "fuzz/text_input.h"

namespace {

// What the region answers the next request.
int32_t scriptedRelay = 0;

// Up to field bytes are drawn, so a label can fill its field entirely. NULs are taken out, which
// may leave it shorter than what was drawn.
std::string LabelText(FuzzedDataProvider& input, size_t field) {
    std::string label = input.ConsumeRandomLengthString(field);
    label.erase(std::remove(label.begin(), label.end(), '\0'), label.end());
    return label;
}

// Draws nothing, one of the usual texts or up to 64 random bytes. With three usual texts the
// choice runs from 0 to 4: 0 is nullopt, 2 the second text, 4 the random one.
std::optional<std::string> PickText(FuzzedDataProvider& input,
                                    std::initializer_list<const char*> usual) {
    size_t choice = input.ConsumeIntegralInRange<size_t>(0, usual.size() + 1);
    if (choice == 0) return std::nullopt;
    if (choice <= usual.size()) return std::string(usual.begin()[choice - 1]);
    return input.ConsumeRandomLengthString(64);
}

void ScriptSettings(FuzzedDataProvider& input) {
    SetConfigItem("Trace", "trace", PickText(input, {"y", "Yes", "no"}));
    SetConfigItem("Trace", "data-trace", PickText(input, {"no", "headers", "data", "dump", "all"}));
    SetConfigItem("Trace", "allmax", PickText(input, {"0", "16", "4294967295", "4k"}));
    SetConfigItem("Trace", "file", PickText(input, {"trace.log", "", "other.log"}));
    // The new items are followed either by a moved SettingsStamp or by event 4 or 6, so both ways
    // are exercised between requests.
    if (input.ConsumeBool()) {
        SharedStore(SettingsStamp, SharedLoad(SettingsStamp) + 1);
    } else {
        ConnectorMain(input.ConsumeBool() ? 4 : 6, nullptr);
    }
}

// The fixed values make sure that 5 and 10, which CheckRequest treats apart, come up often, next
// to 7 as a code that is passed on. SendEvent and EndEvent also draw their authorization and end
// results here.
int32_t RelayResult(FuzzedDataProvider& input) {
    switch (input.ConsumeIntegralInRange(0, 4)) {
    case 0:
        return 0;
    case 1:
        return 5;
    case 2:
        return 10;
    case 3:
        return 7;
    default:
        return input.ConsumeIntegral<int32_t>();
    }
}

// The last case may give a number that is no known state; SendEvent then expects the answer 0.
int32_t ConversationState(FuzzedDataProvider& input) {
    switch (input.ConsumeIntegralInRange(0, 3)) {
    case 0:
        return ZqStateRequestReady;
    case 1:
        return ZqStateNewConversation;
    case 2:
        return ZqStateClosing;
    default:
        return input.ConsumeIntegral<int32_t>();
    }
}

// Has to run before ConnectorMain(0), because it sets up what the connector will be told during
// that call.
void ScriptRequest(FuzzedDataProvider& input, FuzzConversation& conversation) {
    SetResult("ZqHttpGetProtocol", input.ConsumeIntegralInRange(0, 8) == 0 ? 1 : 0);
    SetProtocol(PickText(input, {"WPX", "wpx", "HTTP"}));
    SetObjectUri(PickText(input, {"/", "//x", "/service", "plain"}));
    SetContentOffset(input.ConsumeBool()
                         ? std::optional<uint32_t>(input.ConsumeIntegral<uint32_t>())
                         : std::nullopt);
    // Drawn before the reply, which is dropped or kept according to it, and stored for
    // CheckRequest to compare with afterwards.
    scriptedRelay = RelayResult(input);
    auto tca = input.ConsumeBool() ? std::optional<uint32_t>(input.ConsumeIntegral<uint32_t>())
                                   : std::nullopt;
    // Static, so that views into them can outlast this function: the relay happens later, inside
    // ConnectorMain. Reply and message have a string each, so taking the second does not overwrite
    // the first.
    static std::string replyText;
    static std::string message;
    std::optional<std::string_view> reply;
    if (input.ConsumeBool()) reply = TakeText(input, 2048, replyText);
    // The region places a reply only with the two results that carry one.
    if (scriptedRelay != 0 && scriptedRelay != 5) reply.reset();
    ScriptRegion(scriptedRelay, reply, tca);
    // Drawn apart from the message, so the declared length may be shorter or far longer than what
    // was received.
    uint32_t contentLength = input.ConsumeIntegral<uint32_t>();
    conversation.Receive(TakeText(input, 4096, message), contentLength);
}

// What a request may answer: 1 only without a valid record, a relay code
// only when it was relayed and is neither 5 nor 10.
void CheckRequest(const FuzzConversation& conversation, int32_t result, size_t submitsBefore,
                  bool hadRecord) {
    // The submit count is the evidence of a relay, as a result of 0 alone could mean either a
    // relayed or a dropped request.
    bool relayed = SubmitCount() > submitsBefore;
    if (!hadRecord) {
        Check(result == 1 && !relayed, "a request without a valid record was not refused with 1");
        return;
    }
    if (!relayed) {
        Check(result == 0 && conversation.Ctx()->state == ZqStateClosing,
              "a request not relayed left the state open");
        return;
    }
    int32_t code = scriptedRelay;
    // With 5 or 10 the caller gets 0 and learns of the end through the closing state; 7 comes back
    // as 7.
    int32_t expected = code == 5 || code == 10 ? 0 : code;
    Check(result == expected, "relay result passed on wrongly");
    if (code == 5 || code == 10)
        Check(conversation.Ctx()->state == ZqStateClosing, "relay 5 or 10 did not close");
}

void SendEvent(FuzzedDataProvider& input, FuzzConversation& conversation) {
    int32_t state = ConversationState(input);
    if (state == ZqStateRequestReady) ScriptRequest(input, conversation);
    SetResult("ZqAuthorizeNewConversation", RelayResult(input));
    // One value in thirteen makes an allocation fail, which leads to the answer 7 when it hits the
    // record.
    FailAllocation(input.ConsumeIntegralInRange(0, 12) == 0 ? 1 : 0, true);
    // This and the values below are taken before the call, which may change them; the checks need
    // the state the connector started from.
    bool connected = SharedLoad(RegionConnected) != 0;
    bool withContext = input.ConsumeIntegralInRange(0, 16) != 0;
    ConversationContext* ctx = withContext ? conversation.Ctx() : nullptr;
    // Set after ScriptRequest, so that nothing done while receiving can replace the drawn state.
    conversation.Ctx()->state = state;
    // A missing record is created before the request is looked at.
    bool hadRecord =
        ConnectorData(conversation.Ctx()) == nullptr || ValidCtrData(conversation.Ctx()) != nullptr;
    size_t submitsBefore = SubmitCount();

    int32_t result = ConnectorMain(0, ctx);
    // Withdraws a failure that was not used up, so it cannot strike in a later step.
    FailAllocation(0);
    // The order of these checks is the order of precedence: an event without connection and
    // without context must answer 9, not 6.
    if (!connected) {
        Check(result == 9, "event 0 before the connection did not answer 9");
        return;
    }
    if (!withContext) {
        Check(result == 6, "event 0 without a context did not answer 6");
        return;
    }
    // A missing record is created during the call, so none afterwards means that the allocation
    // failed.
    if (ConnectorData(ctx) == nullptr) {
        Check(result == 7, "a failed record allocation did not answer 7");
        return;
    }
    if (state == ZqStateRequestReady) CheckRequest(conversation, result, submitsBefore, hadRecord);
    // The answer to a new conversation is left unchecked here, since it depends on the scripted
    // authorization.
    if (state != ZqStateRequestReady && state != ZqStateNewConversation)
        Check(result == 0, "idle state answered");
    conversation.CheckIntact();
}

// Mode and length are unrestricted, and one request in nine names no conversation. No result is
// checked here; blocks left behind show up in the count at the end.
void SendAsyncRequest(FuzzedDataProvider& input, FuzzConversation& conversation) {
    AsyncRequest request{};
    request.conversation = input.ConsumeIntegralInRange(0, 8) != 0 ? conversation.Ctx() : nullptr;
    request.action = input.ConsumeIntegralInRange(0, 5);
    request.mode = input.ConsumeIntegral<int32_t>();
    request.dataLength = input.ConsumeIntegral<uint32_t>();
    AsyncAction(&request);
}

void EndEvent(FuzzedDataProvider& input, FuzzConversation& conversation) {
    // The checks below hold for a failing end call too: the connector must let go of the file name
    // and the conversation either way.
    SetResult("ZqBxrEndConversation", input.ConsumeBool() ? 0 : RelayResult(input));
    ConnectorMain(5, conversation.Ctx());
    CtrData* data = ValidCtrData(conversation.Ctx());
    // No valid record is fine, as event 5 may come before any request has created one.
    Check(data == nullptr || (data->traceFile == nullptr && data->regionConversationOpen == 0),
          "event 5 left the trace file name or the region conversation");
}

// Takes effect on later steps only. The timestamp is random text and need not look like a time.
void ScriptTexts(FuzzedDataProvider& input) {
    std::string text = input.ConsumeRandomLengthString(48);
    ScriptTimestamp(text, input.ConsumeBool());
    SetErrorDescription(std::nullopt, input.ConsumeBool());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    // The process runs many inputs in a row. Host, relay code and shared values start afresh so
    // that a failing input also fails when run alone.
    ResetCheckedHost();
    scriptedRelay = 0;
    SharedStore(RegionConnected, int32_t{0});
    SharedStore(SettingsStamp, std::time_t{0});
    {
        int32_t id = input.ConsumeIntegral<int32_t>();
        std::string label1 = LabelText(input, sizeof ConversationContext::label1);
        std::string label2 = LabelText(input, sizeof ConversationContext::label2);
        FuzzConversation conversation(id, label1, label2);
        // One value in seventeen refuses the connection, so that event 0 is also tried while
        // RegionConnected is 0.
        SetResult("ZqBxrConnect", input.ConsumeIntegralInRange(0, 16) == 0 ? 3 : 0);
        ConnectorMain(1, nullptr);

        // At most 24 steps, and none once the input is used up, when further draws would only
        // repeat the same value.
        for (int step = 0; step < 24 && input.remaining_bytes() > 0; ++step) {
            switch (input.ConsumeIntegralInRange(0, 5)) {
            case 0:
            case 1:
                SendEvent(input, conversation);
                break;
            case 2:
                ScriptSettings(input);
                break;
            case 3:
                SendAsyncRequest(input, conversation);
                break;
            case 4:
                EndEvent(input, conversation);
                break;
            default:
                ScriptTexts(input);
                break;
            }
        }
        // The steps may have ended with a conversation open, so event 5 is sent once more before
        // the context is discarded.
        EndEvent(input, conversation);
        conversation.Discard();
    }
    // Counted outside the block above, when the conversation has been destroyed and its own
    // storage cannot be mistaken for a leak.
    Check(LiveBlocks() == 0, "blocks still live after the record was released");
    ReleaseCheckedHost();
    return 0;
}
