// Events 0 and 5: admission, the relayed request with its traces, and the end
// of a conversation's region work.
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connector/connector.h"
#include "fake_host/fixture.h"

namespace {

// 46 bytes in all. Tests compare this text whole with what the region is given, and its size with
// the byte counts in the trace lines.
const std::string Request = "POST /echo WPX/1.0\r\nContent-Length: 5\r\n\r\nhello";
constexpr uint32_t RequestHeaderLength = 40;
// 39 bytes, ending in the two-byte body "hi". Expectations for a header-only trace therefore cut
// the last two bytes, with Reply.substr(0, Reply.size() - 2).
const std::string Reply = "WPX/1.0 200 OK\r\nContent-Length: 2\r\n\r\nhi";

// The request path's steps as the host saw them, without the formatting and
// comparison helpers the trace code uses on the way.
std::vector<std::string> RequestSteps() {
    // Walks the recorded calls in order and turns each one of interest into a string, so a test
    // can compare sequence and content in one assertion. A call matching no branch is dropped
    // silently, so a new host call on the request path must be added here before a test can see
    // it.
    std::vector<std::string> steps;
    for (const HostCall& call : Calls()) {
        // The rendered text is kept with the name, so a wrong trace line fails the comparison just
        // as a misplaced one does.
        if (call.op == "ZqFormatAndWriteV" || call.op == "ZqFormatAndLogMsg") {
            steps.push_back(call.op + ": " + call.rendered);
        } else if (call.op == "ZqGetContextStoreItemCopy") {
            // Settings lookups are written as section/item, for example "Trace/allmax", which pins
            // down which setting is read at which point.
            steps.push_back(call.op + ": " + call.texts[0].value_or("") + "/" +
                            call.texts[1].value_or(""));
        } else if (call.op == "ZqStrCmpCI" && call.texts[1] == "WPX") {
            // Comparisons against "WPX" are the protocol check. Other uses of the same host
            // function are left out, because they would tie the list to how trace settings are
            // parsed.
            steps.push_back(call.op + ": " + call.texts[0].value_or("null"));
        } else if (call.op == "ZqHttpGetProtocol" || call.op == "ZqHttpGetObjectURI" ||
                   call.op == "ZqHttpGetContentOffset" || call.op == "ZqHexDump" ||
                   call.op == "ZqBxrSubmitRequest") {
            steps.push_back(call.op);
        }
    }
    return steps;
}

// What event 5 asked of the host.
std::vector<std::string> EndSteps() {
    // Works like RequestSteps, but with the calls that matter when a conversation ends.
    std::vector<std::string> steps;
    for (const HostCall& call : Calls()) {
        if (call.op == "ZqBxrEndConversation") {
            // Number 0 is the TCA and number 2 the trace flag, so a traced end of TCA 77 reads
            // "ZqBxrEndConversation 77 flag 1".
            steps.push_back(call.op + " " + std::to_string(call.numbers[0]) + " flag " +
                            std::to_string(call.numbers[2]));
        } else if (call.op == "ZqFree") {
            // A null pointer gets its own text because event 5 calls ZqFree even when the record
            // holds no trace file name. The tests expect that call too.
            steps.push_back(call.pointers[0] == nullptr ? "ZqFree null" : "ZqFree name");
        } else if (call.op == "ZqFormatAndWriteV") {
            steps.push_back("trace: " + call.rendered);
        } else if (call.op == "ZqThreadTidy") {
            steps.push_back(call.op);
        }
    }
    return steps;
}

// Fixture with an initialized connector, a scripted region reply and one conversation. Helpers and
// members are public because the table lambdas in EndInEachRegionState reach them through a
// ConversationTest reference.
class ConversationTest : public FakeHostTest {
public:
    void SetUp() override {
        FakeHostTest::SetUp();
        // Event 1 has to succeed first: the connected state it leaves is what lets event 0 get
        // past its first check. The calls it makes are cleared below, so tests start with an empty
        // record of calls.
        ASSERT_EQ(ConnectorMain(1, nullptr), 0);
        // 77 is the TCA the region hands back. It should turn up in the record after a request and
        // again as an argument when the conversation is ended.
        SetRegionReply({.result = 0, .reply = Reply, .tca = 77});
        ClearCalls();
    }
    void TearDown() override {
        // The conversation goes before the base teardown, while the fixture it was used with is
        // still set up.
        conversation.Discard();
        FakeHostTest::TearDown();
    }

    // The conversation admitted, as after its first event 0; calls forgotten.
    void Admit() {
        // Event 0 chooses its work by the state in the context, so the state must be set before
        // the call. Afterwards the context holds a record, which tests that use Data() depend on.
        conversation.Ctx()->state = ZqStateNewConversation;
        ASSERT_EQ(ConnectorMain(0, conversation.Ctx()), 0);
        ClearCalls();
    }
    // Trace settings in the store, taken up at the next request.
    static void ConfigureTracing(const char* trace, const char* dataTrace) {
        // Storing the items alone changes nothing for a conversation: its requests keep the
        // settings they last read until the stamp differs from the one in the record.
        SetConfigItem("Trace", "trace", trace);
        SetConfigItem("Trace", "data-trace", dataTrace);
        MoveSettingsStamp();
    }
    // What an event 4 a second later does.
    static void MoveSettingsStamp() {
        SharedStore(SettingsStamp, SharedLoad(SettingsStamp) + 1000);
    }
    // Sets the state anew each time, so a request can follow one that left the conversation
    // closing. The return value is that of event 0, which lets callers check failures as well as
    // successes.
    int32_t Relay(const std::string& message = Request) {
        conversation.Receive(message);
        conversation.Ctx()->state = ZqStateRequestReady;
        return ConnectorMain(0, conversation.Ctx());
    }

