/*
 * Sends requests whose framing is wrong, incomplete, exactly at a limit or too slow, and checks
 * that the host closes, replies or waits as it should. The main table runs against one host with
 * small limits; after each row the log must name the refusal, if one is expected, and a second
 * connection must still get its echo. The other tests cover a large reply followed by a close, and
 * the receive timeout from both sides: silence ends a conversation, while regular requests keep it
 * open. Those timing tests take several seconds by design.
 */
#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include "host_fixture.h"
#include "tools/wpx_wire.h"

namespace e2e {
namespace {

using FramingTest = HostTest;

// The value is put in unchecked, so it may be a word, negative or empty. No content is added; a
// row that needs some appends it.
std::string HeaderWithLength(std::string_view value) {
    return "POST /echo WPX/1.0\r\nContent-Length: " + std::string(value) + "\r\n\r\n";
}

// Leaves out the blank line that ends a header, so the host must refuse by size without waiting
// for the end. Each line is 20 bytes: 100 of them plus the 20-byte request line make 2020, well
// over the 1024 the test allows.
std::string ManyHeaderLines(int count) {
    std::string request = "POST /echo WPX/1.0\r\n";
    for (int i = 0; i < count; ++i) request += "X-Line: 0123456789\r\n";
    return request;
}

struct FramingRow {
    const char* name;
    std::string bytes;
    // When set, the test does not wait for the server: dropping the client right after the send is
    // what cuts the request short.
    bool clientClosesAfterSending;
    std::string reply;    // empty: the server closes without replying
    const char* refusal;  // the host log's "bad request: " text, when refused
};

// A request a host framing by Content-Length would answer, hidden where
// framing by Transfer-Encoding would see the end of the first one.
std::string SmuggledBehindChunked() {
    const std::string hidden = "POST /echo WPX/1.0\r\nContent-Length: 5\r\n\r\nhello";
    // Five bytes, so the header says Content-Length: 5. A host that ignored Transfer-Encoding
    // would echo these five and then answer the hidden request with hello; the test expects
    // neither reply.
    const std::string lastChunk = "0\r\n\r\n";
    return "POST /echo WPX/1.0\r\nTransfer-Encoding: chunked\r\nContent-Length: " +
           std::to_string(lastChunk.size()) + "\r\n\r\n" + lastChunk + hidden;
}

TEST_F(FramingTest, BadFramingClosesOnlyThatConversation) {
    // Low limits let short requests cross them: a 2000-byte padding line exceeds 1024, and a
    // stated length of 4097 is one over 4096, while content of exactly 4096 must still be served.
    StartHost("max-header-bytes = 1024\nmax-content-bytes = 4096\n");
    const std::string atLimit = wpx::ContentFor(1, 1, 4096);
    const std::string head = "POST /echo WPX/1.0\r\n";
    const char* badByte = "NUL, bare CR or bare LF in the header";
    // The folded row's 41 is the size of the request behind it, 20 + 19 + 2 bytes. A host that
    // honoured the folded line would swallow that request as content, and one that skipped the
    // line would answer two requests. Rows with a NUL build their strings with an explicit length,
    // since a plain literal would end at the first zero: the TLS row is 11 bytes plus CR LF CR LF,
    // 15 in all.
    const std::vector<FramingRow> rows = {
        {"header line longer than the limit", head + "X-Pad: " + std::string(2000, 'a'), false, "",
         "header too long"},
        {"header lines beyond the limit", ManyHeaderLines(100), false, "", "header too long"},
        {"length is a word", HeaderWithLength("abc"), false, "", "bad Content-Length"},
        {"length is negative", HeaderWithLength("-1"), false, "", "bad Content-Length"},
        {"length has trailing letters", HeaderWithLength("12x") + "0123456789ab", false, "",
         "bad Content-Length"},
        {"length is empty", HeaderWithLength(""), false, "", "bad Content-Length"},
        {"length beyond 64 bits", HeaderWithLength("99999999999999999999999"), false, "",
         "bad Content-Length"},
        {"length over max-content-bytes", HeaderWithLength("4097"), false, "", "content too long"},
        {"content at max-content-bytes is served", wpx::RequestBytes(atLimit), false,
         wpx::ReplyBytes(atLimit), nullptr},
        {"client closes within the content", HeaderWithLength("100") + "0123456789", true, "",
         nullptr},
        {"client closes within the header", head + "Content-Le", true, "", nullptr},
        {"chunked with a Content-Length hiding a second request", SmuggledBehindChunked(), false,
         "", "Transfer-Encoding"},
        {"chunked alone", head + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", false,
         "", "Transfer-Encoding"},
        {"folded Content-Length", head + " Content-Length: 41\r\n\r\n" + HeaderWithLength("0"),
         false, "", "folded header line"},
        {"white space before the colon", head + "Content-Length : 5\r\n\r\nhello", false, "",
         "white space before a colon"},
        {"bare LF starting a second field",
         head + "Content-Type: a\nSet-Cookie: x=1\r\nContent-Length: 2\r\n\r\nhi", false, "",
         badByte},
        {"NUL in a header",
         head + "X-A: a" + std::string(1, '\0') + "b\r\nContent-Length: 2\r\n\r\nhi", false, "",
         badByte},
        // A ClientHello's head: record, version, length, handshake type and length.
        {"a TLS client", std::string("\x16\x03\x01\x00\x0a\x01\x00\x00\x06\x03\x03\r\n\r\n", 15),
         false, "", "looks like a TLS handshake on a plain listener"},
    };
    // Lines already in the log that hold text.
    auto linesHolding = [this](const std::string& text) {
        size_t count = 0;
        for (const std::string& line : LogLines()) count += line.find(text) != std::string::npos;
        return count;
    };
    // Stays open across the whole table, so a refusal that harmed more than its own conversation
    // would show here.
    Client bystander = ConnectedClient(host_.port);
    ASSERT_GE(bystander.fd, 0);
    for (const FramingRow& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string refusal = std::string("bad request: ") + (row.refusal ? row.refusal : "");
        // Several rows share a refusal text, for instance five with "bad Content-Length", so a row
        // is judged by the increase and not by the total. The count has to be taken before the
        // request is sent.
        const size_t refusalsBefore = row.refusal ? linesHolding(refusal) : 0;
        {
            // The inner scope ends the client before the log is examined. For the rows that close
            // early, that is the moment the host sees the connection end.
            Client client = ConnectedClient(host_.port);
            ASSERT_GE(client.fd, 0);
            // The result is ignored because the host may refuse and close while bytes are still
            // being sent, as with an overlong header.
            SendAll(client, row.bytes);
            if (!row.reply.empty()) {
                EXPECT_EQ(NextReply(client).reply, row.reply);
            } else if (!row.clientClosesAfterSending) {
                EXPECT_EQ(OutcomeBeforeClose(client), ReadOutcome::Closed);
            }
        }
        if (row.refusal) {
            // The client can see the close before the log line is there to read, so the count is
            // polled until it changes or the limit passes.
            Clock::time_point deadline = Clock::now() + WaitLimit;
            while (linesHolding(refusal) == refusalsBefore && Clock::now() < deadline) {
                std::this_thread::sleep_for(milliseconds(10));
            }
            EXPECT_EQ(linesHolding(refusal), refusalsBefore + 1)
                << "the host log names the refusal";
        }
        // The row's index is its distance from the start of the vector: 0 for the first, 1 for the
        // second. This works because row is a reference; with a copy the subtraction would be
        // meaningless.
        std::string content = wpx::ContentFor(2, static_cast<uint32_t>(&row - rows.data()), 700);
        ASSERT_TRUE(SendAll(bystander, wpx::RequestBytes(content)));
        ReadResult result = NextReply(bystander);
        ASSERT_EQ(result.outcome, ReadOutcome::Reply) << OutcomeName(result.outcome);
        EXPECT_EQ(result.reply, wpx::ReplyBytes(content));
    }
}

TEST_F(FramingTest, ConnectionCloseReplyIsCompleteThoughTheServerCloses) {
    StartHost("max-content-bytes = 1048576\n");
    // Exactly the configured maximum, 1048576 bytes, so the reply is large while the close is
    // already due.
    std::string content = wpx::ContentFor(3, 1, 1048576);
    Client client = ConnectedClient(host_.port);
    ASSERT_TRUE(SendAll(client, wpx::RequestBytes(content, "Connection: close\r\n")));
    bool closed = false;
    // Reads on until the connection ends, so a reply cut short and bytes after the reply both make
    // the comparison fail.
    std::string bytes = BytesUntilClose(client, closed);
    EXPECT_TRUE(closed);
    // Compared inside EXPECT_TRUE so that a failure prints the size instead of two texts of a
    // megabyte each.
    EXPECT_TRUE(bytes == wpx::ReplyBytes(content)) << "got " << bytes.size() << " bytes";
}

TEST_F(FramingTest, IdleConversationsAreClosedAfterTheReceiveTimeout) {
    StartHost({}, "[Operation]\ntimeout = 1\n");
    struct Row {
        const char* name;
        std::string bytes;
        bool replyFirst;
    };
    const Row rows[] = {
        {"idle from the start", "", false},
        {"idle after a request", wpx::RequestBytes("one"), true},
        {"idle within a header", "POST /echo WPX/1.0\r\nContent-", false},
    };
    // The clients are kept alive in a vector and opened before the first wait, so their one-second
    // timeouts run side by side. Dropping one earlier would close it from this end.
    std::vector<Client> clients;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        clients.push_back(ConnectedClient(host_.port));
        ASSERT_GE(clients.back().fd, 0);
        ASSERT_TRUE(SendAll(clients.back(), row.bytes));
        if (row.replyFirst) {
            EXPECT_EQ(NextReply(clients.back()).reply, wpx::ReplyBytes("one"));
        }
    }
    for (size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        // Six seconds against a timeout of one leaves room for a slow machine; the wait ends as
        // soon as the host closes.
        EXPECT_EQ(OutcomeBeforeClose(clients[i], milliseconds(6000)), ReadOutcome::Closed);
    }
}

TEST_F(FramingTest, RequestsWithinTheReceiveTimeoutKeepTheConversationOpen) {
    StartHost({}, "[Operation]\ntimeout = 2\n");
    Client client = ConnectedClient(host_.port);
    ASSERT_GE(client.fd, 0);
    // Each wait is shorter than the timeout; together they outlast it twice.
    for (int i = 0; i < 4; ++i) {
        // 1.4 s stays 0.6 s under the timeout of 2 s, yet four waits add up to 5.6 s. The
        // conversation survives only if each request starts the timeout afresh.
        std::this_thread::sleep_for(milliseconds(1400));
        std::string content = "keep-" + std::to_string(i);
        ASSERT_TRUE(SendAll(client, wpx::RequestBytes(content)));
        EXPECT_EQ(NextReply(client).reply, wpx::ReplyBytes(content));
    }
    // Silence must still end the conversation afterwards. Without this check the test would also
    // pass on a host with no timeout at all.
    EXPECT_EQ(OutcomeBeforeClose(client, milliseconds(6000)), ReadOutcome::Closed);
}

}  // namespace
}  // namespace e2e
