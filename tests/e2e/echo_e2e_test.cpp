/*
 * Talks to a running host over TCP sockets and compares the replies with the expected bytes. A
 * test first calls StartHost, since the port and process id it needs from host_ belong to that
 * run. A table of request and reply pairs is played twice, one connection per row and then over a
 * single shared connection. The remaining tests cover how a conversation ends or is refused,
 * judged by the client's read outcome, the host log, or both, often while a second client must
 * still be served.
 */
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "tools/wpx_wire.h"

namespace e2e {
namespace {

using EchoTest = HostTest;

struct Exchange {
    const char* name;
    std::string request;
    std::string reply;
};

// Requests that exercise the echo path: no content, no Content-Length at all,
// a Content-Type carried over, binary content with CR LF and NUL inside.
std::vector<Exchange> EchoExchanges() {
    // Both edits keep the string's length: one byte is overwritten at 10, and four bytes are
    // replaced by four at 20 to 23. The CR LF CR LF looks like the end of a header, so a host that
    // searched for it instead of counting Content-Length would cut the content short.
    std::string binary = wpx::ContentFor(7, 1, 3000);
    binary[10] = '\0';
    binary.replace(20, 4, "\r\n\r\n");
    return {
        {"hello", "POST /echo WPX/1.0\r\nContent-Length: 5\r\n\r\nhello", wpx::ReplyBytes("hello")},
        {"empty content", wpx::RequestBytes(""), wpx::ReplyBytes("")},
        {"no Content-Length", "POST /echo WPX/1.0\r\n\r\n", wpx::ReplyBytes("")},
        {"content type", wpx::RequestBytes("<a/>", "Content-Type: text/xml\r\n"),
         wpx::ReplyBytes("<a/>", "text/xml")},
        {"binary", wpx::RequestBytes(binary), wpx::ReplyBytes(binary)},
        {"lower-case protocol", "POST /echo wpx/1.0\r\nContent-Length: 2\r\n\r\nhi",
         wpx::ReplyBytes("hi")},
    };
}

TEST_F(EchoTest, EachRequestOnItsOwnConnectionGetsItsExactEcho) {
    StartHost();
    // ASSERT_ macros leave the whole test, so the first row that gets no reply ends the walk,
    // while a reply with wrong bytes lets the next rows run. The outcome is checked first so that
    // a timeout is not reported as a difference in bytes.
    for (const Exchange& row : EchoExchanges()) {
        SCOPED_TRACE(row.name);
        Client client = ConnectedClient(host_.port);
        ASSERT_GE(client.fd, 0);
        ASSERT_TRUE(SendAll(client, row.request));
        ReadResult result = NextReply(client);
        ASSERT_EQ(result.outcome, ReadOutcome::Reply) << OutcomeName(result.outcome);
        EXPECT_EQ(result.reply, row.reply);
    }
}

TEST_F(EchoTest, SequentialAndPipelinedRequestsOnOneConnectionAreAnsweredInOrder) {
    StartHost();
    Client client = ConnectedClient(host_.port);
    ASSERT_GE(client.fd, 0);
    std::vector<Exchange> rows = EchoExchanges();
    // Each reply is read before the next request goes out, so the host never holds two requests
    // here. The pipelined pass reuses this connection and therefore also shows that no stray bytes
    // were left behind.
    for (const Exchange& row : rows) {
        SCOPED_TRACE(std::string("sequential ") + row.name);
        ASSERT_TRUE(SendAll(client, row.request));
        ReadResult result = NextReply(client);
        ASSERT_EQ(result.outcome, ReadOutcome::Reply) << OutcomeName(result.outcome);
        EXPECT_EQ(result.reply, row.reply);
    }
    // Six requests go out as one run of bytes, so their boundaries come from the framing alone.
    // The row without Content-Length counts as empty content, and the next request starts right
    // after its blank line.
    std::string pipelined;
    for (const Exchange& row : rows) pipelined += row.request;
    ASSERT_TRUE(SendAll(client, pipelined));
    for (const Exchange& row : rows) {
        SCOPED_TRACE(std::string("pipelined ") + row.name);
        ReadResult result = NextReply(client);
        ASSERT_EQ(result.outcome, ReadOutcome::Reply) << OutcomeName(result.outcome);
        EXPECT_EQ(result.reply, row.reply);
    }
}

TEST_F(EchoTest, ConnectionCloseGetsTheReplyAndThenTheServerCloses) {
    StartHost();
    struct Row {
        const char* name;
        std::string header;
    };
    // Header lines are handed to RequestBytes with their own CR LF. The rows vary the case of both
    // name and value, and the last one puts another header first, so the match can depend neither
    // on case nor on position.
    const Row rows[] = {
        {"canonical", "Connection: close\r\n"},
        {"other case", "connection: CLOSE\r\n"},
        {"after another header", "X-Note: a\r\nConnection: Close\r\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Client client = ConnectedClient(host_.port);
        ASSERT_GE(client.fd, 0);
        ASSERT_TRUE(SendAll(client, wpx::RequestBytes("bye", row.header)));
        ReadResult result = NextReply(client);
        ASSERT_EQ(result.outcome, ReadOutcome::Reply) << OutcomeName(result.outcome);
        EXPECT_EQ(result.reply, wpx::ReplyBytes("bye"));
        EXPECT_EQ(OutcomeBeforeClose(client), ReadOutcome::Closed);
    }
    // The opposite case: with keep-alive the connection must stay open, so here a timeout is the
    // passing outcome. The wait is kept to 300 ms because a passing run sits through the whole of
    // it.
    Client keepAlive = ConnectedClient(host_.port);
    ASSERT_TRUE(SendAll(keepAlive, wpx::RequestBytes("stay", "Connection: keep-alive\r\n")));
    ASSERT_EQ(NextReply(keepAlive).reply, wpx::ReplyBytes("stay"));
    EXPECT_EQ(OutcomeBeforeClose(keepAlive, milliseconds(300)), ReadOutcome::TimedOut);
}

TEST_F(EchoTest, NonWpxDataClosesTheConversationWithoutReplyAndIsLogged) {
    StartHost();
    struct Row {
        const char* name;
        std::string request;
    };
    // The last row guards against comparing only a prefix, as WPXX begins with WPX. The second
    // carries content, which must not be echoed either.
    const Row rows[] = {
        {"HTTP GET", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"},
        {"other protocol with content", "POST /echo XML/1.0\r\nContent-Length: 3\r\n\r\nabc"},
        {"protocol with WPX as prefix", "POST /echo WPXX/1.0\r\n\r\n"},
    };
    // Opened before the loop and used after each refusal, this connection shows that bad data ends
    // its own conversation and leaves others alone. The row name serves as content, so a reply can
    // be matched to its round.
    Client bystander = ConnectedClient(host_.port);
    ASSERT_GE(bystander.fd, 0);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Client client = ConnectedClient(host_.port);
        ASSERT_GE(client.fd, 0);
        ASSERT_TRUE(SendAll(client, row.request));
        EXPECT_EQ(OutcomeBeforeClose(client), ReadOutcome::Closed);
        ASSERT_TRUE(SendAll(bystander, wpx::RequestBytes(row.name)));
        EXPECT_EQ(NextReply(bystander).reply, wpx::ReplyBytes(row.name));
    }
    ASSERT_TRUE(WaitForLogLine("Non-PLVK data received; closing conversation"));
    int logged = 0;
    static const std::regex line(
        R"(.* Palvik connector: \[[0-9]+:.*:.*\] Non-PLVK data received; closing conversation)");
    for (const std::string& entry : LogLines()) logged += std::regex_match(entry, line);
    EXPECT_EQ(logged, 3);
}

// Gives the port of the client's own end, which over loopback is the port the host sees as its
// peer's. sockaddr_storage has room for either address family, and ss_family decides which layout
// to read. Call it while the client still holds its socket.
int LocalPortOf(const Client& client) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    getsockname(client.fd, reinterpret_cast<sockaddr*>(&address), &length);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// The client resets while the host is stopped, before it is accepted: by
// the time its conversation begins its socket has no peer left to name, but
// accept gave the address.
TEST_F(EchoTest, AClientThatResetsBeforeItIsAcceptedIsLoggedWithItsAddress) {
    StartHost();
    // A stopped process cannot accept, but the kernel still completes the handshake for a
    // listening socket, so the connect below succeeds and the connection waits in the queue.
    ASSERT_EQ(kill(host_.pid, SIGSTOP), 0);
    Client client = ConnectedClient(host_.port);
    ASSERT_GE(client.fd, 0);
    const int port = LocalPortOf(client);
    // Linger switched on with zero seconds makes close send a reset instead of an orderly end. The
    // port was read beforehand because the socket is gone after the close.
    linger reset{1, 0};
    ASSERT_EQ(setsockopt(client.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    // Assigning an empty Client lets go of the old socket. This must come before SIGCONT, or the
    // host could accept while the peer is still there.
    client = Client();
    ASSERT_EQ(kill(host_.pid, SIGCONT), 0);
    EXPECT_TRUE(WaitForLogLine(":127.0.0.1:" + std::to_string(host_.port) +
                               ":127.0.0.1:" + std::to_string(port) + "] receive failed: "))
        << FileText(host_.logPath);
    // The zero wait looks at the log as it stands. That is enough once the line with the address
    // has been waited for.
    EXPECT_FALSE(WaitForLogLine(":unknown]", milliseconds(0))) << FileText(host_.logPath);
}

TEST_F(EchoTest, ConversationsAboveTheLimitAreRefusedAndTheOthersServed) {
    StartHost("max-conversations = 2\n");
    Client first = ConnectedClient(host_.port);
    Client second = ConnectedClient(host_.port);
    // A successful connect proves only that the kernel queued the connection. Waiting for both
    // replies makes sure that two conversations are really running before the third client
    // arrives.
    ASSERT_TRUE(SendAll(first, wpx::RequestBytes("1")));
    ASSERT_TRUE(SendAll(second, wpx::RequestBytes("2")));
    ASSERT_EQ(NextReply(first).reply, wpx::ReplyBytes("1"));
    ASSERT_EQ(NextReply(second).reply, wpx::ReplyBytes("2"));

    Client refused = ConnectedClient(host_.port);
    ASSERT_GE(refused.fd, 0);
    // The result is ignored because the host may close before or during the send; the outcome read
    // next is what counts.
    SendAll(refused, wpx::RequestBytes("3"));
    EXPECT_EQ(OutcomeBeforeClose(refused), ReadOutcome::Closed);
    // The line names the listener and the client.
    EXPECT_TRUE(WaitForLogLine(":127.0.0.1:" + std::to_string(host_.port) +
                               ":127.0.0.1:" + std::to_string(LocalPortOf(refused)) +
                               "] refused: max-conversations (2) reached"));

    ASSERT_TRUE(SendAll(first, wpx::RequestBytes("again")));
    EXPECT_EQ(NextReply(first).reply, wpx::ReplyBytes("again"));
}

TEST_F(EchoTest, ServesOverIpv6Loopback) {
    if (!Ipv6LoopbackUsable()) GTEST_SKIP() << "no IPv6 loopback here";
    // Port 0 lets the system choose a free port, and the one in use is then taken from host_.port.
    // The brackets keep the colons of the address apart from the one before the port.
    StartHost({}, {}, "[::1]:0");
    Client client = ConnectedClient(host_.port, "::1", AF_INET6);
    ASSERT_GE(client.fd, 0);
    ASSERT_TRUE(SendAll(client, wpx::RequestBytes("six")));
    EXPECT_EQ(NextReply(client).reply, wpx::ReplyBytes("six"));
}

}  // namespace
}  // namespace e2e