    TestConversation conversation;
};

// ---- Event 0 before the conversation is processed ---------------------------

TEST_F(ConversationTest, NotConnectedRefusesWithoutLookingAtTheContext) {
    // Undoes the connection made by event 1 in SetUp, without going through the connector.
    SharedStore(RegionConnected, int32_t{0});
    const std::string message =
        "Palvik connector: Unable to process conversation: not connected to a BXR region";
    // The same result and log line with and without a context show that the connection is checked
    // first. Were the context looked at earlier, the null case would return 6, as in
    // NullContextWhileConnected.
    for (ConversationContext* ctx :
         {conversation.Ctx(), static_cast<ConversationContext*>(nullptr)}) {
        SCOPED_TRACE(ctx == nullptr ? "null context" : "context");
        ClearCalls();
        conversation.Ctx()->state = ZqStateNewConversation;
        EXPECT_EQ(ConnectorMain(0, ctx), 9);
        // The log call being the sole host call also proves that no record was allocated.
        EXPECT_EQ(CallNames(), std::vector<std::string>{"ZqFormatAndLogMsg"});
        EXPECT_EQ(LogLines(), std::vector<std::string>{message});
        EXPECT_EQ(conversation.Ctx()->connectorData, nullptr);
    }
}

TEST_F(ConversationTest, NullContextWhileConnected) {
    // Through the event entry a null context fails while the record is being created, before any
    // memory is requested, and that step writes its own message.
    EXPECT_EQ(ConnectorMain(0, nullptr), 6);
    EXPECT_EQ(LogLines(),
              std::vector<std::string>{"PLVK connector: No context passed to CreateCtrData"});
    EXPECT_EQ(MallocCalls(), 0u);

    ClearCalls();
    // Called directly, record creation is bypassed. The same result 6 is then reported through the
    // general host error path, which asks the host for a description and logs the number.
    EXPECT_EQ(ProcessConversation(nullptr), 6);
    EXPECT_EQ(LogLines(), std::vector<std::string>{"Palvik connector: host error 6"});
    std::vector<HostCall> described = CallsOf("ZqSimpleErrorDescription");
    ASSERT_EQ(described.size(), 1u);
    EXPECT_EQ(described[0].numbers, (std::vector<int64_t>{6, 80}));
}

TEST_F(ConversationTest, OtherStatesCreateTheRecordAndDoNothingElse) {
    // With tracing configured and the stamp moved, a settings read in one of these states would
    // show up as extra host calls.
    SetConfigItem("Trace", "trace", "yes");
    MoveSettingsStamp();
    // None of these values is a new conversation or a ready request. Unknown and negative ones are
    // treated like the known ones: result 0 and the state left as it was.
    for (int32_t state : {4, 0, 1, 5, 99, -1}) {
        SCOPED_TRACE(state);
        // Without a fresh start in each round the record of the previous state would be reused,
        // and the expected ZqMalloc would be missing.
        conversation.Discard();
        ClearCalls();
        conversation.Ctx()->state = state;
        EXPECT_EQ(ConnectorMain(0, conversation.Ctx()), 0);
        EXPECT_EQ(CallNames(), std::vector<std::string>{"ZqMalloc"});
        ASSERT_NE(conversation.Data(), nullptr);
        EXPECT_EQ(conversation.Data()->magic, CtrDataMagic);
        EXPECT_EQ(conversation.Ctx()->state, state);
        // A conversation start sets this word to 3, so 0 shows that no admission step ran.
        EXPECT_EQ(conversation.Ctx()->setupWord1, 0);
    }
}

TEST_F(ConversationTest, RecordWithoutTheMarkIsAdmittedButItsRequestIsRefused) {
    // As large as a real record, so that reading its mark stays within bounds, but filled with a
    // pattern that does not match CtrDataMagic.
    unsigned char foreign[sizeof(CtrData)];
    std::memset(foreign, 0x5A, sizeof foreign);
    conversation.Ctx()->connectorData = foreign;

    conversation.Ctx()->state = ZqStateNewConversation;
    // Admission does not look at the mark. Since the context already holds a pointer, no record is
    // allocated and the foreign one stays in place.
    EXPECT_EQ(ConnectorMain(0, conversation.Ctx()), 0);
    EXPECT_EQ(CallsOf("ZqAuthorizeNewConversation").size(), 1u);
    EXPECT_EQ(conversation.Ctx()->setupWord1, 3);
    EXPECT_EQ(MallocCalls(), 0u);

    ClearCalls();
    // The request does check the mark, and does so before anything else: the log line is the one
    // host call, with no protocol query and nothing sent to the region.
    EXPECT_EQ(Relay(), 1);
    EXPECT_EQ(CallNames(), std::vector<std::string>{"ZqFormatAndLogMsg"});
    EXPECT_EQ(LogLines(),
              std::vector<std::string>{"Palvik connector: Missing or invalid connector data for "
                                       "conversation 26"});
    EXPECT_EQ(conversation.Ctx()->state, ZqStateRequestReady);
    EXPECT_EQ(conversation.Ctx()->connectorData, foreign);
    // The pointer leads to an array on this function's stack, so it is detached before TearDown
    // discards the conversation.
    conversation.Ctx()->connectorData = nullptr;
}

// ---- Conversation start ------------------------------------------------------

TEST_F(ConversationTest, StartRunsEveryStepWhateverTheAdmission) {
    struct Row {
        const char* name;
        int32_t admission;
        int32_t result;
        int32_t state;
        std::vector<std::string> logged;
    };
    // An admission result of 10 means closing: it becomes result 0 with the closing state, though
    // it is still logged. Another nonzero result, here 3, is returned unchanged and leaves the
    // state alone.
    const Row rows[] = {
        {"admitted", 0, 0, ZqStateNewConversation, {}},
        {"closing", 10, 0, ZqStateClosing, {"Palvik connector: host error 10"}},
        {"refused", 3, 3, ZqStateNewConversation, {"Palvik connector: host error 3"}},
    };
    SetConfigItem("Operation", "timeout", "600");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        conversation.Discard();
        ClearCalls();
        SetResult("ZqAuthorizeNewConversation", row.admission);
        // Start values that differ from the expected 3 and 0, so that the checks below prove both
        // words were written.
        conversation.Ctx()->setupWord1 = -1;
        conversation.Ctx()->setupWord2 = -1;
        conversation.Ctx()->state = ZqStateNewConversation;

        EXPECT_EQ(ConnectorMain(0, conversation.Ctx()), row.result);
        // The timeout is looked up and set even when admission was refused. The error is reported
        // last, which is why its two calls are appended to the list and not placed after the
        // authorization.
        std::vector<std::string> expected = {"ZqMalloc", "ZqAuthorizeNewConversation",
                                             "ZqGetContextStoreItemCopy", "ZqFree",
                                             "ZqSetReceiveTimeout"};
        if (row.admission != 0) {
            expected.insert(expected.end(), {"ZqSimpleErrorDescription", "ZqFormatAndLogMsg"});
        }
        EXPECT_EQ(CallNames(), expected);
        std::vector<HostCall> item = CallsOf("ZqGetContextStoreItemCopy");
        ASSERT_EQ(item.size(), 1u);
        EXPECT_EQ(item[0].texts, (std::vector<std::optional<std::string>>{"Operation", "timeout"}));
        std::vector<HostCall> freed = CallsOf("ZqFree");
        std::vector<HostCall> set = CallsOf("ZqSetReceiveTimeout");
        ASSERT_EQ(freed.size(), 1u);
        ASSERT_EQ(set.size(), 1u);
        // The pointer released must be the very copy the lookup returned, recorded as the last
        // pointer of that call.
        EXPECT_EQ(freed[0].pointers[0], item[0].pointers.back());
        EXPECT_EQ(set[0].numbers, std::vector<int64_t>{600});
        EXPECT_EQ(conversation.Ctx()->setupWord1, 3);
        EXPECT_EQ(conversation.Ctx()->setupWord2, 0);
        EXPECT_EQ(conversation.Ctx()->state, row.state);
        EXPECT_EQ(LogLines(), row.logged);
        EXPECT_TRUE(TraceLines().empty());
        // The one block left is the conversation's record; the copy of the timeout item is gone.
        EXPECT_EQ(LiveBlocks(), 1u);
    }
}

