/*
 * Feeds byte strings to FrameMessage under small limits and checks the status it reports and,
 * where they count, the lengths. A table covers content lengths, the second test the exact edge of
 * the header limit, and the last one runs every prefix of a malformed message to catch reads past
 * the end.
 */
#include <gtest/gtest.h>

#include <string>

#include "devhost/framing.h"

namespace {

// 64 bytes of header and 100 of content, small enough for the rows to reach both limits.
constexpr FrameLimits Limits{64, 100};

TEST(FramingTest, FramesTheFirstMessage) {
    struct Row {
        const char* name;
        std::string bytes;
        FrameStatus status;
        size_t messageLength;
        size_t contentLength;
    };
    // These 16 bytes are part of each messageLength below: the content row is 16 + 21 for the rest
    // of the header + 5 of content = 42. In the pipelined row 16 + 23 + 2 = 41, so the POST behind
    // it is not counted.
    const std::string head = "POST / WPX/1.0\r\n";
    const Row rows[] = {
        {"nothing yet", "", FrameStatus::NeedMore, 0, 0},
        {"header not ended", head + "Content-Length: 5\r\n", FrameStatus::NeedMore, 0, 0},
        {"no Content-Length, no content", head + "\r\n", FrameStatus::Complete, 18, 0},
        {"content", head + "Content-Length: 5\r\n\r\nhello", FrameStatus::Complete, 42, 5},
        {"content not all here", head + "Content-Length: 5\r\n\r\nhel", FrameStatus::NeedMore, 0, 5},
        {"pipelined message behind", head + "content-length:  2 \r\n\r\nabPOST", FrameStatus::Complete, 41, 2},
        {"Content-Length 0", head + "Content-Length: 0\r\n\r\n", FrameStatus::Complete, 37, 0},
        {"two equal lengths", head + "Content-Length: 1\r\nContent-Length: 1\r\n\r\nx", FrameStatus::Complete, 57, 1},
        {"letters", head + "Content-Length: 5x\r\n\r\n", FrameStatus::BadContentLength, 0, 0},
        {"negative", head + "Content-Length: -5\r\n\r\n", FrameStatus::BadContentLength, 0, 0},
        {"empty", head + "Content-Length:\r\n\r\n", FrameStatus::BadContentLength, 0, 0},
        {"beyond size_t", head + "Content-Length: 99999999999999999999999\r\n\r\n", FrameStatus::BadContentLength, 0, 0},
        {"two that disagree", head + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nxy", FrameStatus::BadContentLength, 0, 0},
        {"over the content limit", head + "Content-Length: 101\r\n\r\n", FrameStatus::ContentTooLong, 0, 101},
        {"at the content limit", head + "Content-Length: 100\r\n\r\n", FrameStatus::NeedMore, 0, 100},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FrameResult result = FrameMessage(row.bytes.data(), row.bytes.size(), Limits);
        EXPECT_EQ(result.status, row.status);
        // Lengths are compared only for the statuses named here, so the 5 and 100 in the NeedMore
        // rows are not checked.
        if (result.status == FrameStatus::Complete) {
            EXPECT_EQ(result.messageLength, row.messageLength);
        }
        if (result.status == FrameStatus::Complete || result.status == FrameStatus::ContentTooLong) {
            EXPECT_EQ(result.contentLength, row.contentLength);
        }
    }
}

TEST(FramingTest, HeaderLimitCountsTheFinalEmptyLine) {
    // 16 bytes of first line, 3 of "X: ", 41 letters and 4 for the two line ends make 64; one more
    // letter below makes 65.
    std::string exact = "POST / WPX/1.0\r\nX: " + std::string(64 - 16 - 3 - 4, 'a') + "\r\n\r\n";
    ASSERT_EQ(exact.size(), 64u);
    EXPECT_EQ(FrameMessage(exact.data(), exact.size(), Limits).status, FrameStatus::Complete);
    std::string over = "POST / WPX/1.0\r\nX: " + std::string(64 - 16 - 3 - 3, 'a') + "\r\n\r\n";
    EXPECT_EQ(FrameMessage(over.data(), over.size(), Limits).status, FrameStatus::HeaderTooLong);
    // The first 63 bytes hold no final empty line and are still under the limit, so more input is
    // awaited.
    EXPECT_EQ(FrameMessage(over.data(), 63, Limits).status, FrameStatus::NeedMore);
}

TEST(FramingTest, ArbitraryBytesNeverReadPastTheirEnd) {
    // Every prefix of a message with stray CRs and NULs, each in an exact-size
    // allocation, so a sanitizer build sees any read beyond it.
    const char raw[] = "\r\n\r\0POST\r\r\n:\r\nContent-Length: 3\r\n\r\n\0\r\n";
    // The length comes from sizeof because the text contains NULs; the 1 taken off is the
    // literal's own terminator.
    const std::string message(raw, sizeof raw - 1);
    for (size_t size = 0; size <= message.size(); ++size) {
        std::unique_ptr<char[]> bytes(new char[size == 0 ? 1 : size]);
        std::copy(message.begin(), message.begin() + static_cast<long>(size), bytes.get());
        FrameResult result = FrameMessage(bytes.get(), size, Limits);
        // Any status is accepted; what must hold is that a complete message lies within the bytes
        // given.
        if (result.status == FrameStatus::Complete) {
            EXPECT_LE(result.messageLength, size);
        }
    }
}

}  // namespace
