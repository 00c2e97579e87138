#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include "bench/wpx_wire.h"
#include "host_fixture.h"

namespace e2e {
namespace {

using FramingTest = HostTest;

std::string headerWithLength(std::string_view value) {
    return "POST /echo WPX/1.0\r\nContent-Length: " + std::string(value) + "\r\n\r\n";
}

std::string manyHeaderLines(int count) {
    std::string request = "POST /echo WPX/1.0\r\n";
    for (int i = 0; i < count; ++i) request += "X-Line: 0123456789\r\n";
    return request;
}

struct FramingRow {
    const char* name;
    std::string bytes;
    bool clientClosesAfterSending;
    std::string reply;    // empty: the server closes without replying
    const char* refusal;  // the host log's "bad request: " text, when refused
};

// A request a host framing by Content-Length would answer, hidden where
// framing by Transfer-Encoding would see the end of the first one.
std::string smuggledBehindChunked() {
    const std::string hidden = "POST /echo WPX/1.0\r\nContent-Length: 5\r\n\r\nhello";
    const std::string lastChunk = "0\r\n\r\n";
    return "POST /echo WPX/1.0\r\nTransfer-Encoding: chunked\r\nContent-Length: " +
           std::to_string(lastChunk.size()) + "\r\n\r\n" + lastChunk + hidden;
}

TEST_F(FramingTest, BadFramingClosesOnlyThatConversation) {
    startHost("max-header-bytes = 1024\nmax-content-bytes = 4096\n");
    const std::string atLimit = wpx::contentFor(1, 1, 4096);
    const std::string head = "POST /echo WPX/1.0\r\n";
    const char* badByte = "NUL, bare CR or bare LF in the header";
    const std::vector<FramingRow> rows = {
        {"header line longer than the limit", head + "X-Pad: " + std::string(2000, 'a'), false, "",
         "header too long"},
        {"header lines beyond the limit", manyHeaderLines(100), false, "", "header too long"},
        {"length is a word", headerWithLength("abc"), false, "", "bad Content-Length"},
        {"length is negative", headerWithLength("-1"), false, "", "bad Content-Length"},
        {"length has trailing letters", headerWithLength("12x") + "0123456789ab", false, "",
         "bad Content-Length"},
        {"length is empty", headerWithLength(""), false, "", "bad Content-Length"},
        {"length beyond 64 bits", headerWithLength("99999999999999999999999"), false, "",
         "bad Content-Length"},
        {"length over max-content-bytes", headerWithLength("4097"), false, "", "content too long"},
        {"content at max-content-bytes is served", wpx::requestBytes(atLimit), false,
         wpx::replyBytes(atLimit), nullptr},
        {"client closes within the content", headerWithLength("100") + "0123456789", true, "",
         nullptr},
        {"client closes within the header", head + "Content-Le", true, "", nullptr},
        {"chunked with a Content-Length hiding a second request", smuggledBehindChunked(), false,
         "", "Transfer-Encoding"},
        {"chunked alone", head + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", false,
         "", "Transfer-Encoding"},
        {"folded Content-Length", head + " Content-Length: 41\r\n\r\n" + headerWithLength("0"),
         false, "", "folded header line"},
        {"white space before the colon", head + "Content-Length : 5\r\n\r\nhello", false, "",
         "white space before a colon"},
        {"bare LF starting a second field",
         head + "Content-Type: a\nSet-Cookie: x=1\r\nContent-Length: 2\r\n\r\nhi", false, "",
         badByte},
        {"NUL in a header",
         head + "X-A: a" + std::string(1, '\0') + "b\r\nContent-Length: 2\r\n\r\nhi", false, "",
         badByte},
    };
    // Lines already in the log that hold text.
    auto linesHolding = [this](const std::string& text) {
        size_t count = 0;
        for (const std::string& line : logLines()) count += line.find(text) != std::string::npos;
        return count;
    };
    Client bystander = connectedClient(host_.port);
    ASSERT_GE(bystander.fd, 0);
    for (const FramingRow& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string refusal = std::string("bad request: ") + (row.refusal ? row.refusal : "");
        const size_t refusalsBefore = row.refusal ? linesHolding(refusal) : 0;
        {
            Client client = connectedClient(host_.port);
            ASSERT_GE(client.fd, 0);
            sendAll(client, row.bytes);
            if (!row.reply.empty()) {
                EXPECT_EQ(nextReply(client).reply, row.reply);
            } else if (!row.clientClosesAfterSending) {
                EXPECT_EQ(outcomeBeforeClose(client), ReadOutcome::Closed);
            }
        }
        if (row.refusal) {
            Clock::time_point deadline = Clock::now() + WaitLimit;
            while (linesHolding(refusal) == refusalsBefore && Clock::now() < deadline) {
                std::this_thread::sleep_for(milliseconds(10));
            }
            EXPECT_EQ(linesHolding(refusal), refusalsBefore + 1)
                << "the host log names the refusal";
        }
        std::string content = wpx::contentFor(2, static_cast<uint32_t>(&row - rows.data()), 700);
        ASSERT_TRUE(sendAll(bystander, wpx::requestBytes(content)));
        ReadResult result = nextReply(bystander);
        ASSERT_EQ(result.outcome, ReadOutcome::Reply) << outcomeName(result.outcome);
        EXPECT_EQ(result.reply, wpx::replyBytes(content));
    }
}

TEST_F(FramingTest, ConnectionCloseReplyIsCompleteThoughTheServerCloses) {
    startHost("max-content-bytes = 1048576\n");
    std::string content = wpx::contentFor(3, 1, 1048576);
    Client client = connectedClient(host_.port);
    ASSERT_TRUE(sendAll(client, wpx::requestBytes(content, "Connection: close\r\n")));
    bool closed = false;
    std::string bytes = bytesUntilClose(client, closed);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(bytes == wpx::replyBytes(content)) << "got " << bytes.size() << " bytes";
}

TEST_F(FramingTest, IdleConversationsAreClosedAfterTheReceiveTimeout) {
    startHost({}, "[Operation]\ntimeout = 1\n");
    struct Row {
        const char* name;
        std::string bytes;
        bool replyFirst;
    };
    const Row rows[] = {
        {"idle from the start", "", false},
        {"idle after a request", wpx::requestBytes("one"), true},
        {"idle within a header", "POST /echo WPX/1.0\r\nContent-", false},
    };
    std::vector<Client> clients;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        clients.push_back(connectedClient(host_.port));
        ASSERT_GE(clients.back().fd, 0);
        ASSERT_TRUE(sendAll(clients.back(), row.bytes));
        if (row.replyFirst) {
            EXPECT_EQ(nextReply(clients.back()).reply, wpx::replyBytes("one"));
        }
    }
    for (size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(outcomeBeforeClose(clients[i], milliseconds(6000)), ReadOutcome::Closed);
    }
}

TEST_F(FramingTest, RequestsWithinTheReceiveTimeoutKeepTheConversationOpen) {
    startHost({}, "[Operation]\ntimeout = 1\n");
    Client client = connectedClient(host_.port);
    ASSERT_GE(client.fd, 0);
    // Each wait is shorter than the timeout; together they outlast it twice.
    for (int i = 0; i < 4; ++i) {
        std::this_thread::sleep_for(milliseconds(700));
        std::string content = "keep-" + std::to_string(i);
        ASSERT_TRUE(sendAll(client, wpx::requestBytes(content)));
        EXPECT_EQ(nextReply(client).reply, wpx::replyBytes(content));
    }
    EXPECT_EQ(outcomeBeforeClose(client, milliseconds(6000)), ReadOutcome::Closed);
}

}  // namespace
}  // namespace e2e
