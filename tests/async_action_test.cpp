// AsyncAction: the region server's shutdown, close and send requests.
#include <cstring>
#include <string>
#include <vector>

#include "connector/connector.h"
#include "fake_host/fixture.h"

namespace {

// Value-initialised, so a field not set here is zero rather than left over from the stack.
AsyncRequest RequestFor(ConversationContext* ctx, int32_t action, int32_t mode = 0,
                        uint32_t dataLength = 0) {
    AsyncRequest request{};
    request.conversation = ctx;
    request.action = action;
    request.mode = mode;
    request.dataLength = dataLength;
    return request;
}

class AsyncActionTest : public FakeHostTest {
protected:
    // A conversation with its record, as after its first event 0.
    void SetUp() override {
        FakeHostTest::SetUp();
        ASSERT_EQ(CreateCtrData(conversation.Ctx()), 0);
        // Drops the calls that creating the record made, so that a test sees only those of
        // AsyncAction.
        ClearCalls();
    }
    void TearDown() override {
        // Reverse order of SetUp: the conversation goes while the fake host is still in place.
        conversation.Discard();
        FakeHostTest::TearDown();
    }
    TestConversation conversation;
};

TEST_F(AsyncActionTest, NullRequestIsRefusedWithOneLogLine) {
    EXPECT_EQ(AsyncAction(nullptr), -1);
    EXPECT_EQ(LogLines(),
              std::vector<std::string>{"Palvik connector: AsyncAction: Null async request"});
    // The whole call list is compared, so the log line must be the only host call. With no
    // conversation to name, that line carries no bracketed label part.
    EXPECT_EQ(CallNames(), std::vector<std::string>{"ZqFormatAndLogMsg"});
}

// A record without the mark is not the connector's: it is treated as none, and
// its bytes are left alone.
TEST_F(AsyncActionTest, MissingConversationOrRecord) {
    // This one never goes through CreateCtrData, which gives it the row without a record. Both
    // numbers differ from the 26 that the fixture's conversation prints.
    TestConversation bare(27);
    TestConversation foreign(28);
    // As large as a real record, so that looking for the mark stays inside the array although the
    // contents are no record.
    unsigned char foreignBytes[sizeof(CtrData)];
    std::memset(foreignBytes, 0x5A, sizeof foreignBytes);
    foreign.Ctx()->connectorData = foreignBytes;

    struct Row {
        const char* name;
        ConversationContext* ctx;
    };
    const Row rows[] = {
        {"null conversation", nullptr},
        {"null connectorData", bare.Ctx()},
        {"record without the mark", foreign.Ctx()},
    };
    const std::string refused = "Palvik connector: AsyncAction: Null connector or connector data";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Without a usable record the code matters only for shutdown, which succeeds without a
        // single host call, as there is no record to flag. The others, close and send included,
        // get the same refusal before the code is judged: 7 logs the null connector line, not an
        // unrecognized code.
        for (int32_t action : {2, 4, 1, 0, 3, 7, -1}) {
            SCOPED_TRACE(action);
            ClearCalls();
            AsyncRequest request = RequestFor(row.ctx, action, 3, 10);
            if (action == ZqAsyncShutdown) {
                EXPECT_EQ(AsyncAction(&request), 0);
                EXPECT_EQ(CallCount(), 0u);
            } else {
                EXPECT_EQ(AsyncAction(&request), -1);
                EXPECT_EQ(LogLines(), std::vector<std::string>{refused});
                EXPECT_EQ(CallNames(), std::vector<std::string>{"ZqFormatAndLogMsg"});
            }
        }
    }
    // Compared once after all the rows, so a write by any of the seven requests made with the
    // foreign record would show.
    unsigned char expected[sizeof(CtrData)];
    std::memset(expected, 0x5A, sizeof expected);
    EXPECT_EQ(std::memcmp(foreignBytes, expected, sizeof expected), 0);
    // The array is declared after foreign and is destroyed before it, so the pointer is taken back
    // rather than left dangling in the context.
    foreign.Ctx()->connectorData = nullptr;
}