TEST_F(ConversationTest, TimeoutTexts) {
    struct Row {
        std::optional<std::string> item;
        int32_t timeout;
        bool illegal;
    };
    // Leading white space and a sign are accepted, but a trailing character, even a blank, makes
    // the text illegal, as does a value outside 32 bits. An empty text counts as 0, while blanks
    // alone are illegal. Illegal texts and a missing item both give 604800, but a missing item is
    // not logged. The lowest value is written as a difference because 2147483648 does not fit a
    // 32-bit int.
    const Row rows[] = {
        {"600", 600, false},
        {" 600", 600, false},
        {"+600", 600, false},
        {"\t\n600", 600, false},
        {"-5", -5, false},
        {"0", 0, false},
        {"", 0, false},
        {"2147483647", 2147483647, false},
        {"-2147483648", -2147483647 - 1, false},
        {"600 ", 604800, true},
        {"600s", 604800, true},
        {"   ", 604800, true},
        {"+", 604800, true},
        {"-", 604800, true},
        {"abc", 604800, true},
        {"2147483648", 604800, true},
        {"-2147483649", 604800, true},
        {"99999999999", 604800, true},
        {std::nullopt, 604800, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("\"" + row.item.value_or("<no item>") + "\"");
        conversation.Discard();
        ClearCalls();
        SetConfigItem("Operation", "timeout", row.item);
        conversation.Ctx()->state = ZqStateNewConversation;

        // An illegal timeout does not refuse the conversation: the fallback is set and the result
        // stays 0.
        EXPECT_EQ(ConnectorMain(0, conversation.Ctx()), 0);
        std::vector<HostCall> set = CallsOf("ZqSetReceiveTimeout");
        ASSERT_EQ(set.size(), 1u);
        EXPECT_EQ(set[0].numbers, std::vector<int64_t>{row.timeout});
        std::vector<std::string> logged;
        if (row.illegal) {
            logged.push_back("Palvik connector: Illegal timeout \"" + *row.item +
                             "\" specified in configuration");
        }
        EXPECT_EQ(LogLines(), logged);
        EXPECT_EQ(LiveBlocks(), 1u) << "the item copy was not released";
        // A missing item yields no copy and so no ZqFree call. An empty item is still a copy and
        // has to be released.
        EXPECT_EQ(CallsOf("ZqFree").size(), row.item ? 1u : 0u);
    }
}

// ---- The request -------------------------------------------------------------

TEST_F(ConversationTest, RequestStepsInOrder) {
    Admit();
    ConfigureTracing("yes", "headers");
    SetObjectUri("/echo");
    SetContentOffset(RequestHeaderLength);

    EXPECT_EQ(Relay(), 0);
    const std::string length = std::to_string(Request.size());
    // The protocol is checked before the settings are read, and the settings are read before the
    // first trace line that depends on them. Request traces come before the submit and reply
    // traces after it. The host is asked for the content offset once, for the request; the end of
    // the reply's header is found without it.
    EXPECT_EQ(
        RequestSteps(),
        (std::vector<std::string>{
            "ZqHttpGetProtocol",
            "ZqStrCmpCI: WPX",
            "ZqGetContextStoreItemCopy: Trace/trace",
            "ZqGetContextStoreItemCopy: Trace/data-trace",
            "ZqGetContextStoreItemCopy: Trace/allmax",
            "ZqGetContextStoreItemCopy: Trace/file",
            "ZqHttpGetObjectURI",
            "ZqFormatAndWriteV: " + TracedLine("received echo message of " + length + " bytes"),
            "ZqHttpGetContentOffset",
            "ZqFormatAndWriteV: " +
                TracedLine("Receive: " + Request.substr(0, RequestHeaderLength)),
            "ZqBxrSubmitRequest",
            "ZqFormatAndWriteV: " + TracedLine("returning 200-OK message of " +
                                               std::to_string(Reply.size()) + " bytes"),
            "ZqFormatAndWriteV: " + TracedLine("Send: " + Reply.substr(0, Reply.size() - 2)),
        }));
    EXPECT_EQ(conversation.Ctx()->state, ZqStateRequestReady);
    // These two flags are how a request tells event 5 what to undo: end the region conversation
    // and tidy the thread.
    EXPECT_EQ(conversation.Data()->regionConversationOpen, 1);
    EXPECT_EQ(conversation.Data()->threadTidyNeeded, 1);
    EXPECT_EQ(conversation.Data()->tca, 77u);
    EXPECT_TRUE(LogLines().empty());
}

TEST_F(ConversationTest, SubmitGetsTheWholeMessageAndItsTwelveArguments) {
    Admit();
    // The trace setting may change one argument, the flag, and nothing else about the submit.
    for (const char* trace : {"yes", "no"}) {
        SCOPED_TRACE(trace);
        ConfigureTracing(trace, "no");
        ClearCalls();
        ASSERT_EQ(Relay(), 0);
        std::vector<HostCall> submit = CallsOf("ZqBxrSubmitRequest");
        ASSERT_EQ(submit.size(), 1u);
        const HostCall& call = submit[0];
        // The first argument is the address of the TCA in the record, which lets the region's
        // answer land there. Four pointers, seven numbers and the context make up the twelve
        // arguments.
        EXPECT_EQ(call.pointers,
                  (std::vector<const void*>{&conversation.Data()->tca, RegionIdentity, LogPrefix,
                                            conversation.Ctx()->receiveBuffer}));
        EXPECT_EQ(call.texts[0], "Palvik connector: ");
        const int64_t flag = std::strcmp(trace, "yes") == 0 ? 1 : 0;
        EXPECT_EQ(call.numbers, (std::vector<int64_t>{8, 0, static_cast<int64_t>(Request.size()),
                                                      flag, 0, 0, 0}));
        EXPECT_EQ(call.ctx, conversation.Ctx());
        EXPECT_EQ(call.bytes, Request);
    }
}

// Settings are read only when SettingsStamp moved since the last read; before
// the first move nothing is read and tracing stays off.
TEST_F(ConversationTest, TraceSettingsAreReadOnlyAfterTheStampMoved) {
    Admit();
    SetConfigItem("Trace", "trace", "yes");
    // Here "read" says whether the request looks the settings up, and "traced" whether it writes
    // trace lines. The two differ when settings read earlier are still in force.
    struct Step {
        const char* name;
        std::function<void()> before;
        bool read;
        bool traced;
    };
    // The steps build on each other: each starts with the settings and stamp the previous one
    // left. Storing the same stamp again causes no read, while a change of 1 is enough.
    const Step steps[] = {
        {"stamp never moved", [] {}, false, false},
        {"after event 4", [] { ASSERT_EQ(ConnectorMain(4, nullptr), 0); }, true, true},
        {"stamp unchanged", [] {}, false, true},
        {"stamp set again within the same second",
         [] { SharedStore(SettingsStamp, SharedLoad(SettingsStamp)); }, false, true},
        {"moved, tracing now off",
         [] {
             SetConfigItem("Trace", "trace", "no");
             SharedStore(SettingsStamp, SharedLoad(SettingsStamp) + 1);
         },
         true, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // Runs before the calls are cleared, because a step such as event 4 may call the host
        // itself. A failed ASSERT inside the lambda leaves just the lambda, not this test.
        step.before();
        ClearCalls();
        EXPECT_EQ(Relay(), 0);
        // A read means four lookups: trace, data-trace, allmax and file.
        EXPECT_EQ(CallsOf("ZqGetContextStoreItemCopy").size(), step.read ? 4u : 0u);
        EXPECT_EQ(TraceLines().empty(), !step.traced);
        EXPECT_EQ(conversation.Data()->settingsStamp, SharedLoad(SettingsStamp));
    }
}

TEST_F(ConversationTest, ReceivedLineNamesTheObject) {
    struct Row {
        std::optional<std::string> uri;
        std::string name;
    };
    // One leading slash is removed and no more, so "//x" gives "/x". With "/" or an empty URI the
    // name is empty and the line has two blanks in a row; "unrecognized" is kept for a host that
    // names no URI.
    const Row rows[] = {
        {std::nullopt, "unrecognized"},
        {"/", ""},
        {"//x", "/x"},
        {"/echo", "echo"},
        {"echo", "echo"},
        {"", ""},
    };
    Admit();
    ConfigureTracing("yes", "no");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.uri.value_or("<none>"));
        SetObjectUri(row.uri);
        ClearCalls();
        // The protocol and URI come from the scripted host and not from the message, so one byte
        // is enough, and the expected line says "1 bytes".
        EXPECT_EQ(Relay("x"), 0);
        std::vector<std::string> lines = TraceTexts();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], TracedLine("received " + row.name + " message of 1 bytes"));
    }
}

