/*
 * Runs a host process, signals it with SIGHUP or SIGTERM, and checks through client sockets, its
 * log and its trace file how conversations fare. Requests go out before the signal, and the
 * replies read afterwards are compared with bytes rebuilt from the same connection number, request
 * number and size. After SIGHUP the tests wait for a log line before going on, because kill
 * returns without waiting for the host to act. After SIGTERM they read the connections to their
 * close first and check the host's exit last.
 */
#include <signal.h>
#include <sys/stat.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "tools/wpx_wire.h"

namespace e2e {
namespace {

using SignalTest = HostTest;

// Splits at newlines and drops them. A final newline adds no empty line, and empty text gives an
// empty vector.
std::vector<std::string> LinesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Counts lines, not hits: regex_search adds 0 or 1, so a line that matches twice still counts
// once.
int LinesMatching(const std::vector<std::string>& lines, const std::regex& pattern) {
    int count = 0;
    for (const std::string& line : lines) count += std::regex_search(line, pattern);
    return count;
}

TEST_F(SignalTest, SighupSwitchesTracingOnForALiveConversation) {
    StartHost({}, "[Trace]\ntrace = no\n");
    Client client = ConnectedClient(host_.port);
    ASSERT_GE(client.fd, 0);
    const std::string before = wpx::RequestBytes("before");
    ASSERT_TRUE(SendAll(client, before));
    // Waiting for this reply puts the first request wholly under trace = no. Without it, the
    // reload could overtake the request and the counts below would vary.
    ASSERT_EQ(NextReply(client).reply, wpx::ReplyBytes("before"));

    const std::string tracePath = host_.dir + "/trace.log";
    WriteFileAtomically(
        host_.configPath,
        ConfigText(host_.dir, {},
                   "[Trace]\ntrace = yes\ndata-trace = data\nfile = " + tracePath + "\n"));
    kill(host_.pid, SIGHUP);
    // The next request must not leave before the reload is logged, or it could be handled under
    // the old settings and go untraced.
    ASSERT_TRUE(WaitForLogLine("plvk-host: configuration reloaded"));

    const std::string content = wpx::ContentFor(5, 2, 100);
    const std::string after = wpx::RequestBytes(content);
    ASSERT_TRUE(SendAll(client, after));
    ASSERT_EQ(NextReply(client).reply, wpx::ReplyBytes(content));
    client = Client();
    StopHostAndExpectCleanStop();

    std::vector<std::string> lines = LinesOf(FileText(tracePath));
    // The expected number is the length of the whole request as sent, not of its content alone.
    const std::regex received("\\] received echo message of " + std::to_string(after.size()) +
                              " bytes");
    EXPECT_EQ(LinesMatching(lines, received), 1) << FileText(tracePath);
    // The same message with any size: since the sized pattern matched once, a total of one leaves
    // no line for the earlier request.
    EXPECT_EQ(LinesMatching(lines, std::regex("received echo message of")), 1)
        << "the request before SIGHUP was traced";
    EXPECT_EQ(LinesMatching(lines, std::regex("\\] Receive: POST /echo WPX/1\\.0")), 1);
    EXPECT_EQ(LinesMatching(lines, std::regex("\\] returning 200-OK message of ")), 1);
    EXPECT_EQ(LinesMatching(lines, std::regex("\\] Send: WPX/1\\.0 200 OK")), 1);
    EXPECT_GE(LinesMatching(lines, std::regex("R \\[[0-9]+\\] 0000")), 1)
        << "no dump of the request content";
    EXPECT_GE(LinesMatching(lines, std::regex("S \\[[0-9]+\\] 0000")), 1)
        << "no dump of the reply content";

    struct stat info {};
    ASSERT_EQ(stat(tracePath.c_str(), &info), 0);
    // The mask drops the file type bits and keeps the permissions. The trace holds dumped message
    // content, so only its owner may read or write it.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(SignalTest, SighupWithABrokenConfigurationKeepsTheOldOne) {
    StartHost({}, "[Operation]\ntimeout = 30\n");
    // The section header lacks its closing bracket on the first line, hence the ":1: " expected
    // after the path in the log.
    WriteFileAtomically(host_.configPath, "[Host\nlog = elsewhere\n");
    kill(host_.pid, SIGHUP);
    ASSERT_TRUE(
        WaitForLogLine("plvk-host: configuration not reloaded: " + host_.configPath + ":1: "));
    Client client = ConnectedClient(host_.port);
    ASSERT_TRUE(SendAll(client, wpx::RequestBytes("still")));
    EXPECT_EQ(NextReply(client).reply, wpx::ReplyBytes("still"));
}

// Bytes received on a connection cut by the stop: whole replies to the
// requests in order, then nothing.
::testing::AssertionResult OnlyWholeRepliesIn(std::string bytes, uint32_t connection,
                                              const std::vector<size_t>& sizes) {
    // Each pass strips one whole reply from the front. Bytes holding exactly the first two replies
    // pass after two rounds, and no bytes at all pass at once, so missing replies are accepted but
    // gaps are not.
    for (uint32_t request = 0; !bytes.empty(); ++request) {
        if (request >= sizes.size())
            return ::testing::AssertionFailure() << "bytes beyond the last reply";
        std::string expected =
            wpx::ReplyBytes(wpx::ContentFor(connection, request, sizes[request]));
        // When fewer bytes are left than the reply needs, compare sees the shorter string and
        // returns nonzero, so a reply cut short fails here.
        if (bytes.compare(0, expected.size(), expected) != 0)
            return ::testing::AssertionFailure() << "reply " << request << " partial or wrong ("
                                                 << bytes.size() << " bytes left)";
        bytes.erase(0, expected.size());
    }
    return ::testing::AssertionSuccess();
}

TEST_F(SignalTest, SigtermWithRequestsInFlightStopsCleanlyWithinGrace) {
    StartHost("grace-seconds = 3\n");
    const std::vector<size_t> sizes = {0, 17, 4096, 30000, 1, 12000};
    std::vector<Client> clients;
    for (uint32_t connection = 0; connection < 16; ++connection) {
        clients.push_back(ConnectedClient(host_.port));
        ASSERT_GE(clients.back().fd, 0);
        std::string requests;
        for (uint32_t request = 0; request < sizes.size(); ++request)
            requests += wpx::RequestBytes(wpx::ContentFor(connection, request, sizes[request]));
        // Some conversations are mid-request when the stop comes.
        if (connection % 3 == 0)
            requests += wpx::RequestBytes(std::string(5000, 'x')).substr(0, 2000);
        // Connections 0, 3, 6, 9, 12 and 15 end with the first 2000 bytes of a request whose
        // content alone is 5000, so the host can't complete it.
        ASSERT_TRUE(SendAll(clients.back(), requests));
    }
    Client idle = ConnectedClient(host_.port);
    ASSERT_GE(idle.fd, 0);
    // This one is still sending its request when the stop comes.
    const std::string bigContent = wpx::ContentFor(99, 0, 400000);
    const std::string big = wpx::RequestBytes(bigContent);
    Client sending = ConnectedClient(host_.port);
    ASSERT_TRUE(SendAll(sending, std::string_view(big).substr(0, 100000)));

    kill(host_.pid, SIGTERM);
    // The 3 seconds of grace plus 2 to spare, counted from the signal and not from the end of the
    // reads below.
    const Clock::time_point deadline = Clock::now() + milliseconds(3000 + 2000);
    // The result is ignored on purpose: the host may close this connection before it has taken the
    // rest.
    SendAll(sending, std::string_view(big).substr(100000), milliseconds(3000));
    {
        bool closed = false;
        std::string bytes = BytesUntilClose(sending, closed, milliseconds(6000));
        EXPECT_TRUE(closed);
        // Both ends are allowed, the full reply or none, depending on whether the request was
        // completed in time.
        EXPECT_TRUE(bytes.empty() || bytes == wpx::ReplyBytes(bigContent))
            << "partial reply of " << bytes.size() << " bytes";
    }
    for (uint32_t connection = 0; connection < clients.size(); ++connection) {
        SCOPED_TRACE("connection " + std::to_string(connection));
        bool closed = false;
        std::string bytes = BytesUntilClose(clients[connection], closed, milliseconds(6000));
        EXPECT_TRUE(closed);
        // A reply to the unfinished request would show up as bytes beyond the last reply and fail.
        EXPECT_TRUE(OnlyWholeRepliesIn(bytes, connection, sizes));
    }
    EXPECT_EQ(OutcomeBeforeClose(idle, milliseconds(6000)), ReadOutcome::Closed);
    ExpectCleanExitBy(deadline);
}

TEST_F(SignalTest, SigtermAnswersEveryRequestAlreadyReceivedThenStopsAtOnce) {
    // The stop must not wait out the grace time once every conversation is done.
    StartHost("grace-seconds = 60\n");
    constexpr uint32_t Connections = 40, Requests = 8;
    // Needs at least Requests entries, as the loops below index it without a check.
    const std::vector<size_t> sizes = {0, 1, 64, 700, 3000, 17, 9000, 5};
    std::vector<Client> clients;
    for (uint32_t connection = 0; connection < Connections; ++connection) {
        clients.push_back(ConnectedClient(host_.port));
        ASSERT_GE(clients.back().fd, 0);
    }
    Client idle = ConnectedClient(host_.port);
    ASSERT_GE(idle.fd, 0);
    // Each conversation has answered one request, so all are admitted.
    for (Client& client : clients) {
        ASSERT_TRUE(SendAll(client, wpx::RequestBytes("first")));
        ASSERT_EQ(NextReply(client).reply, wpx::ReplyBytes("first"));
    }
    for (uint32_t connection = 0; connection < Connections; ++connection) {
        std::string requests;
        for (uint32_t request = 0; request < Requests; ++request)
            requests += wpx::RequestBytes(wpx::ContentFor(connection, request, sizes[request]));
        ASSERT_TRUE(SendAll(clients[connection], requests));
    }
    kill(host_.pid, SIGTERM);
    for (uint32_t connection = 0; connection < Connections; ++connection) {
        SCOPED_TRACE("connection " + std::to_string(connection));
        bool closed = false;
        std::string bytes = BytesUntilClose(clients[connection], closed);
        EXPECT_TRUE(closed);
        // Stricter than OnlyWholeRepliesIn: all eight replies must be there, in order. The reply
        // to "first" was already read, so it isn't part of this.
        std::string expected;
        for (uint32_t request = 0; request < Requests; ++request)
            expected += wpx::ReplyBytes(wpx::ContentFor(connection, request, sizes[request]));
        EXPECT_TRUE(bytes == expected)
            << "got " << bytes.size() << " of " << expected.size() << " bytes";
    }
    EXPECT_EQ(OutcomeBeforeClose(idle), ReadOutcome::Closed);
    ExpectCleanExitBy(Clock::now() + WaitLimit);
}

// The stop line counts in words: one conversation is not "conversations".
TEST_F(SignalTest, TheStopLineSaysHowManyConversationsAreOpen) {
    StartHost();
    Client client = ConnectedClient(host_.port);
    ASSERT_TRUE(SendAll(client, wpx::RequestBytes("one")));
    // The reply shows that the conversation is under way before the signal, so the stop line has
    // one to count.
    ASSERT_EQ(NextReply(client).reply, wpx::ReplyBytes("one"));
    kill(host_.pid, SIGTERM);
    EXPECT_TRUE(WaitForLogLine("plvk-host: stopping; 1 conversation open"))
        << FileText(host_.logPath);
    EXPECT_EQ(OutcomeBeforeClose(client), ReadOutcome::Closed);
    ExpectCleanExitBy(Clock::now() + WaitLimit);
}

}  // namespace
}  // namespace e2e
