// What bounds a conversation's time and memory: the receive, header and send
// timeouts, and the buffers it keeps after a large message.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "host_fixture.h"
#include "tools/wpx_wire.h"

namespace e2e {
namespace {

using ConversationLimitsTest = HostTest;

// Sends bytes one at a time, interval apart, until the server closes the
// connection; false when it was still open after every byte or limit.
bool ClosedWhileTrickling(Client& client, std::string_view bytes, milliseconds interval,
                          milliseconds limit) {
    Clock::time_point deadline = Clock::now() + limit;
    for (char byte : bytes) {
        if (Clock::now() >= deadline) return false;
        if (send(client.fd, &byte, 1, MSG_NOSIGNAL) != 1) return true;
        pollfd entry{client.fd, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(interval.count())) > 0) {
            char got = 0;
            if (recv(client.fd, &got, 1, 0) <= 0) return true;
        }
    }
    return false;
}

TEST_F(ConversationLimitsTest, ATrickledRequestIsClosedAtItsDeadlineWhateverItsPace) {
    const std::string header =
        "POST /echo WPX/1.0\r\nContent-Length: 400\r\nX-Pad: " + std::string(200, 'p') + "\r\n\r\n";
    struct Row {
        const char* name;
        const char* hostLines;
        const char* sections;
        bool headerFirst;  // the header goes whole, the content byte by byte
        const char* logged;
    };
    const Row rows[] = {
        {"receive timeout bounds the whole request", "", "[Operation]\ntimeout = 2\n", false,
         "] receive timeout after 2 seconds"},
        {"header timeout with no receive timeout", "header-timeout = 2\n",
         "[Operation]\ntimeout = 0\n", false, "] header timeout after 2 seconds"},
        {"header timeout inside a week's receive timeout", "header-timeout = 2\n",
         "[Operation]\ntimeout = 604800\n", false, "] header timeout after 2 seconds"},
        {"receive timeout bounds the content after a whole header", "",
         "[Operation]\ntimeout = 2\n", true, "] receive timeout after 2 seconds"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        StartHost(row.hostLines, row.sections);
        Client slow = ConnectedClient(host_.port);
        ASSERT_GE(slow.fd, 0);
        const std::string request = header + std::string(400, 'c');
        std::string_view trickled = request;
        if (row.headerFirst) {
            ASSERT_TRUE(SendAll(slow, header));
            trickled.remove_prefix(header.size());
        }
        // A byte every 200 ms would take over a minute to finish the request.
        EXPECT_TRUE(ClosedWhileTrickling(slow, trickled, milliseconds(200), milliseconds(8000)));
        EXPECT_TRUE(WaitForLogLine(row.logged));

        Client bystander = ConnectedClient(host_.port);
        ASSERT_TRUE(SendAll(bystander, wpx::RequestBytes("still served")));
        EXPECT_EQ(NextReply(bystander).reply, wpx::ReplyBytes("still served"));
        bystander = Client();
        StopHostAndExpectCleanStop();
        close(host_.stdoutFd);
        host_.stdoutFd = -1;
        std::ofstream(host_.logPath, std::ios::trunc);
    }
}

TEST_F(ConversationLimitsTest, AReplyTheClientDoesNotTakeIsClosedAtTheSendTimeout) {
    StartHost("send-timeout = 2\n", "[Operation]\ntimeout = 0\n");
    Client stalled = ConnectedClient(host_.port);
    ASSERT_GE(stalled.fd, 0);
    // More than loopback's socket buffers hold, so the reply cannot go out whole.
    ASSERT_TRUE(SendAll(stalled, wpx::RequestBytes(std::string(16000000, 'r'))));
    EXPECT_TRUE(WaitForLogLine("] send timeout after 2 seconds"));

    Client bystander = ConnectedClient(host_.port);
    ASSERT_TRUE(SendAll(bystander, wpx::RequestBytes("still served")));
    EXPECT_EQ(NextReply(bystander).reply, wpx::ReplyBytes("still served"));
    bool closed = false;
    BytesUntilClose(stalled, closed);
    EXPECT_TRUE(closed);
}

TEST_F(ConversationLimitsTest, MemoryHeldAfterALargeMessageDropsBackToTheWorkingSize) {
#ifdef PLVK_E2E_SANITIZED
    // The sanitizer's allocator keeps freed blocks in quarantine by design.
    GTEST_SKIP() << "resident memory is not the host's own under a sanitizer";
#endif
    StartHost();
    constexpr int Conversations = 10;
    std::vector<Client> clients;
    for (int i = 0; i < Conversations; ++i) {
        clients.push_back(ConnectedClient(host_.port));
        ASSERT_TRUE(SendAll(clients.back(), wpx::RequestBytes("warm")));
        ASSERT_EQ(NextReply(clients.back()).reply, wpx::ReplyBytes("warm"));
    }
    const long before = ResidentBytes(host_.pid);
    const std::string large = wpx::ContentFor(1, 1, 4 << 20);
    for (Client& client : clients) {
        ASSERT_TRUE(SendAll(client, wpx::RequestBytes(large)));
        ASSERT_EQ(NextReply(client).reply, wpx::ReplyBytes(large));
    }
    // A conversation gives its buffers back after its reply's last byte is
    // written, which the client may see first; a later reply shows it is done.
    for (Client& client : clients) {
        ASSERT_TRUE(SendAll(client, wpx::RequestBytes("after")));
        EXPECT_EQ(NextReply(client).reply, wpx::ReplyBytes("after"));
    }
    // Each held 4 MiB of request and 4 MiB of reply; a working size of 64 KiB
    // each is what may stay.
    const long after = ResidentBytes(host_.pid);
    EXPECT_LT(after - before, Conversations * 512L * 1024)
        << "before " << before << " bytes, after " << after;
}

}  // namespace
}  // namespace e2e