TEST_F(ConversationTest, RelayResults) {
    struct Row {
        const char* name;
        int32_t relay;
        int32_t result;
        int32_t state;
        std::vector<std::string> replyLines;
        std::vector<std::string> logged;
    };
    const std::string returning =
        TracedLine("returning 200-OK message of " + std::to_string(Reply.size()) + " bytes");
    const std::string send = TracedLine("Send: " + Reply.substr(0, Reply.size() - 2));
    // 0 and 5 both carry an answer; 5 also closes the conversation and adds a line between the
    // other two reply lines. 10 closes without an answer and returns 0. Other values are returned
    // unchanged, and the scripted reply is not traced for them.
    const Row rows[] = {
        {"answered", 0, 0, ZqStateRequestReady, {returning, send}, {}},
        {"answered, closing",
         5,
         0,
         ZqStateClosing,
         {returning, TracedLine("server closing conversation"), send},
         {}},
        {"closing", 10, 0, ZqStateClosing, {}, {"Palvik connector: host error 10"}},
        {"failed", 3, 3, ZqStateRequestReady, {}, {"Palvik connector: host error 3"}},
        {"failed, negative", -2, -2, ZqStateRequestReady, {}, {"Palvik connector: host error -2"}},
    };
    Admit();
    ConfigureTracing("yes", "headers");
    SetContentOffset(RequestHeaderLength);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetRegionReply({.result = row.relay, .reply = Reply, .tca = 77});
        // Cleared by hand so that each row proves the request sets both flags again. They must be
        // set even when the relay fails, or event 5 would leave region work behind.
        conversation.Data()->regionConversationOpen = 0;
        conversation.Data()->threadTidyNeeded = 0;
        ClearCalls();

        EXPECT_EQ(Relay(), row.result);
        std::vector<std::string> expected = {
            TracedLine("received unrecognized message of " + std::to_string(Request.size()) +
                       " bytes"),
            TracedLine("Receive: " + Request.substr(0, RequestHeaderLength))};
        expected.insert(expected.end(), row.replyLines.begin(), row.replyLines.end());
        EXPECT_EQ(TraceTexts(), expected);
        EXPECT_EQ(LogLines(), row.logged);
        EXPECT_EQ(conversation.Ctx()->state, row.state);
        EXPECT_EQ(conversation.Data()->regionConversationOpen, 1);
        EXPECT_EQ(conversation.Data()->threadTidyNeeded, 1);
    }
}

