// The item grammar that the connector and the host share.
#include "host/items.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// A word starting with "no" is off whatever follows it, in either case, so "NOPE" passes. The
// other words must match whole, so "dumps" and "head" are refused, as is a lone "n". Null and
// empty read as off.
TEST(ItemsTest, DataTraceWordsGiveTheirModes) {
    struct Row {
        const char* value;
        std::optional<DataTraceMode> mode;
    };
    const Row rows[] = {
        {nullptr, DataTraceOff},       {"", DataTraceOff},
        {"no", DataTraceOff},          {"NOPE", DataTraceOff},
        {"none at all", DataTraceOff}, {"n", std::nullopt},
        {"header", DataTraceHeaders},  {"HEADERS", DataTraceHeaders},
        {"all", DataTraceData},        {"Data", DataTraceData},
        {"dump", DataTraceDump},       {"dumps", std::nullopt},
        {"head", std::nullopt},        {" dump", std::nullopt},
        {"yes", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value == nullptr ? "(null)" : row.value);
        EXPECT_EQ(DataTraceModeFrom(row.value), row.mode);
    }
}

TEST(ItemsTest, EachModeIsNamedByAWordThatReadsAsIt) {
    // Counts through the modes as integers, so they must have consecutive values and
    // DataTraceModeNames must hold one word for each, in the same order.
    for (int32_t mode = DataTraceOff; mode <= DataTraceDump; ++mode) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(DataTraceModeFrom(DataTraceModeNames[mode]), static_cast<DataTraceMode>(mode));
    }
}

// Outside the recorders because they are handed over as template arguments and can carry no state
// of their own.
std::vector<std::string> compared;

// Keeps only b, the word tried. The real comparison still decides, so the search stops where it
// would without recording.
int32_t RecordedCompareCI(const char* a, const char* b) {
    compared.push_back(std::string("CI ") + b);
    return AsciiCompareCI(a, b);
}

int32_t RecordedCompareCIN(const char* a, const char* b, uint32_t count) {
    compared.push_back("CIN " + std::string(b) + " " + std::to_string(count));
    return AsciiCompareCIN(a, b, count);
}

// The module compares with the host's operations: their order is what the
// host sees.
TEST(ItemsTest, DataTraceComparesInAFixedOrderAndStopsAtTheMatch) {
    struct Row {
        const char* value;
        std::vector<std::string> calls;
    };
    // An empty value is settled before any comparison. "headers" first fails against "header",
    // which shows that the longer word is not taken by its beginning.
    const Row rows[] = {
        {"", {}},
        {"No", {"CIN no 2"}},
        {"headers", {"CIN no 2", "CI header", "CI headers"}},
        {"other", {"CIN no 2", "CI header", "CI headers", "CI all", "CI data", "CI dump"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        // The record is shared by all rows, so each must start with it empty.
        compared.clear();
        DataTraceModeFrom<RecordedCompareCI, RecordedCompareCIN>(row.value);
        EXPECT_EQ(compared, row.calls);
    }
}

TEST(ItemsTest, TraceIsOnOnlyForAValueStartingWithY) {
    struct Row {
        const char* value;
        bool on;
    };
    // The first character alone decides, in either case. A leading blank is not skipped, so " yes"
    // is off.
    for (const Row& row : {Row{nullptr, false}, Row{"", false}, Row{"yes", true}, Row{"Y", true},
                           Row{"no", false}, Row{" yes", false}, Row{"true", false}}) {
        SCOPED_TRACE(row.value == nullptr ? "(null)" : row.value);
        EXPECT_EQ(TraceOnFrom(row.value), row.on);
    }
}

TEST(ItemsTest, TimeoutMustBeAWholeSigned32BitNumber) {
    struct Row {
        const char* text;
        std::optional<int32_t> timeout;
    };
    // Blanks and a plus sign may lead, but nothing may follow the digits, not even a blank. An
    // empty text is legal and reads as 0.
    const Row rows[] = {
        {"", 0},
        {"0", 0},
        {"  42", 42},
        {"+7", 7},
        {"-2147483648", INT32_MIN},
        {"2147483647", INT32_MAX},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"12x", std::nullopt},
        {"12 ", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        // No row expects -1, so this value shows whether a refused text was stored anyway.
        int32_t timeout = -1;
        bool legal = TimeoutFromText(row.text, &timeout);
        EXPECT_EQ(legal, row.timeout.has_value());
        EXPECT_EQ(timeout, row.timeout.value_or(-1)) << "a refused text must leave the timeout";
    }
}

// What the host's warnings need beyond the value: whether the number wrapped
// or was stopped at the limit.
TEST(ItemsTest, AllMaxTellsHowTheValueCameAbout) {
    struct Row {
        const char* text;
        bool legal;
        bool negative;
        uint64_t magnitude;
        uint32_t value;
    };
    // The magnitude stops at 0x100000000, one past the largest 32-bit value, so "4294967296" and
    // "-99999999999" both end there and read as 4294967295. "-1" gets the same value by wrapping,
    // with magnitude 1. "12x" is refused, yet the 12 read so far is kept.
    const Row rows[] = {
        {"", true, false, 0, 0},
        {"   ", false, false, 0, 0},
        {"-", false, true, 0, 0},
        {"64", true, false, 64, 64},
        {"\t+64", true, false, 64, 64},
        {"-1", true, true, 1, 4294967295u},
        {"-0", true, true, 0, 0},
        {"4294967295", true, false, 4294967295u, 4294967295u},
        {"4294967296", true, false, 0x100000000, 4294967295u},
        {"-99999999999", true, true, 0x100000000, 4294967295u},
        {"12x", false, false, 12, 12},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        AllMaxReading reading = AllMaxOf(row.text);
        EXPECT_EQ(reading.legal, row.legal);
        EXPECT_EQ(reading.negative, row.negative);
        EXPECT_EQ(reading.magnitude, row.magnitude);
        EXPECT_EQ(reading.value, row.value);
    }
}

}  // namespace
