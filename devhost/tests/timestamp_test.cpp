/*
 * Checks the timestamp text for a fixed time, its cutting in short buffers, and the host operation
 * that formats local time.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "devhost/timestamp.h"
#include "host/zq_host.h"

namespace {

std::tm FixedTime() {
    std::tm tm{};
    // tm_year counts from 1900 and tm_mon from 0, so 11 is December.
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 11;
    tm.tm_mday = 22;
    tm.tm_hour = 16;
    tm.tm_min = 23;
    tm.tm_sec = 6;
    return tm;
}

TEST(TimestampTest, FixedForm) {
    char text[40];
    EXPECT_TRUE(TimestampText(FixedTime(), text, sizeof text));
    EXPECT_STREQ(text, "2026-12-22 16:23:06");
    // 19 characters and the NUL fill 20 bytes exactly.
    EXPECT_TRUE(TimestampText(FixedTime(), text, 20));
}

TEST(TimestampTest, ShortBufferIsCutAndTerminated) {
    char text[12];
    std::memset(text, 'x', sizeof text);
    // Size 11 leaves room for 10 characters and the NUL; the x at index 11 must survive.
    EXPECT_FALSE(TimestampText(FixedTime(), text, 11));
    EXPECT_STREQ(text, "2026-12-22");
    EXPECT_EQ(text[11], 'x');
}

TEST(TimestampTest, HostOperationUsesLocalTimeInStyleTwoOnly) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char expected[40];
    TimestampText(local, expected, sizeof expected);
    char text[40];
    EXPECT_EQ(ZqFormatTimestamp(now, text, sizeof text, 2), 0);
    EXPECT_STREQ(text, expected);
    EXPECT_NE(ZqFormatTimestamp(now, text, sizeof text, 1), 0);
    EXPECT_STREQ(text, "");
    EXPECT_NE(ZqFormatTimestamp(now, text, 5, 2), 0);
    // Size 5 gives 4 characters and the NUL, even though the call reports failure.
    EXPECT_EQ(std::strlen(text), 4u);
    EXPECT_NE(ZqFormatTimestamp(now, nullptr, 40, 2), 0);
}

}  // namespace