// The same results while tracing is off, the path of nearly every request.
TEST_F(ConversationTest, RelayResultsWithTracingOff) {
    struct Row {
        const char* name;
        int32_t relay;
        int32_t result;
        int32_t state;
        std::vector<std::string> logged;
    };
    const Row rows[] = {
        {"answered", 0, 0, ZqStateRequestReady, {}},
        {"answered, closing", 5, 0, ZqStateClosing, {}},
        {"closing", 10, 0, ZqStateClosing, {"Palvik connector: host error 10"}},
        {"failed", 3, 3, ZqStateRequestReady, {"Palvik connector: host error 3"}},
        {"failed, negative", -2, -2, ZqStateRequestReady, {"Palvik connector: host error -2"}},
    };
    Admit();
    // Host errors are logged whatever the trace setting, so the expected log lines match those of
    // the traced test while the trace stays empty.
    ConfigureTracing("no", "no");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetRegionReply({.result = row.relay, .reply = Reply, .tca = 77});
        conversation.Data()->regionConversationOpen = 0;
        conversation.Data()->threadTidyNeeded = 0;
        ClearCalls();

        EXPECT_EQ(Relay(), row.result);
        EXPECT_EQ(CallsOf("ZqBxrSubmitRequest").size(), 1u);
        EXPECT_TRUE(TraceTexts().empty());
        EXPECT_EQ(LogLines(), row.logged);
        EXPECT_EQ(conversation.Ctx()->state, row.state);
        EXPECT_EQ(conversation.Data()->regionConversationOpen, 1);
        EXPECT_EQ(conversation.Data()->threadTidyNeeded, 1);
    }
}

// A 4 that the host sets while the request is on its way is reported where
// the request finds it; the request still goes to the region.
TEST_F(ConversationTest, HostClosingDuringTheRequestIsReported) {
    const auto closing = [](ConversationContext* ctx) {
        SharedStore(ctx->state, int32_t{ZqStateClosing});
    };
    const std::string received =
        TracedLine("received unrecognized message of " + std::to_string(Request.size()) + " bytes");
    const std::string returning =
        TracedLine("returning 200-OK message of " + std::to_string(Reply.size()) + " bytes");
    Admit();
    ConfigureTracing("yes", "no");

    // The state changes while the host is asked for the URI, before the submit. The request
    // reports the client's close and goes on, and after the reply it finds the conversation
    // closing and reports that as well, although the region returned 0.
    OnObjectUri(closing);
    EXPECT_EQ(Relay(), 0);
    EXPECT_EQ(TraceTexts(),
              (std::vector<std::string>{received, TracedLine("client closed conversation"),
                                        returning, TracedLine("server closing conversation")}));
    EXPECT_EQ(CallsOf("ZqBxrSubmitRequest").size(), 1u);

    OnObjectUri(nullptr);
    // Now the change comes during the submit, after the point where a client's close is reported,
    // so the later line alone appears.
    OnSubmitRequest(closing);
    ClearCalls();
    EXPECT_EQ(Relay(), 0);
    EXPECT_EQ(TraceTexts(), (std::vector<std::string>{received, returning,
                                                      TracedLine("server closing conversation")}));
    EXPECT_EQ(conversation.Ctx()->state, ZqStateClosing);
}

