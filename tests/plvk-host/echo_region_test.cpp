/*
 * Checks the reply that echoes a request, made either from the raw bytes or from the fields that
 * FrameMessage recorded. EchoReplyTo gives an EchoReply or nothing, and BytesOf writes it out so
 * that whole replies can be compared byte for byte. Both routes must agree, and no line break or
 * NUL from a content type may get into the reply's header.
 */
#include "plvk-host/regions/echo_region.h"

#include <gtest/gtest.h>

#include <string>

using namespace plvk;

namespace {

// The buffer has exactly EchoReplyLength bytes, so that length must match what WriteEchoReply
// writes: too small and the write runs past the end, too large and trailing NULs spoil the
// comparison.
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
    // The binary row gives its lengths because a plain literal would stop at the NUL: 37 bytes of
    // header and 3 of content make 40, and in the reply 77 and 3 make 80. Its content ends in CR
    // LF, which must come back as content.
    const Row rows[] = {
        {"default type", "POST /echo WPX/1.0\r\nContent-Length: 5\r\n\r\nhello",
         "WPX/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: "
         "5\r\n\r\nhello",
         false},
        {"request's type, close in any case",
         "POST /echo WPX/1.0\r\nContent-Type: text/plain\r\nCONNECTION: Close\r\nContent-Length: "
         "2\r\n\r\nhi",
         "WPX/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nhi", true},
        {"no content", "POST /echo WPX/1.0\r\nConnection: keep-alive\r\n\r\n",
         "WPX/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 0\r\n\r\n",
         false},
        {"binary content", std::string("POST / WPX/1.0\r\nContent-Length: 3\r\n\r\n\0\r\n", 40),
         std::string("WPX/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: "
                     "3\r\n\r\n\0\r\n",
                     80),
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::optional<EchoReply> reply = EchoReplyTo(row.request.data(), row.request.size());
        ASSERT_TRUE(reply);
        EXPECT_EQ(BytesOf(*reply), row.reply);
        EXPECT_EQ(reply->closeAfter, row.closeAfter);
    }
}

TEST(EchoRegionTest, LineBreaksAndNulNeverReachTheReplyHeader) {
    struct Row {
        const char* name;
        std::string contentType;
    };
    const Row rows[] = {
        {"CR LF", "a\r\nSet-Cookie: x=1"},
        {"bare LF", "a\nSet-Cookie: x=1"},
        {"bare CR", "a\rb"},
        {"NUL", std::string("a\0b", 3)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FrameFields fields;
        fields.hasContentType = true;
        fields.contentType = row.contentType;
        // Here the type arrives as a ready field that no parser has split, so EchoReplyTo itself
        // has to refuse it; otherwise the first row would add a Set-Cookie line to the reply.
        EXPECT_FALSE(EchoReplyTo(fields, "hi"));
        // As bytes, CR LF splits the field in two and the type is only "a".
        std::string request = "POST / WPX/1.0\r\nContent-Type: " + row.contentType + "\r\n\r\nhi";
        std::optional<EchoReply> reply = EchoReplyTo(request.data(), request.size());
        // No reply at all is accepted too; what counts is that nothing from behind the break is
        // taken into the type.
        if (reply) {
            EXPECT_EQ(reply->contentType, "a") << "as bytes";
        }
    }
}

TEST(EchoRegionTest, RecordedFieldsGiveTheSameReplyAsTheBytes) {
    const std::string request =
        "POST / WPX/1.0\r\nContent-Type: text/plain\r\nConnection: keep-alive, close\r\n\r\nhi";
    FrameResult frame = FrameMessage(request.data(), request.size(), {1024, 1024});
    ASSERT_EQ(frame.status, FrameStatus::Complete);
    // The content is what follows the header. The request states no Content-Length, so the 2 in
    // the reply comes from the "hi" passed here.
    std::optional<EchoReply> recorded =
        EchoReplyTo(frame.fields, std::string_view(request).substr(frame.headerLength));
    std::optional<EchoReply> parsed = EchoReplyTo(request.data(), request.size());
    ASSERT_TRUE(recorded);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(BytesOf(*recorded), BytesOf(*parsed));
    EXPECT_EQ(BytesOf(*recorded),
              "WPX/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nhi");
    // "close" counts anywhere in the list, even behind "keep-alive".
    EXPECT_TRUE(recorded->closeAfter);
    EXPECT_TRUE(parsed->closeAfter);
}

TEST(EchoRegionTest, MessageWithoutHeaderEndGetsNoReply) {
    const std::string request = "POST /echo WPX/1.0\r\nContent-Length: 5\r\n";
    // The header ends with one line break but lacks the empty line after it, so there is no
    // telling where the content would start.
    EXPECT_FALSE(EchoReplyTo(request.data(), request.size()));
    EXPECT_FALSE(EchoReplyTo(nullptr, 0));
}

}  // namespace
