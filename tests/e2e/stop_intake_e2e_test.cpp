// The graceful stop and connections accepted before it whose intake (here a
// PROXY header) is not yet through: they are served as conversations that
// came before the stop, and none holds the stop past its own deadline.
#include <csignal>
#include <ostream>
#include <regex>
#include <string>

#include "host_fixture.h"
#include "tools/wpx_wire.h"

namespace e2e {
namespace {

constexpr const char* HeaderStart = "PROXY TCP4 192.0.2.7 192.0.2.1 ";
constexpr const char* HeaderEnd = "40001 9470\r\n";

class StopIntakeTest : public HostTest {
protected:
    // grace-seconds far beyond WaitLimit: a stop that ends within it ended
    // because nothing was left, not at the grace time.
    void StartWithProxy() {
        StartHost("proxy-listen = 127.0.0.1:0\nheader-timeout = 1\ngrace-seconds = 120\n");
        std::smatch found;
        std::string line = NextStdoutLine();
        ASSERT_TRUE(std::regex_match(
            line, found,
            std::regex(R"(plvk-host: listening on 127\.0\.0\.1:(\d+) \(PROXY protocol\))")))
            << line;
        proxyPort_ = std::stoi(found[1]);
    }
    // A client whose header has only begun, once the host has surely taken
    // it: a later connection to the same listener has been answered, and
    // accept takes them in the order they came.
    Client HalfwayThroughItsHeader() {
        Client halfway = ConnectedClient(proxyPort_);
        EXPECT_TRUE(SendAll(halfway, HeaderStart));
        Client after = ConnectedClient(proxyPort_);
        EXPECT_TRUE(SendAll(
            after, HeaderStart + std::string(HeaderEnd) + wpx::RequestBytes("accepted after it")));
        EXPECT_EQ(NextReply(after).reply, wpx::ReplyBytes("accepted after it"));
        return halfway;
    }
    void Stop() {
        kill(host_.pid, SIGTERM);
        ASSERT_TRUE(WaitForLogLine("plvk-host: stopping; ")) << FileText(host_.logPath);
    }

    int proxyPort_ = 0;
};

TEST_F(StopIntakeTest, AClientInItsHeaderAtTheStopIsAnsweredAndTheStopEndsThen) {
    StartWithProxy();
    Client client = HalfwayThroughItsHeader();
    Stop();
    ASSERT_TRUE(SendAll(client, HeaderEnd + wpx::RequestBytes("finished after the stop")));
    EXPECT_EQ(NextReply(client).reply, wpx::ReplyBytes("finished after the stop"));
    // Its one request answered, it closes with the stop.
    EXPECT_EQ(OutcomeBeforeClose(client), ReadOutcome::Closed);
    ExpectCleanExitBy(Clock::now() + WaitLimit);
}

struct UnfinishedRow {
    const char* name;
    const char* sentAfterTheStop;
    const char* logged;
};

// Found by gtest, so that the row prints as its name.
void PrintTo(const UnfinishedRow& row, std::ostream* out) {
    *out << row.name;
}

class StopUnfinishedTest : public StopIntakeTest,
                           public ::testing::WithParamInterface<UnfinishedRow> {};

// Bounded by header-timeout, not by the grace time: one that never ends its
// header, and one that ends it but sends no request.
TEST_P(StopUnfinishedTest, HoldsTheStopOnlyForItsHeaderTimeout) {
    const UnfinishedRow& row = GetParam();
    StartWithProxy();
    Client client = HalfwayThroughItsHeader();
    Stop();
    if (*row.sentAfterTheStop != '\0') {
        ASSERT_TRUE(SendAll(client, row.sentAfterTheStop));
    }
    bool closed = false;
    EXPECT_EQ(BytesUntilClose(client, closed), "");
    EXPECT_TRUE(closed);
    ExpectCleanExitBy(Clock::now() + WaitLimit);
    EXPECT_TRUE(WaitForLogLine(row.logged)) << FileText(host_.logPath);
}

INSTANTIATE_TEST_SUITE_P(
    Clients, StopUnfinishedTest,
    ::testing::Values(UnfinishedRow{"HeaderNeverEnds", "", "bad PROXY header from 127.0.0.1:"},
                      UnfinishedRow{"NoRequestAfterTheHeader", HeaderEnd,
                                    "header timeout after 1 second"}),
    [](const ::testing::TestParamInfo<UnfinishedRow>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace e2e
