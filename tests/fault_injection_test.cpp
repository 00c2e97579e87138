// Failure paths walked on purpose: the Nth allocation of a whole conversation
// fails for N = 1, 2, ... until a run sees no failure, and each host operation
// that can fail does so at each of its call positions. Every run must end
// with nothing live and with the outcome promised for that failure.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "connector/connector.h"
#include "fake_host/fixture.h"

namespace {

// The 40 bytes match the Content-Length in Request. These constants build on one another and are
// initialised in the order written, so Content has to stay above Request, and Request above its
// header length.
const std::string Content(40, 'c');
const std::string Request = "POST /echo WPX/1.0\r\nContent-Length: 40\r\n\r\n" + Content;
// 42 bytes: 20 for the request line, 20 for the length line and 2 for the empty line, each with
// its line end.
const uint32_t RequestHeaderLength = static_cast<uint32_t>(Request.size() - Content.size());
const std::string Reply = "WPX/1.0 200 OK\r\nContent-Length: 2\r\n\r\nhi";
const std::string AllocationMessage =
    "Palvik connector: Unable to allocate connector private data for conversation 26";

struct RequestSettings {
    const char* trace;
    const char* dataTrace;
    const char* allMax;
    const char* file;
};

// Every setting in use once, and a file name that changes at each request.
const std::vector<RequestSettings> Requests = {
    {"y", "headers", "0", "a.log"},
    {"Yes", "data", "16", "b.log"},
    {"y", "dump", "0", "c.log"},
    {"n", "no", "0", "d.log"},
};

// One event as the host saw it. The calls are a copy, because the next event clears the fake's
// record.
struct EventView {
    std::string name;
    int32_t result = 0;
    int32_t stateAfter = 0;
    std::vector<HostCall> calls;
};

// Replaces all four items and raises the stamp by one, so each request meets new values together
// with a stamp that differs from the one before.
void Configure(const RequestSettings& settings) {
    SetConfigItem("Trace", "trace", settings.trace);
    SetConfigItem("Trace", "data-trace", settings.dataTrace);
    SetConfigItem("Trace", "allmax", settings.allMax);
    SetConfigItem("Trace", "file", settings.file);
    // As events 4 and 6 move it a second later.
    SharedStore(SettingsStamp, SharedLoad(SettingsStamp) + 1);
}

// The host drives one conversation from the module's start to its end; the
// hook runs before each event, with the event's name.
std::vector<EventView> RunConversation(
    TestConversation& conversation,
    const std::function<void(const std::string&)>& beforeEvent = {}) {
    ConversationContext* ctx = conversation.Ctx();
    // The tests index this list: 0 is connect, 1 start, 2 settings, 3 to 6 the four requests and 7
    // the end. A new event before the requests would shift those positions.
    std::vector<EventView> events;
    auto event = [&](std::string name, uint32_t number, ConversationContext* context) {
        // The hook runs before the record is cleared, so what it scripts applies to this event
        // while no call it makes is counted as the connector's. The state is read from the
        // conversation even when the event itself gets a null context.
        if (beforeEvent) beforeEvent(name);
        ClearCalls();
        int32_t result = ConnectorMain(number, context);
        events.push_back({std::move(name), result, ctx->state, Calls()});
    };
    SetConfigItem("Operation", "timeout", "600");
    event("connect", 1, nullptr);
    // Event 0 serves both the start and each request. The state tells them apart, so it must be
    // set before the call.
    ctx->state = ZqStateNewConversation;
    event("start", 0, ctx);
    event("settings", 4, nullptr);
    for (size_t i = 0; i < Requests.size(); ++i) {
        Configure(Requests[i]);
        conversation.Receive(Request, static_cast<uint32_t>(Content.size()));
        // Set again for every request, since the one before may have left another state, such as
        // ZqStateClosing after relay code 10.
        ctx->state = ZqStateRequestReady;
        event("request " + std::to_string(i + 1), 0, ctx);
    }
    event("end", 5, ctx);
    return events;
}

// Searches the calls kept for one event, unlike the fake's function of the same name, which
// searches the current record. The pointers lead into event.calls, so the event must outlive them.
std::vector<const HostCall*> CallsOf(const EventView& event, std::string_view op) {
    std::vector<const HostCall*> found;
    for (const HostCall& call : event.calls) {
        if (call.op == op) found.push_back(&call);
    }
    return found;
}

std::vector<std::string> LogsOf(const EventView& event) {
    std::vector<std::string> logs;
    for (const HostCall* call : CallsOf(event, "ZqFormatAndLogMsg")) logs.push_back(call->rendered);
    return logs;
}

// These are the calls FailAllocation counts when item copies are included. Both must count alike,
// or the nth call found here is not the one that was failed.
bool IsAllocation(const HostCall& call) {
    return call.op == "ZqMalloc" || call.op == "ZqGetContextStoreItemCopy";
}

// The nth allocation of the run: its event's index and the call.
struct Attempt {
    size_t event = 0;
    const HostCall* call = nullptr;
};

// Counts across event borders, as the fake does. If the first event made 2 allocations and the
// second 3, nth 4 gives event 1 and its second allocation. The result points into events, which
// must stay alive and unchanged.
std::optional<Attempt> NthAllocation(const std::vector<EventView>& events, size_t nth) {
    size_t seen = 0;
    for (size_t e = 0; e < events.size(); ++e) {
        for (const HostCall& call : events[e].calls) {
            if (IsAllocation(call) && ++seen == nth) return Attempt{e, &call};
        }
    }
    return std::nullopt;
}

// A failed allocation is recorded like any other, so it is counted here too.
size_t AllocationsOf(const std::vector<EventView>& events) {
    size_t count = 0;
    for (const EventView& event : events) {
        for (const HostCall& call : event.calls) count += IsAllocation(call) ? 1 : 0;
    }
    return count;
}

std::vector<std::string> NamesOf(const std::vector<EventView>& events) {
    std::vector<std::string> names;
    for (const EventView& event : events) {
        for (const HostCall& call : event.calls) names.push_back(event.name + ": " + call.op);
    }
    return names;
}

bool AnyTraceLine(const EventView& event, std::string_view part) {
    for (const HostCall* call : CallsOf(event, "ZqFormatAndWriteV")) {
        if (call->rendered.find(part) != std::string::npos) return true;
    }
    return false;
}

// What a failed copy of each item promises: it reads as a missing item.
void ExpectMissingItem(const EventView& event, const std::string& key) {
    // Judges the event in which the copy failed by what it did afterwards. The ASSERT lines guard
    // the index that follows them; they leave this helper only, and the calling test goes on.
    if (key == "timeout") {
        ASSERT_EQ(CallsOf(event, "ZqSetReceiveTimeout").size(), 1u);
        EXPECT_EQ(CallsOf(event, "ZqSetReceiveTimeout")[0]->numbers[0], DefaultReceiveTimeout);
    } else if (key == "trace") {
        ASSERT_EQ(CallsOf(event, "ZqBxrSubmitRequest").size(), 1u);
        EXPECT_EQ(CallsOf(event, "ZqBxrSubmitRequest")[0]->numbers[3], 0) << "trace flag";
        EXPECT_FALSE(AnyTraceLine(event, "received "));
    } else if (key == "data-trace") {
        // A null value reads as DataTraceOff, so neither a dump nor a receive line may appear.
        EXPECT_TRUE(CallsOf(event, "ZqHexDump").empty());
        EXPECT_FALSE(AnyTraceLine(event, "Receive: "));
    } else if (key == "allmax") {
        // Without the limit a receive dump covers all 40 content bytes, also in request 2, whose
        // item asks for 16. Other dumps have other lengths and are passed over by their heading;
        // with no receive dump there is nothing to compare.
        for (const HostCall* dump : CallsOf(event, "ZqHexDump")) {
            if (dump->texts[1].value_or("").starts_with("R ")) {
                EXPECT_EQ(dump->numbers[0], 40);
            }
        }
    } else if (key == "file") {
        // The file name is the first text of both operations; null means that the connector named
        // no file.
        for (const HostCall* line : CallsOf(event, "ZqFormatAndWriteV"))
            EXPECT_EQ(line->texts[0], std::nullopt);
        for (const HostCall* dump : CallsOf(event, "ZqHexDump"))
            EXPECT_EQ(dump->texts[0], std::nullopt);
    }
}

class FaultInjectionTest : public FakeHostTest {
protected:
    // A run without failures, for comparison. The conversation is gone when the events are
    // returned, so their context and other pointers must not be followed; the copied texts,
    // numbers and names stay usable.
    std::vector<EventView> Reference() {
        TestConversation conversation;
        SetRegionReply({0, Reply, 7});
        SetContentOffset(RequestHeaderLength);
        std::vector<EventView> events = RunConversation(conversation);
        conversation.Discard();
        return events;
    }