TEST_F(ConversationTest, ProtocolCheck) {
    struct Row {
        const char* name;
        std::function<void()> script;
        bool accepted;
    };
    // Case does not matter, but the whole name must match, so "WPXX" is refused. A failed query,
    // an empty name and a missing name all end like a foreign protocol.
    const Row rows[] = {
        {"WPX", [] { SetProtocol("WPX"); }, true},
        {"wpx", [] { SetProtocol("wpx"); }, true},
        {"WpX", [] { SetProtocol("WpX"); }, true},
        {"HTTP", [] { SetProtocol("HTTP"); }, false},
        {"WPXX", [] { SetProtocol("WPXX"); }, false},
        {"empty name", [] { SetProtocol(""); }, false},
        {"failed query", [] { SetResult("ZqHttpGetProtocol", 1); }, false},
        // The host answered 0 but named nothing: not WPX, and never read.
        {"no name", [] { SetProtocol(std::nullopt); }, false},
    };
    Admit();
    SetConfigItem("Trace", "trace", "yes");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Both answers are reset before the row's script runs; otherwise the failed query of one
        // row would also refuse the next.
        SetProtocol("WPX");
        SetResult("ZqHttpGetProtocol", 0);
        row.script();
        MoveSettingsStamp();
        // Makes the record's stamp differ from the shared one, so this request is due to read the
        // settings. That it is still 0 after a refusal shows the protocol check comes before that
        // read.
        conversation.Data()->settingsStamp = 0;
        ClearCalls();

        // A refusal is no error to the host: the result is 0 and the closing state ends the
        // conversation.
        EXPECT_EQ(Relay(), 0);
        EXPECT_EQ(CallsOf("ZqBxrSubmitRequest").size(), row.accepted ? 1u : 0u);
        if (row.accepted) {
            EXPECT_EQ(conversation.Ctx()->state, ZqStateRequestReady);
            EXPECT_TRUE(LogLines().empty());
            continue;
        }
        EXPECT_EQ(LogLines(),
                  std::vector<std::string>{"Palvik connector: [26:L1:L2] Non-PLVK data received; "
                                           "closing conversation"});
        EXPECT_EQ(conversation.Ctx()->state, ZqStateClosing);
        EXPECT_TRUE(TraceLines().empty());
        EXPECT_TRUE(HexDumps().empty());
        EXPECT_TRUE(CallsOf("ZqGetContextStoreItemCopy").empty());
        EXPECT_EQ(conversation.Data()->settingsStamp, 0);
    }
}

TEST_F(ConversationTest, DataTraceRunsWithTracingOff) {
    Admit();
    ConfigureTracing("no", "dump");
    EXPECT_EQ(Relay(), 0);
    EXPECT_TRUE(TraceLines().empty());
    std::vector<HexDump> dumps = HexDumps();
    ASSERT_EQ(dumps.size(), 2u);
    // The heading starts with the conversation number in hex: 26 is 1a. ">" marks the received
    // message and "<" the reply, and %04x is passed on unformatted.
    EXPECT_EQ(dumps[0].heading, "1a>%04x ");
    EXPECT_EQ(dumps[0].bytes, Request);
    EXPECT_EQ(dumps[1].heading, "1a<%04x ");
    EXPECT_EQ(dumps[1].bytes, Reply);
    std::vector<HostCall> submit = CallsOf("ZqBxrSubmitRequest");
    ASSERT_EQ(submit.size(), 1u);
    // Data tracing alone does not raise the flag given to the region; that follows the trace
    // setting.
    EXPECT_EQ(submit[0].numbers[3], 0) << "trace flag";
}

TEST_F(ConversationTest, ShutdownMarksTheConversationAfterAnAnsweredRequest) {
    struct Row {
        const char* name;
        int32_t relay;
        int32_t result;
        int32_t state;
        bool marked;
    };
    // The mark is applied after an answered request, also when the region was closing anyway. A
    // result of 10 closes without the marking line, and a failed request leaves the state as it
    // was, shutdown or not.
    const Row rows[] = {
        {"answered", 0, 0, ZqStateClosing, true},
        {"answered, closing", 5, 0, ZqStateClosing, true},
        {"closing", 10, 0, ZqStateClosing, false},
        {"failed", 3, 3, ZqStateRequestReady, false},
    };
    Admit();
    AsyncRequest shutdown{};
    shutdown.conversation = conversation.Ctx();
    shutdown.action = ZqAsyncShutdown;
    // Sent once, before the loops, and still in effect for each request that follows.
    ASSERT_EQ(AsyncAction(&shutdown), 0);
    const std::string marking = TracedLine("marked conversation for closing (KD shutting down)");
    for (const char* trace : {"yes", "no"}) {
        ConfigureTracing(trace, "no");
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.name) + ", trace " + trace);
            SetRegionReply({.result = row.relay, .reply = Reply, .tca = 77});
            ClearCalls();
            EXPECT_EQ(Relay(), row.result);
            EXPECT_EQ(CallsOf("ZqBxrSubmitRequest").size(), 1u);
            EXPECT_EQ(conversation.Ctx()->state, row.state);
            std::vector<std::string> lines = TraceTexts();
            // With tracing off there is no line to compare, but the state was already checked
            // above: the mark does not depend on tracing.
            if (std::strcmp(trace, "no") == 0) {
                EXPECT_TRUE(lines.empty());
                continue;
            }
            ASSERT_FALSE(lines.empty());
            // Compares both ways: the marking line must come last where the row is marked, and
            // must not come last where it is not.
            EXPECT_EQ(lines.back() == marking, row.marked) << lines.back();
        }
    }
}

// Once the settings are read, a request takes no host memory, traced or not.
TEST_F(ConversationTest, RequestPathTakesNoMemory) {
    Admit();
    SetConfigItem("Trace", "file", "conversation.trc");
    SetContentOffset(RequestHeaderLength);
    for (const char* trace : {"yes", "no"}) {
        SCOPED_TRACE(trace);
        ConfigureTracing(trace, "data");
        // The first request reads the settings and keeps a copy of the file name, so the counts
        // are taken after it.
        ASSERT_EQ(Relay(), 0);
        const size_t mallocs = MallocCalls();
        const size_t live = LiveBlocks();
        for (int i = 0; i < 3; ++i) ASSERT_EQ(Relay(), 0);
        EXPECT_EQ(MallocCalls(), mallocs);
        EXPECT_EQ(LiveBlocks(), live);
        // Forces another read of the settings. Item copies do not count as ZqMalloc calls but do
        // count as live blocks, so an unchanged live count shows that the old file name was
        // released when the new one was taken.
        MoveSettingsStamp();
        ASSERT_EQ(Relay(), 0);
        EXPECT_EQ(MallocCalls(), mallocs) << "only item copies may be taken";
        EXPECT_EQ(LiveBlocks(), live) << "an item copy was kept";
    }
    EXPECT_EQ(ConnectorMain(5, conversation.Ctx()), 0);
}

