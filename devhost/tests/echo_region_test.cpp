/*
 * Checks the echo reply byte for byte: whole request messages go in as raw text, and the reply is
 * written out and compared with the expected header and content. A message whose header never ends
 * must give no reply at all.
 */
#include <gtest/gtest.h>

#include <string>

#include "devhost/echo_region.h"

namespace {

// WriteEchoReply is given no size, so the string must have its full length from EchoReplyLength
// before the write.
std::string BytesOf(const EchoReply& reply) {
    std::string bytes(EchoReplyLength(reply), '\0');
    WriteEchoReply(reply, bytes.data());
    return bytes;
}

TEST(EchoRegionTest, RepliesWithTheRequestsContentAndType) {
    struct Row {
        const char* name;
        std::string request;
        std::string reply;
        bool closeAfter;
    };
    // The binary row passes its lengths, 40 and 80, because the content holds a NUL at which a
    // plain literal would be cut.
    const Row rows[] = {
        {"default type", "POST /echo WPX/1.0\r\nContent-Length: 5\r\n\r\nhello",
         "WPX/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 5\r\n\r\nhello", false},
        {"request's type, close in any case",
         "POST /echo WPX/1.0\r\nContent-Type: text/plain\r\nCONNECTION: Close\r\nContent-Length: 2\r\n\r\nhi",
         "WPX/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nhi", true},
        {"no content", "POST /echo WPX/1.0\r\nConnection: keep-alive\r\n\r\n",
         "WPX/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 0\r\n\r\n", false},
        {"binary content", std::string("POST / WPX/1.0\r\nContent-Length: 3\r\n\r\n\0\r\n", 40),
         std::string("WPX/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 3\r\n\r\n\0\r\n", 80),
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::optional<EchoReply> reply = EchoReplyTo(row.request.data(), row.request.size());
        // Stops the test before an empty optional is dereferenced below.
        ASSERT_TRUE(reply);
        EXPECT_EQ(BytesOf(*reply), row.reply);
        EXPECT_EQ(reply->closeAfter, row.closeAfter);
    }
}

TEST(EchoRegionTest, MessageWithoutHeaderEndGetsNoReply) {
    const std::string request = "POST /echo WPX/1.0\r\nContent-Length: 5\r\n";
    EXPECT_FALSE(EchoReplyTo(request.data(), request.size()));
    EXPECT_FALSE(EchoReplyTo(nullptr, 0));
}

}  // namespace
