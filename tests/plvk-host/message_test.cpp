/*
 * Pins how raw request bytes are parsed: splitting the request line, finding where the header
 * ends, looking up one header's value and finding an option in a comma-separated list. The tests
 * share no state and give each parser literal input. A failed parse is an empty optional, while a
 * header present without a value gives an empty string.
 */
#include "plvk-host/wire/message.h"

#include <gtest/gtest.h>

#include <string>

using namespace plvk;

namespace {

TEST(MessageTest, RequestLineGivesProtocolNameAndUri) {
    struct Row {
        const char* name;
        std::string bytes;
        bool valid;
        const char* protocol;
        const char* uri;
    };
    // The row with a NUL passes its length, 17, because a std::string made from the pointer alone
    // would end at the NUL and hold only "POST /".
    const Row rows[] = {
        {"WPX request", "POST /echo WPX/1.0\r\n\r\n", true, "WPX", "/echo"},
        {"other protocol", "GET /a?b HTTP/1.1\r\nHost: x\r\n\r\n", true, "HTTP", "/a?b"},
        {"no version", "GET / WPX/\r\n", true, "WPX", "/"},
        {"no line end", "POST /echo WPX/1.0", false, "", ""},
        {"two words", "POST WPX/1.0\r\n", false, "", ""},
        {"four words", "POST / x WPX/1.0\r\n", false, "", ""},
        {"no slash", "POST / WPX\r\n", false, "", ""},
        {"empty name", "POST / /1.0\r\n", false, "", ""},
        {"empty line first", "\r\nPOST / WPX/1.0\r\n", false, "", ""},
        {"NUL in the line", std::string("POST /\0 WPX/1.0\r\n", 17), false, "", ""},
        {"tabs between words", "POST\t/a \tWPX/1.0 \r\n", true, "WPX", "/a"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::optional<RequestLine> line = RequestLineOf(row.bytes.data(), row.bytes.size());
        ASSERT_EQ(line.has_value(), row.valid);
        if (!line) continue;
        EXPECT_EQ(line->protocolName, row.protocol);
        EXPECT_EQ(line->uri, row.uri);
    }
}

TEST(MessageTest, HeaderLengthRunsThroughTheFirstEmptyLine) {
    const std::string message = "POST / WPX/1.0\r\nA: b\r\n\r\ncontent\r\n\r\n";
    EXPECT_EQ(HeaderLength(message.data(), message.size()), 24u);
    EXPECT_EQ(HeaderLength(message.data(), 23), std::nullopt);
    EXPECT_EQ(HeaderLength(message.data(), 3), std::nullopt);
    EXPECT_EQ(HeaderLength(nullptr, 0), std::nullopt);
}

TEST(MessageTest, HeaderValueMatchesNameIgnoringCaseAndTrimsValue) {
    const std::string header =
        "POST / WPX/1.0\r\ncontent-TYPE:\ttext/plain \r\nX-Empty:\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(HeaderValue(header, "Content-Type"), "text/plain");
    EXPECT_EQ(HeaderValue(header, "x-empty"), "");
    EXPECT_EQ(HeaderValue(header, "Connection"), "close");
    EXPECT_EQ(HeaderValue(header, "Content-Length"), std::nullopt);
    EXPECT_EQ(HeaderValue("Connection: close\r\n\r\n", "Connection"), std::nullopt)
        << "the request line is never a header line";
}

TEST(MessageTest, ListHoldsAnOptionIgnoringCaseAndBlanks) {
    EXPECT_TRUE(ListHolds("close", "close"));
    EXPECT_TRUE(ListHolds("keep-alive, Close", "close"));
    EXPECT_TRUE(ListHolds(" ,\tCLOSE\t,", "close"));
    // An option has to match whole, so a longer word that begins with it does not count.
    EXPECT_FALSE(ListHolds("closed", "close"));
    EXPECT_FALSE(ListHolds("keep-alive", "close"));
    EXPECT_FALSE(ListHolds("", "close"));
}

}  // namespace
