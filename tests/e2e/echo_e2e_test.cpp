#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "bench/wpx_wire.h"
#include "host_fixture.h"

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
std::vector<Exchange> echoExchanges() {
    std::string binary = wpx::contentFor(7, 1, 3000);
    binary[10] = '\0';
    binary.replace(20, 4, "\r\n\r\n");
    return {
        {"hello", "POST /echo WPX/1.0\r\nContent-Length: 5\r\n\r\nhello", wpx::replyBytes("hello")},
        {"empty content", wpx::requestBytes(""), wpx::replyBytes("")},
        {"no Content-Length", "POST /echo WPX/1.0\r\n\r\n", wpx::replyBytes("")},
        {"content type", wpx::requestBytes("<a/>", "Content-Type: text/xml\r\n"),
         wpx::replyBytes("<a/>", "text/xml")},
        {"binary", wpx::requestBytes(binary), wpx::replyBytes(binary)},
        {"lower-case protocol", "POST /echo wpx/1.0\r\nContent-Length: 2\r\n\r\nhi",
         wpx::replyBytes("hi")},
    };
}

TEST_F(EchoTest, EachRequestOnItsOwnConnectionGetsItsExactEcho) {
    startHost();
    for (const Exchange& row : echoExchanges()) {
        SCOPED_TRACE(row.name);
        Client client = connectedClient(host_.port);
        ASSERT_GE(client.fd, 0);
        ASSERT_TRUE(sendAll(client, row.request));
        ReadResult result = nextReply(client);
        ASSERT_EQ(result.outcome, ReadOutcome::Reply) << outcomeName(result.outcome);
        EXPECT_EQ(result.reply, row.reply);
    }
}

TEST_F(EchoTest, SequentialAndPipelinedRequestsOnOneConnectionAreAnsweredInOrder) {
    startHost();
    Client client = connectedClient(host_.port);
    ASSERT_GE(client.fd, 0);
    std::vector<Exchange> rows = echoExchanges();
    for (const Exchange& row : rows) {
        SCOPED_TRACE(std::string("sequential ") + row.name);
        ASSERT_TRUE(sendAll(client, row.request));
        ReadResult result = nextReply(client);
        ASSERT_EQ(result.outcome, ReadOutcome::Reply) << outcomeName(result.outcome);
        EXPECT_EQ(result.reply, row.reply);
    }
    std::string pipelined;
    for (const Exchange& row : rows) pipelined += row.request;
    ASSERT_TRUE(sendAll(client, pipelined));
    for (const Exchange& row : rows) {
        SCOPED_TRACE(std::string("pipelined ") + row.name);
        ReadResult result = nextReply(client);
        ASSERT_EQ(result.outcome, ReadOutcome::Reply) << outcomeName(result.outcome);
        EXPECT_EQ(result.reply, row.reply);
    }
}

TEST_F(EchoTest, ConnectionCloseGetsTheReplyAndThenTheServerCloses) {
    startHost();
    struct Row {
        const char* name;
        std::string header;
    };
    const Row rows[] = {
        {"canonical", "Connection: close\r\n"},
        {"other case", "connection: CLOSE\r\n"},
        {"after another header", "X-Note: a\r\nConnection: Close\r\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Client client = connectedClient(host_.port);
        ASSERT_GE(client.fd, 0);
        ASSERT_TRUE(sendAll(client, wpx::requestBytes("bye", row.header)));
        ReadResult result = nextReply(client);
        ASSERT_EQ(result.outcome, ReadOutcome::Reply) << outcomeName(result.outcome);
        EXPECT_EQ(result.reply, wpx::replyBytes("bye"));
        EXPECT_EQ(outcomeBeforeClose(client), ReadOutcome::Closed);
    }
    Client keepAlive = connectedClient(host_.port);
    ASSERT_TRUE(sendAll(keepAlive, wpx::requestBytes("stay", "Connection: keep-alive\r\n")));
    ASSERT_EQ(nextReply(keepAlive).reply, wpx::replyBytes("stay"));
    EXPECT_EQ(outcomeBeforeClose(keepAlive, milliseconds(300)), ReadOutcome::TimedOut);
}

TEST_F(EchoTest, NonWpxDataClosesTheConversationWithoutReplyAndIsLogged) {
    startHost();
    struct Row {
        const char* name;
        std::string request;
    };
    const Row rows[] = {
        {"HTTP GET", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"},
        {"other protocol with content", "POST /echo XML/1.0\r\nContent-Length: 3\r\n\r\nabc"},
        {"protocol with WPX as prefix", "POST /echo WPXX/1.0\r\n\r\n"},
    };
    Client bystander = connectedClient(host_.port);
    ASSERT_GE(bystander.fd, 0);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Client client = connectedClient(host_.port);
        ASSERT_GE(client.fd, 0);
        ASSERT_TRUE(sendAll(client, row.request));
        EXPECT_EQ(outcomeBeforeClose(client), ReadOutcome::Closed);
        ASSERT_TRUE(sendAll(bystander, wpx::requestBytes(row.name)));
        EXPECT_EQ(nextReply(bystander).reply, wpx::replyBytes(row.name));
    }
    ASSERT_TRUE(waitForLogLine("Non-PLVK data received; closing conversation"));
    int logged = 0;
    static const std::regex line(
        R"(.* Palvik connector: \[[0-9]+:.*:.*\] Non-PLVK data received; closing conversation)");
    for (const std::string& entry : logLines()) logged += std::regex_match(entry, line);
    EXPECT_EQ(logged, 3);
}

int localPortOf(const Client& client) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    getsockname(client.fd, reinterpret_cast<sockaddr*>(&address), &length);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

TEST_F(EchoTest, ConversationsAboveTheLimitAreRefusedAndTheOthersServed) {
    startHost("max-conversations = 2\n");
    Client first = connectedClient(host_.port);
    Client second = connectedClient(host_.port);
    ASSERT_TRUE(sendAll(first, wpx::requestBytes("1")));
    ASSERT_TRUE(sendAll(second, wpx::requestBytes("2")));
    ASSERT_EQ(nextReply(first).reply, wpx::replyBytes("1"));
    ASSERT_EQ(nextReply(second).reply, wpx::replyBytes("2"));

    Client refused = connectedClient(host_.port);
    ASSERT_GE(refused.fd, 0);
    sendAll(refused, wpx::requestBytes("3"));
    EXPECT_EQ(outcomeBeforeClose(refused), ReadOutcome::Closed);
    // The line names the listener and the client.
    EXPECT_TRUE(waitForLogLine(":127.0.0.1:" + std::to_string(host_.port) +
                               ":127.0.0.1:" + std::to_string(localPortOf(refused)) +
                               "] refused: max-conversations (2) reached"));

    ASSERT_TRUE(sendAll(first, wpx::requestBytes("again")));
    EXPECT_EQ(nextReply(first).reply, wpx::replyBytes("again"));
}

bool ipv6LoopbackUsable() {
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return bound;
}

TEST_F(EchoTest, ServesOverIpv6Loopback) {
    if (!ipv6LoopbackUsable()) GTEST_SKIP() << "no IPv6 loopback here";
    startHost({}, {}, "[::1]:0");
    Client client = connectedClient(host_.port, "::1", AF_INET6);
    ASSERT_GE(client.fd, 0);
    ASSERT_TRUE(sendAll(client, wpx::requestBytes("six")));
    EXPECT_EQ(nextReply(client).reply, wpx::replyBytes("six"));
}

}  // namespace
}  // namespace e2e
