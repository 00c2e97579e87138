/*
 * Checks the "YYYY-MM-DD HH:MM:SS" text at three levels: from broken-down fields, from a time_t in
 * local time, and through the host operation ZqFormatTimestamp. Expected texts come from fixed
 * strings, from snprintf, or from localtime_r called afresh, so a stale cached second shows up as
 * a mismatch. Buffer sizes count the terminator, and a text that doesn't fit must be cut,
 * terminated and reported as a failure.
 */
#include "plvk-host/base/timestamp.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "zq_host.h"

using namespace plvk;

namespace {

std::tm FixedTime() {
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    // Months count from 0, so 11 prints as 12.
    tm.tm_mon = 11;
    tm.tm_mday = 22;
    tm.tm_hour = 16;
    tm.tm_min = 23;
    tm.tm_sec = 6;
    return tm;
}

// The text of t straight from localtime_r, past any cache.
std::string UncachedText(std::time_t t) {
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr) return "";
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

std::string LocalText(std::time_t t) {
    char text[40];
    EXPECT_TRUE(LocalTimestampText(t, text, sizeof text));
    return text;
}

TEST(TimestampTest, FixedForm) {
    char text[40];
    EXPECT_TRUE(TimestampText(FixedTime(), text, sizeof text));
    EXPECT_STREQ(text, "2026-12-22 16:23:06");
    // Nineteen characters and the terminator: 20 is the smallest size that succeeds.
    EXPECT_TRUE(TimestampText(FixedTime(), text, 20));
}

TEST(TimestampTest, ShortBufferIsCutAndTerminated) {
    char text[12];
    // The fill makes a write past the stated size visible: with size 11, ten characters and the
    // terminator end at text[10], and text[11] must still be 'x'.
    std::memset(text, 'x', sizeof text);
    EXPECT_FALSE(TimestampText(FixedTime(), text, 11));
    EXPECT_STREQ(text, "2026-12-22");
    EXPECT_EQ(text[11], 'x');
    EXPECT_FALSE(TimestampText(FixedTime(), text, 1));
    EXPECT_STREQ(text, "");
    EXPECT_FALSE(TimestampText(FixedTime(), text, 0));
}

TEST(TimestampTest, FieldsOutOfRangePrintAsPrintfPrintsThem) {
    struct Row {
        const char* name;
        int year, month, day, hour, minute, second;
    };
    // Year and month are stored less 1900 and 1, so the last row stops short of INT_MAX by those
    // amounts and adding them back can't overflow. A year field of -1905 becomes -5 and prints as
    // "-005", since the sign counts toward the width.
    const Row rows[] = {
        {"first of the era", -1900, 0, 1, 0, 0, 0},
        {"five-digit year", 10000 - 1900, 0, 1, 0, 0, 0},
        {"negative fields", -1905, -3, -1, -10, -7, -100},
        {"wide fields", 0, 99, 100, 123, 4567, 60},
        {"int limits", INT_MAX - 1900, INT_MAX - 1, INT_MAX, INT_MIN, INT_MIN, INT_MAX},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::tm tm{};
        tm.tm_year = row.year;
        tm.tm_mon = row.month;
        tm.tm_mday = row.day;
        tm.tm_hour = row.hour;
        tm.tm_min = row.minute;
        tm.tm_sec = row.second;
        // Six ints of at most 11 characters, five separators and the terminator need 72 bytes, so
        // even the int limits fit.
        char expected[80];
        std::snprintf(expected, sizeof expected, "%04d-%02d-%02d %02d:%02d:%02d", row.year + 1900,
                      row.month + 1, row.day, row.hour, row.minute, row.second);
        char text[80];
        EXPECT_TRUE(TimestampText(tm, text, sizeof text));
        EXPECT_STREQ(text, expected);
    }
}

TEST(TimestampTest, CachedSecondsMatchLocaltime) {
    std::time_t now = std::time(nullptr);
    // Back and forth over second, day and half-year boundaries, each twice
    // so that the second read comes from the cache.
    const std::time_t times[] = {
        now,     now,     now + 1, now + 1, now, now + 86400, now + 86400 * 183, now + 86400 * 183,
        now - 1, now - 1, 0,       now};
    for (std::time_t t : times) {
        SCOPED_TRACE(std::to_string(t));
        EXPECT_EQ(LocalText(t), UncachedText(t));
    }
    char text[8];
    // The loop ended on now, so this asks for the same second again, with room for seven
    // characters, such as "2026-12".
    EXPECT_FALSE(LocalTimestampText(now, text, sizeof text));
    EXPECT_EQ(std::string(text), UncachedText(now).substr(0, 7)) << "a cached text is cut too";
    EXPECT_FALSE(LocalTimestampText(now, nullptr, 40));
}

TEST(TimestampTest, EachThreadKeepsItsOwnSecond) {
    std::time_t now = std::time(nullptr);
    // Asks for each second twice in a row, so both a new second and a repeated one are compared.
    auto run = [](std::time_t start, int& mismatches) {
        for (std::time_t t = start; t < start + 2000; ++t) {
            for (int again = 0; again < 2; ++again) {
                char text[40];
                LocalTimestampText(t, text, sizeof text);
                if (text != UncachedText(t)) ++mismatches;
            }
        }
    };
    // One counter per thread, read only after both joins, so neither needs to be atomic. The two
    // ranges share 1000 seconds.
    int first = 0;
    int second = 0;
    std::thread a(run, now, std::ref(first));
    std::thread b(run, now + 1000, std::ref(second));
    a.join();
    b.join();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 0);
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
    // text still holds the good result from the call before, so the empty string shows that a
    // refused style clears the buffer.
    EXPECT_NE(ZqFormatTimestamp(now, text, sizeof text, 1), 0);
    EXPECT_STREQ(text, "");
    EXPECT_NE(ZqFormatTimestamp(now, text, 5, 2), 0);
    EXPECT_EQ(std::strlen(text), 4u);
    EXPECT_NE(ZqFormatTimestamp(now, nullptr, 40, 2), 0);
}

}  // namespace