// One action code and all it may cause. The shared "request for action" line is left out of
// ownTraces because the test builds it from the mode and length of each case.
struct CodeRow {
    const char* name;
    int32_t action;
    int32_t result;
    std::vector<std::string> ownTraces;  // behind the "request for action" line
    std::string log;                     // empty: nothing logged
    bool signalled;
    int32_t shutdownRequested;
};

// Codes 1, 2 and 4 are the recognized ones; the rest lie below, between and above them, and each
// must appear in its log line as a signed number, "-1" included.
std::vector<CodeRow> CodeRows() {
    const std::string unrecognized =
        "Palvik connector: [26:L1:L2] AsyncAction: Unrecognized request code ";
    return {
        {"send",
         1,
         -1,
         {"AsyncAction: send request received and rejected"},
         "Palvik connector: [26:L1:L2] AsyncAction: Async send request from BXR: not supported "
         "for this protocol",
         false,
         0},
        {"shutdown", 2, 0, {"AsyncAction: shutdown request"}, "", false, 1},
        {"close", 4, 0, {"AsyncAction: close request"}, "", true, 0},
        {"code 0", 0, -1, {}, unrecognized + "0", false, 0},
        {"code 3", 3, -1, {}, unrecognized + "3", false, 0},
        {"code 5", 5, -1, {}, unrecognized + "5", false, 0},
        {"code -1", -1, -1, {}, unrecognized + "-1", false, 0},
    };
}

// Mode and data length are only printed; they never change the outcome.
TEST_F(AsyncActionTest, RequestCodesWithAndWithoutTracing) {
    struct Extra {
        int32_t mode;
        uint32_t dataLength;
    };
    // The values show how the numbers are printed: the mode as signed, the length as unsigned.
    // Printed as a signed 32-bit number, 4000000000 would come out as -294967296.
    const Extra extras[] = {{0, 0}, {-7, 4000000000u}, {3, 12}};
    for (int32_t tracing : {1, 0}) {
        for (const CodeRow& row : CodeRows()) {
            for (const Extra& extra : extras) {
                SCOPED_TRACE(std::string(row.name) + (tracing ? ", tracing" : ", not tracing") +
                             ", mode " + std::to_string(extra.mode));
                conversation.Data()->trace = tracing;
                // One conversation serves all 42 cases, and a shutdown row leaves this flag at 1;
                // without the reset the close row after it would fail its expected 0.
                conversation.Data()->shutdownRequested = 0;
                ClearCalls();
                AsyncRequest request =
                    RequestFor(conversation.Ctx(), row.action, extra.mode, extra.dataLength);
                EXPECT_EQ(AsyncAction(&request), row.result);

                // With tracing off the list stays empty, while the result, log, signal and flag
                // expectations stay the same. With tracing on, shutdown with mode -7 expects
                // "request for action 2, mode -7, 4000000000 bytes of data" and then its own line;
                // an unrecognized code expects just the first.
                std::vector<std::string> expectedTraces;
                if (tracing != 0) {
                    expectedTraces.push_back(
                        TracedLine("AsyncAction: request for action " + std::to_string(row.action) +
                                   ", mode " + std::to_string(extra.mode) + ", " +
                                   std::to_string(extra.dataLength) + " bytes of data"));
                    for (const std::string& own : row.ownTraces) {
                        expectedTraces.push_back(TracedLine(own));
                    }
                }
                EXPECT_EQ(TraceTexts(), expectedTraces);
                std::vector<std::string> expectedLog;
                if (!row.log.empty()) expectedLog.push_back(row.log);
                EXPECT_EQ(LogLines(), expectedLog);
                // Close and shutdown act in different ways: close signals the context and leaves
                // the flag at 0, shutdown sets the flag and signals nothing.
                EXPECT_EQ(CallsOf("ZqSignalContext").size(), row.signalled ? 1u : 0u);
                EXPECT_EQ(conversation.Data()->shutdownRequested, row.shutdownRequested);
            }
        }
    }
}