// ---- Reply-line texts --------------------------------------------------------

TEST(ReplyWords, Texts) {
    struct Row {
        const char* name;
        std::string reply;
        std::string first;
        std::string second;
    };
    // The first word of the reply is skipped, the second is cut at 9 characters and the third at
    // 19. What is left of an overlong second word becomes the next one: "1234567890ABC OK" gives
    // "123456789" and "0ABC", and "OK" is not reached. A zero byte ends the text. The literal with
    // a zero byte inside is split because "\000" would be read as a single octal escape.
    const Row rows[] = {
        {"empty reply", "", "", ""},
        {"status line", "WPX/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", "200", "OK"},
        {"one word", "WPX/1.0", "", ""},
        {"two words", "WPX/1.0 200", "200", ""},
        {"two words and blanks", "WPX/1.0 200 \r\n", "200", ""},
        {"long second word", "WPX/1.0 1234567890ABC OK", "123456789", "0ABC"},
        {"very long second word", "WPX/1.0 1234567890ABCDEFGHIJKLMNOPQRSTUVWXYZ OK", "123456789",
         "0ABCDEFGHIJKLMNOPQR"},
        {"long third word", "WPX/1.0 200 ABCDEFGHIJKLMNOPQRSTUVWXYZ", "200", "ABCDEFGHIJKLMNOPQRS"},
        {"leading white space", " \t\r\n\v\fWPX/1.0\t200\v\fOK\r\n", "200", "OK"},
        {"zero byte inside",
         std::string("WPX/1.0 2\0"
                     "00 OK",
                     15),
         "2", ""},
        {"zero byte first", std::string("\0WPX/1.0 200 OK", 15), "", ""},
        {"ends in the third word", "WPX/1.0 200 O", "200", "O"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const size_t length = row.reply.size();
        // Exactly the reply and the one spare byte: a read beyond shows under
        // AddressSanitizer.
        auto buffer = std::make_unique<char[]>(length + 1);
        std::memcpy(buffer.get(), row.reply.data(), length);
        // A value other than zero, so the check below can tell that ReplyWordsOf wrote its
        // terminator here. Callers must therefore provide one writable byte after the reply.
        buffer[length] = 'X';
        ConversationContext ctx{};
        ctx.sendBuffer = buffer.get();
        ctx.sendLength = static_cast<uint32_t>(length);

        ReplyWords words = ReplyWordsOf(&ctx);
        EXPECT_EQ(words.first, row.first);
        EXPECT_EQ(words.second, row.second);
        EXPECT_EQ(buffer[length], '\0');
        EXPECT_EQ(std::string(buffer.get(), length), row.reply);
    }
}

TEST(ReplyWords, NoSendBuffer) {
    ConversationContext ctx{};
    // A length without a buffer: the missing buffer has to decide, and both words come back empty.
    ctx.sendLength = 12;
    ReplyWords words = ReplyWordsOf(&ctx);
    EXPECT_STREQ(words.first, "");
    EXPECT_STREQ(words.second, "");
}

TEST_F(ConversationTest, ReturningLineOfAnEmptyReply) {
    Admit();
    ConfigureTracing("yes", "no");
    SetRegionReply({.result = 0, .reply = "", .tca = 77});
    conversation.ClearSendBuffer();
    EXPECT_EQ(Relay(), 0);
    std::vector<std::string> lines = TraceTexts();
    ASSERT_EQ(lines.size(), 2u);
    // The "-" always joins the two words, as in "200-OK", so it stands alone when both are empty.
    EXPECT_EQ(lines[1], TracedLine("returning - message of 0 bytes"));
    // With a length of 0 the terminator goes into the first byte of the send buffer.
    EXPECT_EQ(conversation.Ctx()->sendBuffer[0], '\0');
}

// ---- Event 5 -----------------------------------------------------------------

TEST_F(ConversationTest, EndInEachRegionState) {
    struct Row {
        const char* name;
        std::function<void(ConversationTest&)> before;
        int32_t endResult;
        int32_t result;
        std::vector<std::string> steps;
    };
    // The region conversation is ended before the thread is tidied, and the file name is released
    // last. Tracing is off here, hence flag 0 and a null name.
    const std::vector<std::string> ended = {"ZqBxrEndConversation 77 flag 0", "ZqThreadTidy",
                                            "ZqFree null"};
    // Any relayed request, even a failed one, calls for the full ending, and two requests still
    // need just one. A second event 5 skips the region call but tidies the thread again. A failed
    // end returns its result without cutting the remaining steps short.
    const Row rows[] = {
        {"nothing relayed", [](ConversationTest&) {}, 0, 0, {"ZqFree null"}},
        {"request relayed", [](ConversationTest& t) { ASSERT_EQ(t.Relay(), 0); }, 0, 0, ended},
        {"two requests relayed",
         [](ConversationTest& t) {
             ASSERT_EQ(t.Relay(), 0);
             ASSERT_EQ(t.Relay(), 0);
         },
         0, 0, ended},
        {"relay closed with 10",
         [](ConversationTest& t) {
             SetRegionReply({.result = 10, .reply = std::nullopt, .tca = 77});
             ASSERT_EQ(t.Relay(), 0);
         },
         0, 0, ended},
        {"relay failed",
         [](ConversationTest& t) {
             SetRegionReply({.result = 3, .reply = std::nullopt, .tca = 77});
             ASSERT_EQ(t.Relay(), 3);
         },
         0, 0, ended},
        {"already ended",
         [](ConversationTest& t) {
             ASSERT_EQ(t.Relay(), 0);
             ASSERT_EQ(ConnectorMain(5, t.conversation.Ctx()), 0);
         },
         0,
         0,
         {"ZqThreadTidy", "ZqFree null"}},
        {"end fails", [](ConversationTest& t) { ASSERT_EQ(t.Relay(), 0); }, 3, 3, ended},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        conversation.Discard();
        Admit();
        // The defaults are set before the row's own preparation, which may replace the region
        // reply, and they also clear what an earlier row scripted.
        SetRegionReply({.result = 0, .reply = Reply, .tca = 77});
        SetResult("ZqBxrEndConversation", row.endResult);
        row.before(*this);
        // Taken before the event because event 5 leaves this flag as it was, whereas the open flag
        // is cleared even when the end fails.
        const bool relayed = conversation.Data()->threadTidyNeeded != 0;
        ClearCalls();

        EXPECT_EQ(ConnectorMain(5, conversation.Ctx()), row.result);
        EXPECT_EQ(EndSteps(), row.steps);
        EXPECT_EQ(conversation.Data()->regionConversationOpen, 0);
        EXPECT_EQ(conversation.Data()->threadTidyNeeded, relayed ? 1 : 0);
        EXPECT_EQ(conversation.Data()->magic, CtrDataMagic);
        EXPECT_TRUE(LogLines().empty());
    }
}

TEST_F(ConversationTest, EndArgumentsAndTracedEnd) {
    Admit();
    // A fixed timestamp, so that the traced line can be compared as a whole.
    SetTimestampText("T");
    SetConfigItem("Trace", "file", "conversation.trc");
    ConfigureTracing("yes", "no");
    ASSERT_EQ(Relay(), 0);
    CtrData* record = conversation.Data();
    ASSERT_NE(record->traceFile, nullptr);
    const size_t live = LiveBlocks();
    ClearCalls();

    EXPECT_EQ(ConnectorMain(5, conversation.Ctx()), 0);
    std::vector<std::string> steps = EndSteps();
    ASSERT_EQ(steps.size(), 4u);
    EXPECT_EQ(steps[0], "trace: T [26:L1:L2] closing BXR TCA");
    EXPECT_EQ(steps[1], "ZqBxrEndConversation 77 flag 1");
    EXPECT_EQ(steps[2], "ZqThreadTidy");
    EXPECT_EQ(steps[3], "ZqFree name");
    // The closing line still goes to the configured file, which is why it has to be written before
    // the name is released.
    EXPECT_EQ(TraceLines()[0].file, std::optional<std::string>("conversation.trc"));

    const HostCall end = CallsOf("ZqBxrEndConversation").at(0);
    EXPECT_EQ(end.pointers, (std::vector<const void*>{RegionIdentity, LogPrefix}));
    // Here the TCA is passed by value, whereas the submit takes its address. The 1 is the trace
    // flag.
    EXPECT_EQ(end.numbers, (std::vector<int64_t>{77, 8, 1, 0}));
    EXPECT_EQ(end.ctx, conversation.Ctx());

    EXPECT_EQ(LiveBlocks(), live - 1) << "the trace file name was not released";
    // Event 5 ends the region work but keeps the record. Apart from the file name, which is set to
    // null so that another event 5 cannot free it twice, the settings and the TCA stay.
    EXPECT_EQ(conversation.Ctx()->connectorData, record);
    EXPECT_EQ(record->magic, CtrDataMagic);
    EXPECT_EQ(record->traceFile, nullptr);
    EXPECT_EQ(record->trace, 1);
    EXPECT_EQ(record->tca, 77u);
}

TEST_F(ConversationTest, EndWithoutAUsableRecord) {
    // Neither a missing context nor a missing record is an error here: there is nothing to end, so
    // the result is 0 without a host call.
    EXPECT_EQ(ConnectorMain(5, nullptr), 0);
    EXPECT_EQ(ConnectorMain(5, conversation.Ctx()), 0);
    EXPECT_EQ(CallCount(), 0u);

    // Complete but for the wrong mark, with both flags and a name set, so that any attempt to end
    // it would show as host calls. The name is a local array that must not reach ZqFree.
    CtrData foreign = CtrDataTemplate;
    foreign.magic = 0xB1E4;
    foreign.regionConversationOpen = 1;
    foreign.threadTidyNeeded = 1;
    char name[] = "not ours";
    foreign.traceFile = name;
    conversation.Ctx()->connectorData = &foreign;
    EXPECT_EQ(ConnectorMain(5, conversation.Ctx()), 10);
    EXPECT_EQ(CallCount(), 0u);
    EXPECT_EQ(foreign.regionConversationOpen, 1);
    EXPECT_EQ(foreign.traceFile, name);
    // The record is a local variable, so it is detached before the conversation is discarded.
    conversation.Ctx()->connectorData = nullptr;
}

TEST_F(ConversationTest, RequestAfterEndOpensTheRegionConversationAgain) {
    Admit();
    ASSERT_EQ(Relay(), 0);
    ASSERT_EQ(ConnectorMain(5, conversation.Ctx()), 0);
    // No new admission is needed after event 5: the record is still valid, the request sets the
    // open flag again, and the next event 5 makes its own end call.
    ASSERT_EQ(Relay(), 0);
    EXPECT_EQ(conversation.Data()->regionConversationOpen, 1);
    ClearCalls();
    EXPECT_EQ(ConnectorMain(5, conversation.Ctx()), 0);
    EXPECT_EQ(CallsOf("ZqBxrEndConversation").size(), 1u);
}

}  // namespace