    // Each run starts as a freshly loaded module on a fresh host.
    static void FreshRun() {
        ResetFakeHost();
        SharedStore(RegionConnected, int32_t{0});
        SharedStore(SettingsStamp, std::time_t{0});
        // Comes after the reset, which puts back the default of storing no offset. The region
        // reply is left to each test, which must set it after this call.
        SetContentOffset(RequestHeaderLength);
    }
};

TEST_F(FaultInjectionTest, ReferenceRunSucceedsWithEveryTraceSetting) {
    std::vector<EventView> events = Reference();
    for (const EventView& event : events) {
        SCOPED_TRACE(event.name);
        EXPECT_EQ(event.result, 0);
        EXPECT_TRUE(LogsOf(event).empty());
    }
    // Index 3 is request 1, which traces headers; 4 and 5 are the requests with "data" and "dump".
    EXPECT_FALSE(CallsOf(events[3], "ZqFormatAndWriteV").empty());
    EXPECT_FALSE(CallsOf(events[4], "ZqHexDump").empty());
    EXPECT_FALSE(CallsOf(events[5], "ZqHexDump").empty());
}

// Item copies count as allocations: a copy that fails is the context store
// answering null for an item it holds.
TEST_F(FaultInjectionTest, EveryAllocationOfAConversationFailsInTurn) {
    // Taken before any failure is set up. The last run, whose nth lies beyond the final
    // allocation, must make the same calls in the same order.
    std::vector<std::string> expectedNames = NamesOf(Reference());
    ResetFakeHost();
    bool sawFailure = true;
    for (uint32_t nth = 1; sawFailure; ++nth) {
        SCOPED_TRACE("allocation " + std::to_string(nth));
        FreshRun();
        SetRegionReply({0, Reply, 7});
        TestConversation conversation;
        std::vector<EventView> events = RunConversation(conversation, [&](const std::string& name) {
            // Armed once, at the first event, so the count starts with the connector's first
            // allocation. Arming it at each event would restart the count every time.
            if (name == "connect") FailAllocation(nth, true);
        });
        // Up to the nth allocation a run behaves like the reference, so the failure was reached
        // exactly when that many were recorded. With 5 allocations, nth 5 still fails one, while
        // nth 6 fails none and ends the loop.
        sawFailure = AllocationsOf(events) >= nth;
        // Holds even when the allocation of the record failed: a later event has to make up for
        // it.
        EXPECT_NE(conversation.Data(), nullptr);
        // The connector's record is itself a host block, so it must be released before live blocks
        // are counted.
        conversation.Discard();
        ASSERT_EQ(LiveBlocks(), 0u);
        if (!sawFailure) {
            EXPECT_EQ(NamesOf(events), expectedNames);
            break;
        }

        std::optional<Attempt> failed = NthAllocation(events, nth);
        ASSERT_TRUE(failed.has_value());
        // The returned block is recorded last. Null here confirms that the call found by counting
        // is the one the fake failed.
        EXPECT_EQ(failed->call->pointers.back(), nullptr);
        const EventView& where = events[failed->event];
        SCOPED_TRACE(where.name);
        for (const EventView& event : events) {
            // Compares addresses to pick out the failing event. Only a lost ZqMalloc may change
            // its result, to 7 with one log line; a failed item copy, like every other event, must
            // give 0 and log nothing.
            bool recordLost = &event == &where && failed->call->op == "ZqMalloc";
            EXPECT_EQ(event.result, recordLost ? 7 : 0) << event.name;
            EXPECT_EQ(LogsOf(event), recordLost ? std::vector<std::string>{AllocationMessage}
                                                : std::vector<std::string>{})
                << event.name;
        }
        if (failed->call->op == "ZqGetContextStoreItemCopy") {
            // The section is the first text of the call and the key the second.
            ExpectMissingItem(where, failed->call->texts[1].value_or(""));
        }
    }
}

TEST_F(FaultInjectionTest, RelayFailsAtEachRequest) {
    struct Row {
        const char* name;
        int32_t code;
        int32_t result;
        int32_t state;
    };
    // Code 10 is turned into success with a closing state; other codes, negative ones included,
    // are returned as they are and leave the state alone.
    const Row rows[] = {
        {"closing code", 10, 0, ZqStateClosing},
        {"other code", 7, 7, ZqStateRequestReady},
        {"negative code", -1, -1, ZqStateRequestReady},
    };
    for (const Row& row : rows) {
        for (size_t position = 1; position <= Requests.size(); ++position) {
            SCOPED_TRACE(std::string(row.name) + " at request " + std::to_string(position));
            FreshRun();
            std::string failing = "request " + std::to_string(position);
            TestConversation conversation;
            std::vector<EventView> events =
                RunConversation(conversation, [&](const std::string& name) {
                    // Scripted anew before each event, so only the chosen request fails and the
                    // ones after it get a good reply again.
                    SetRegionReply(name == failing ? RegionReply{row.code, std::nullopt, 7}
                                                   : RegionReply{0, Reply, 7});
                });
            // Three events precede the requests, so position 1 is index 3. The name check below
            // catches a shift in that order.
            const EventView& where = events[2 + position];
            ASSERT_EQ(where.name, failing);
            EXPECT_EQ(where.result, row.result);
            EXPECT_EQ(where.stateAfter, row.state);
            EXPECT_EQ(LogsOf(where), std::vector<std::string>{"Palvik connector: host error " +
                                                              std::to_string(row.code)});
            EXPECT_FALSE(AnyTraceLine(where, "returning "));
            EXPECT_FALSE(AnyTraceLine(where, "Send: "));
            // A failed request must not keep the end from closing the region conversation and
            // tidying the thread, once each.
            const EventView& end = events.back();
            EXPECT_EQ(end.result, 0);
            EXPECT_EQ(CallsOf(end, "ZqBxrEndConversation").size(), 1u);
            EXPECT_EQ(CallsOf(end, "ZqThreadTidy").size(), 1u);
            conversation.Discard();
            ASSERT_EQ(LiveBlocks(), 0u);
        }
    }
}

// Two ends, each after relayed requests; one of them fails.
TEST_F(FaultInjectionTest, EndOfRegionConversationFailsAtEachEnd) {
    for (int failing = 1; failing <= 2; ++failing) {
        SCOPED_TRACE("end " + std::to_string(failing));
        FreshRun();
        SetRegionReply({0, Reply, 7});
        TestConversation conversation;
        ConversationContext* ctx = conversation.Ctx();
        std::vector<EventView> ends;
        // back() refers into a temporary list, so push_back copies the event before the list is
        // destroyed at the end of the statement.
        ends.push_back(RunConversation(conversation, [&](const std::string&) {
                           SetResult("ZqBxrEndConversation", failing == 1 ? 12 : 0);
                       }).back());
        // The same conversation is used again after its first end, even when that end returned 12,
        // so the second end has a request to clean up after.
        Configure(Requests[0]);
        conversation.Receive(Request, static_cast<uint32_t>(Content.size()));
        ctx->state = ZqStateRequestReady;
        ASSERT_EQ(ConnectorMain(0, ctx), 0);
        SetResult("ZqBxrEndConversation", failing == 2 ? 12 : 0);
        ClearCalls();
        // A braced list is evaluated from left to right: the connector runs first, and only then
        // are the state and the calls read.
        ends.push_back({"end 2", ConnectorMain(5, ctx), ctx->state, Calls()});
        for (int position = 1; position <= 2; ++position) {
            const EventView& end = ends[static_cast<size_t>(position - 1)];
            SCOPED_TRACE(end.name);
            EXPECT_EQ(end.result, position == failing ? 12 : 0);
            EXPECT_EQ(CallsOf(end, "ZqBxrEndConversation").size(), 1u);
            EXPECT_EQ(CallsOf(end, "ZqThreadTidy").size(), 1u);
            EXPECT_TRUE(LogsOf(end).empty());
        }
        // Both must be reset whichever end failed, since a failing host call does not excuse the
        // cleanup.
        EXPECT_EQ(conversation.Data()->traceFile, nullptr);
        EXPECT_EQ(conversation.Data()->regionConversationOpen, 0);
        conversation.Discard();
        ASSERT_EQ(LiveBlocks(), 0u);
    }
}

TEST_F(FaultInjectionTest, EnlargeSendBufFailureIsReturnedAndWritesNothing) {
    // Code 10 is passed on unchanged here, whereas a relay turns it into success with a closing
    // state.
    for (int32_t code : {1, 10, -1}) {
        SCOPED_TRACE(code);
        ResetFakeHost();
        TestConversation conversation;
        conversation.SetReply("untouched");
        // With replacement on, a successful call would always swap the buffer, so an unchanged
        // pointer shows that nothing was replaced.
        SetEnlargeSendBuf(code, true);
        // Read after SetReply, which may itself move the buffer while growing it.
        char* before = conversation.Ctx()->sendBuffer;
        EXPECT_EQ(ConnectorMain(3, conversation.Ctx()), code);
        EXPECT_EQ(conversation.Ctx()->sendBuffer, before);
        EXPECT_EQ(std::string(conversation.Ctx()->sendBuffer, 9), "untouched");
        EXPECT_TRUE(LogLines().empty());
        EXPECT_EQ(LiveBlocks(), 0u);
    }
}

}  // namespace