TEST_F(AsyncActionTest, CloseTracesBothLinesThenSignalsOne) {
    conversation.Data()->trace = 1;
    AsyncRequest request = RequestFor(conversation.Ctx(), ZqAsyncClose, 2, 5);
    ASSERT_EQ(AsyncAction(&request), 0);

    // Trace writes and signals are gathered into one list in call order, because separate counts
    // could not tell whether the signal came last. Other host calls are passed over.
    std::vector<std::string> order;
    for (const HostCall& call : Calls()) {
        if (call.op == "ZqFormatAndWriteV") order.push_back(call.rendered);
        if (call.op == "ZqSignalContext") {
            EXPECT_EQ(call.ctx, conversation.Ctx());
            // Fatal on a mismatch, since the next line indexes the vector.
            ASSERT_EQ(call.numbers.size(), 1u);
            EXPECT_EQ(call.numbers[0], 1);
            order.push_back("signal");
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{
                         TracedLine("AsyncAction: request for action 4, mode 2, 5 bytes of data"),
                         TracedLine("AsyncAction: close request"), "signal"}));
}

// The flag is set, not counted: a second request succeeds as well and leaves 1, not 2.
TEST_F(AsyncActionTest, ShutdownTwiceKeepsTheFlagSet) {
    AsyncRequest request = RequestFor(conversation.Ctx(), ZqAsyncShutdown);
    EXPECT_EQ(AsyncAction(&request), 0);
    EXPECT_EQ(AsyncAction(&request), 0);
    EXPECT_EQ(conversation.Data()->shutdownRequested, 1);
    EXPECT_TRUE(LogLines().empty());
}

// The lines go where the conversation's trace file says.
TEST_F(AsyncActionTest, TraceLinesGoToTheTraceFile) {
    // A fixed timestamp lets the last line be compared whole.
    SetTimestampText("T0");
    // Eight bytes hold "a.trc" and its NUL, which take six.
    char* name = static_cast<char*>(ZqMalloc(8));
    std::strcpy(name, "a.trc");
    conversation.Data()->traceFile = name;
    conversation.Data()->trace = 1;
    AsyncRequest request = RequestFor(conversation.Ctx(), ZqAsyncShutdown);
    ASSERT_EQ(AsyncAction(&request), 0);

    std::vector<TraceLine> lines = TraceLines();
    // The general request line and the shutdown line. Fatal on a mismatch, because lines[1] is
    // read below.
    ASSERT_EQ(lines.size(), 2u);
    for (const TraceLine& line : lines) EXPECT_EQ(line.file, std::optional<std::string>("a.trc"));
    EXPECT_EQ(lines[1].text, "T0 [26:L1:L2] AsyncAction: shutdown request");
    EXPECT_EQ(EndConversation(conversation.Ctx()), 0);
}

// Labels that fill their fields without a NUL are printed to the fields' ends.
TEST_F(AsyncActionTest, LabelsWithoutTerminatorEndAtTheirFields) {
    // Each text is exactly as long as its field, which leaves no room for a NUL. The letters
    // differ so that a label read past its end into the other would change the expected head.
    const std::string first(sizeof(ConversationContext::label1), 'a');
    const std::string second(sizeof(ConversationContext::label2), 'b');
    conversation.SetLabels(first, second);
    conversation.Data()->trace = 1;
    const std::string head = "[26:" + first + ":" + second + "] ";

    AsyncRequest send = RequestFor(conversation.Ctx(), ZqAsyncSend);
    // 9 is none of the recognized codes, so this request reaches the second message that prints
    // the labels.
    AsyncRequest unknown = RequestFor(conversation.Ctx(), 9);
    EXPECT_EQ(AsyncAction(&send), -1);
    EXPECT_EQ(AsyncAction(&unknown), -1);
    // The log is not cleared between the two requests, so one comparison covers both lines and
    // their order.
    EXPECT_EQ(LogLines(),
              (std::vector<std::string>{
                  "Palvik connector: " + head +
                      "AsyncAction: Async send request from BXR: not supported for this protocol",
                  "Palvik connector: " + head + "AsyncAction: Unrecognized request code 9"}));
    for (const std::string& text : TraceTexts()) {
        // rfind with position 0 can match only at the start, which makes this a prefix test; the
        // labels must come out whole in the trace lines as well as in the log.
        EXPECT_EQ(text.rfind("Palvik connector:  " + head, 0), 0u) << text;
    }
}

}  // namespace
