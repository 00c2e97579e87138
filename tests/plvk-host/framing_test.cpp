/*
 * Feeds byte strings to FrameMessage, which looks for the first message in a buffer and answers
 * with a status, lengths and the header fields. The tests are mostly tables of input and expected
 * result. RuleRows serves two of them: one gives FrameMessage each message whole, the other gives
 * it growing prefixes and carries the `scanned` position from call to call, and both must reach
 * the same verdict. The remaining tests cover the recorded fields, the exact edge of the header
 * limit, and prefixes cut at arbitrary points.
 */
#include "plvk-host/wire/framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace plvk;

namespace {

// Header bytes first, then content bytes. The rows with content lengths 100 and 101 and the test
// with headers of 64 and 65 bytes sit exactly on these figures, so a change here has to be carried
// into them.
constexpr FrameLimits Limits{64, 100};

// Lengths in the rows are counted by hand from the 16 bytes of `head`. The row "content" is 16 +
// 19 for the Content-Length line + 2 for the empty line = 37 header bytes, and 5 of content make
// 42. In the pipelined row the message ends at 41, so the bytes of the next POST are not counted.
TEST(FramingTest, FramesTheFirstMessage) {
    struct Row {
        const char* name;
        std::string bytes;
        FrameStatus status;
        size_t messageLength;
        size_t contentLength;
    };
    const std::string head = "POST / WPX/1.0\r\n";
    const Row rows[] = {
        {"nothing yet", "", FrameStatus::NeedMore, 0, 0},
        {"header not ended", head + "Content-Length: 5\r\n", FrameStatus::NeedMore, 0, 0},
        {"no Content-Length, no content", head + "\r\n", FrameStatus::Complete, 18, 0},
        {"content", head + "Content-Length: 5\r\n\r\nhello", FrameStatus::Complete, 42, 5},
        {"content not all here", head + "Content-Length: 5\r\n\r\nhel", FrameStatus::NeedMore, 0,
         5},
        {"pipelined message behind", head + "content-length:  2 \r\n\r\nabPOST",
         FrameStatus::Complete, 41, 2},
        {"Content-Length 0", head + "Content-Length: 0\r\n\r\n", FrameStatus::Complete, 37, 0},
        {"two equal lengths", head + "Content-Length: 1\r\nContent-Length: 1\r\n\r\nx",
         FrameStatus::Complete, 57, 1},
        {"letters", head + "Content-Length: 5x\r\n\r\n", FrameStatus::BadContentLength, 0, 0},
        {"negative", head + "Content-Length: -5\r\n\r\n", FrameStatus::BadContentLength, 0, 0},
        {"empty", head + "Content-Length:\r\n\r\n", FrameStatus::BadContentLength, 0, 0},
        {"beyond size_t", head + "Content-Length: 99999999999999999999999\r\n\r\n",
         FrameStatus::BadContentLength, 0, 0},
        {"two that disagree", head + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nxy",
         FrameStatus::BadContentLength, 0, 0},
        {"over the content limit", head + "Content-Length: 101\r\n\r\n",
         FrameStatus::ContentTooLong, 0, 101},
        {"at the content limit", head + "Content-Length: 100\r\n\r\n", FrameStatus::NeedMore, 0,
         100},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FrameResult result = FrameMessage(row.bytes.data(), row.bytes.size(), Limits);
        EXPECT_EQ(result.status, row.status);
        // A length is compared only where the status gives it a meaning. The 5 and the 100 in the
        // NeedMore rows are therefore never checked; they only show what the header asked for.
        if (result.status == FrameStatus::Complete) {
            EXPECT_EQ(result.messageLength, row.messageLength);
        }
        // ContentTooLong reports the length that was asked for, 101 against a limit of 100,
        // although that content never arrived.
        if (result.status == FrameStatus::Complete ||
            result.status == FrameStatus::ContentTooLong) {
            EXPECT_EQ(result.contentLength, row.contentLength);
        }
    }
}

// A header limit well above the longest rule row, so that a row fails for the rule it names and
// not for its size. The byte-by-byte test adds a header of more than 1100 bytes to go past it.
constexpr FrameLimits WideLimits{1024, 100};

// Holds a verdict and no lengths, because the rows are also judged on growing prefixes, where only
// the status at the end is common to both tests.
struct RuleRow {
    const char* name;
    std::string bytes;
    FrameStatus status;
};

// Each rule an HTTP/1.1 intermediary frames by, and look-alikes it accepts.
// The first bytes a TLS client sends: a handshake record, TLS 1.0 on the
// record layer, a ClientHello for TLS 1.2, random bytes after.
std::string ClientHello() {
    // The length is given because the fifth byte is a NUL: built from the literal alone, the
    // string would end after four bytes.
    std::string hello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
    // Filler from a formula rather than a random source, so every run sees the same bytes. Values
    // above 255 keep their low byte: i = 7 gives 270, stored as 14.
    for (int i = 0; i < 32; ++i) hello += static_cast<char>(i * 37 + 11);
    return hello;
}

// A row added here must reach the same verdict whether its bytes come at once or one by one, since
// the byte-by-byte test stops at the first status other than NeedMore and compares that one.
std::vector<RuleRow> RuleRows() {
    const std::string head = "POST / WPX/1.0\r\n";
    // Made by count, since appending the literal "\0" to a string appends nothing.
    const std::string nul(1, '\0');
    // Several rows spoil the Content-Length line and still carry "hello" behind the header. If
    // such a line were skipped instead of refused, the message would be Complete with no content,
    // and "hello" would be left over as the start of a next message.
    return {
        {"Transfer-Encoding chunked", head + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         FrameStatus::TransferEncoding},
        {"Transfer-Encoding behind Content-Length",
         head + "Content-Length: 5\r\ntransfer-encoding: chunked\r\n\r\nhello",
         FrameStatus::TransferEncoding},
        {"Transfer-Encoding in capitals, any value", head + "TRANSFER-ENCODING: identity\r\n\r\n",
         FrameStatus::TransferEncoding},
        {"continuation line", head + "X-A: a\r\n b\r\n\r\n", FrameStatus::FoldedLine},
        {"first field line folded", head + " Content-Length: 5\r\n\r\nhello",
         FrameStatus::FoldedLine},
        {"tab-folded line", head + "X-A: a\r\n\tb\r\n\r\n", FrameStatus::FoldedLine},
        {"space before the colon", head + "Content-Length : 5\r\n\r\nhello",
         FrameStatus::SpaceBeforeColon},
        {"tab before the colon", head + "Content-Length\t: 5\r\n\r\nhello",
         FrameStatus::SpaceBeforeColon},
        {"no colon", head + "Content-Length 5\r\n\r\nhello", FrameStatus::NoColon},
        {"empty name", head + ": 5\r\n\r\n", FrameStatus::BadFieldName},
        {"blank inside the name", head + "Content Length: 5\r\n\r\nhello",
         FrameStatus::BadFieldName},
        {"parenthesis in the name", head + "X(a): 1\r\n\r\n", FrameStatus::BadFieldName},
        {"non-ASCII byte in the name", head + "X\xc3\xa9: 1\r\n\r\n", FrameStatus::BadFieldName},
        {"NUL in a value", head + "X-A: a" + nul + "b\r\n\r\n", FrameStatus::BadHeaderByte},
        {"NUL in a name", head + "X" + nul + "A: a\r\n\r\n", FrameStatus::BadHeaderByte},
        {"NUL in the request line", "POST /" + nul + " WPX/1.0\r\n\r\n",
         FrameStatus::BadHeaderByte},
        {"bare CR in a value", head + "Content-Type: a\rSet-Cookie: x=1\r\n\r\n",
         FrameStatus::BadHeaderByte},
        {"bare CR in the request line", "POST /\r WPX/1.0\r\n\r\n", FrameStatus::BadHeaderByte},
        {"bare CR at a line start", head + "X-A: a\r\n\rX-B: b\r\n\r\n",
         FrameStatus::BadHeaderByte},
        {"bare LF in a value", head + "Content-Type: a\nSet-Cookie: x=1\r\n\r\n",
         FrameStatus::BadHeaderByte},
        {"bare LF ends the request line", "POST / WPX/1.0\n\r\n", FrameStatus::BadHeaderByte},
        {"LF LF before the header's end", head + "X-A: a\n\nContent-Length: 5\r\n\r\nhello",
         FrameStatus::BadHeaderByte},
        {"LF LF and no CR LF CR LF", "POST / WPX/1.0\n\n", FrameStatus::BadHeaderByte},
        {"colon in a value", head + "Host: a:80\r\nX-Time: 12:00:01\r\n\r\n",
         FrameStatus::Complete},
        {"tabs inside and around a value", head + "Content-Type:\ttext/plain;\tq=1 \t\r\n\r\n",
         FrameStatus::Complete},
        {"empty value", head + "X-Empty:\r\n\r\n", FrameStatus::Complete},
        {"every token character in a name", head + "!#$%&'*+-.^_`|~09azAZ: 1\r\n\r\n",
         FrameStatus::Complete},
        {"non-ASCII bytes in a value", head + "X-A: caf\xc3\xa9\r\n\r\n", FrameStatus::Complete},
        {"Transfer-Encoding only as part of a name", head + "X-Transfer-Encoding: chunked\r\n\r\n",
         FrameStatus::Complete},
        {"NUL, CR and LF in the content only",
         head + "Content-Length: 5\r\n\r\n" + nul + "\r\n\n\r", FrameStatus::Complete},
        {"no request line", "\r\n\r\n", FrameStatus::Complete},
        // A TLS record's head: type 22, handshake, then version 3.x.
        {"TLS ClientHello", ClientHello(), FrameStatus::TlsHandshake},
        {"TLS 1.0 record with a NUL and an LF", std::string("\x16\x03\x01\x00\x0a\x01", 6),
         FrameStatus::TlsHandshake},
        {"a handshake byte alone is not yet a record", "\x16", FrameStatus::NeedMore},
        {"a handshake byte then no version", "\x16POST / WPX/1.0\r\n\r\n", FrameStatus::Complete},
    };
}

TEST(FramingTest, RefusesWhatAnIntermediaryWouldRefuse) {
    for (const RuleRow& row : RuleRows()) {
        SCOPED_TRACE(row.name);
        FrameResult result = FrameMessage(row.bytes.data(), row.bytes.size(), WideLimits);
        EXPECT_EQ(result.status, row.status) << FrameErrorText(result.status);
    }
}

// A region's reply is no request: its bytes are not taken for a client's handshake.
TEST(FramingTest, OnlyARequestIsTakenForATlsHandshake) {
    const std::string hello = ClientHello();
    // The ClientHello row gets its TlsHandshake verdict under WideLimits, which does not set
    // requestLine, so the check is on by default and has to be switched off for a reply.
    FrameLimits reply = WideLimits;
    reply.requestLine = false;
    // Only the handshake verdict is ruled out; which other status these bytes get is left open.
    EXPECT_NE(FrameMessage(hello.data(), hello.size(), reply).status, FrameStatus::TlsHandshake);
    EXPECT_STREQ(FrameErrorText(FrameStatus::TlsHandshake),
                 "looks like a TLS handshake on a plain listener");
}

TEST(FramingTest, ByteByByteGivesTheVerdictOfTheWhole) {
    std::vector<RuleRow> rows = RuleRows();
    // Complete is reached at byte 38, when the "x" arrives, and the loop ends there. The second
    // message is never fed.
    rows.push_back({"two messages", "POST / WPX/1.0\r\nContent-Length: 1\r\n\r\nxPOST /",
                    FrameStatus::Complete});
    // This header has no end at all, so the limit must be applied while the end is still being
    // looked for.
    rows.push_back({"header too long", "POST / WPX/1.0\r\nX-A: " + std::string(1100, 'a'),
                    FrameStatus::HeaderTooLong});
    for (const RuleRow& row : rows) {
        SCOPED_TRACE(row.name);
        // Belongs to one message: FrameMessage moves it forward, and each row has to start again
        // from 0.
        size_t scanned = 0;
        FrameResult fed{};
        for (size_t size = 0; size <= row.bytes.size(); ++size) {
            fed = FrameMessage(row.bytes.data(), size, WideLimits, scanned);
            // The same prefix without a remembered position is the reference. If the resumed
            // search skipped a terminator split between two calls, the two results would part at
            // that size.
            FrameResult fresh = FrameMessage(row.bytes.data(), size, WideLimits);
            ASSERT_EQ(fed.status, fresh.status) << "after " << size << " bytes";
            ASSERT_EQ(fed.headerLength, fresh.headerLength) << "after " << size << " bytes";
            // A headerLength of 0 means the end of the header has not been found. Once it has
            // been, NeedMore is only about missing content and `scanned` is no longer compared.
            if (fed.status == FrameStatus::NeedMore && fed.headerLength == 0) {
                ASSERT_EQ(scanned, size) << "the bytes so far are searched already";
            }
            // The first verdict is final; bytes after it would belong to another message.
            if (fed.status != FrameStatus::NeedMore) break;
        }
        EXPECT_EQ(fed.status, row.status) << FrameErrorText(fed.status);
    }
}

TEST(FramingTest, RecordsWhatLaterStepsRead) {
    struct Row {
        const char* name;
        std::string header;
        const char* uri;
        const char* protocolName;
        bool hasContentType;
        const char* contentType;
        bool connectionClose;
    };
    const Row rows[] = {
        {"WPX request", "POST /echo WPX/1.0\r\nContent-Type:  text/plain \r\n\r\n", "/echo", "WPX",
         true, "text/plain", false},
        {"first Content-Type counts",
         "GET /a?b HTTP/1.1\r\ncontent-type: a\r\nContent-Type: b\r\n\r\n", "/a?b", "HTTP", true,
         "a", false},
        {"empty Content-Type", "POST / WPX/1.0\r\nContent-Type:\r\n\r\n", "/", "WPX", true, "",
         false},
        {"close among the options", "POST / WPX/1.0\r\nConnection: keep-alive, Close\r\n\r\n", "/",
         "WPX", false, "", true},
        {"close in a second Connection line",
         "POST / WPX/1.0\r\nConnection: keep-alive\r\nconnection: close\r\n\r\n", "/", "WPX", false,
         "", true},
        {"closed is not close", "POST / WPX/1.0\r\nConnection: closed\r\n\r\n", "/", "WPX", false,
         "", false},
        {"close in another field", "POST / WPX/1.0\r\nX-Connection: close\r\n\r\n", "/", "WPX",
         false, "", false},
        {"not a request line", "HELLO\r\nContent-Type: x\r\n\r\n", "", "", true, "x", false},
        {"four words", "POST / x WPX/1.0\r\n\r\n", "", "", false, "", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FrameResult result = FrameMessage(row.header.data(), row.header.size(), WideLimits);
        ASSERT_EQ(result.status, FrameStatus::Complete) << FrameErrorText(result.status);
        EXPECT_EQ(result.fields.uri, row.uri);
        EXPECT_EQ(result.fields.protocolName, row.protocolName);
        // The flag tells an empty Content-Type from a missing one, as contentType is "" in both
        // cases.
        EXPECT_EQ(result.fields.hasContentType, row.hasContentType);
        EXPECT_EQ(result.fields.contentType, row.contentType);
        EXPECT_EQ(result.fields.connectionClose, row.connectionClose);
    }
}

// The request line takes 16 bytes, "X: " takes 3 and the two line ends at the close take 4, so 41
// letters make exactly 64 and 42 make 65. The first 63 bytes of the longer header stop before its
// empty line and are within the limit, so they still ask for more.
TEST(FramingTest, HeaderLimitCountsTheFinalEmptyLine) {
    std::string exact = "POST / WPX/1.0\r\nX: " + std::string(64 - 16 - 3 - 4, 'a') + "\r\n\r\n";
    ASSERT_EQ(exact.size(), 64u);
    EXPECT_EQ(FrameMessage(exact.data(), exact.size(), Limits).status, FrameStatus::Complete);
    std::string over = "POST / WPX/1.0\r\nX: " + std::string(64 - 16 - 3 - 3, 'a') + "\r\n\r\n";
    EXPECT_EQ(FrameMessage(over.data(), over.size(), Limits).status, FrameStatus::HeaderTooLong);
    EXPECT_EQ(FrameMessage(over.data(), 63, Limits).status, FrameStatus::NeedMore);
}

TEST(FramingTest, ArbitraryBytesNeverReadPastTheirEnd) {
    // Every prefix of a message with stray CRs and NULs, each in an exact-size
    // allocation, so a sanitizer build sees any read beyond it.
    const char raw[] = "\r\n\r\0POST\r\r\n:\r\nContent-Length: 3\r\n\r\n\0\r\n";
    // Drops the literal's own terminator but keeps the NULs inside, which a construction without a
    // length would stop at.
    const std::string message(raw, sizeof raw - 1);
    for (size_t size = 0; size <= message.size(); ++size) {
        // The empty prefix gets one byte; any other prefix ends exactly where its allocation does.
        std::unique_ptr<char[]> bytes(new char[size == 0 ? 1 : size]);
        std::copy(message.begin(), message.begin() + static_cast<long>(size), bytes.get());
        FrameResult result = FrameMessage(bytes.get(), size, Limits);
        // Any verdict is accepted here. What must hold is that a Complete message is not said to
        // be longer than the bytes given.
        if (result.status == FrameStatus::Complete) {
            EXPECT_LE(result.messageLength, size);
        }
    }
}

}  // namespace
