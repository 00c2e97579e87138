/*
 * Feeds literal text to ParseIni and checks one of its two outcomes: on success data is set and
 * FindIniItem looks items up in it; on failure data is empty and error holds a line and a reason.
 * The table-driven tests wrap each row in SCOPED_TRACE, so that a failure names its row.
 */
#include "plvk-host/base/ini.h"

#include <gtest/gtest.h>

using namespace plvk;

namespace {

TEST(IniTest, ReadsSectionsKeysAndCommentsIgnoringCaseOfNames) {
    IniParse parse = ParseIni(
        "# comment\r\n"
        "; another\n"
        "\n"
        "[Trace]\n"
        "  Trace =  yes  \n"
        "file = /tmp/a#b;c\n"
        "empty =\n"
        "[ Operation ]\n"
        "timeout=600");
    ASSERT_TRUE(parse.data) << parse.error.reason;
    const IniItem* trace = FindIniItem(*parse.data, "trace", "TRACE");
    ASSERT_NE(trace, nullptr);
    EXPECT_EQ(trace->value, "yes");
    // Lines count from 1, comments and blank lines included: two comments, an empty line and
    // [Trace] come before this key.
    EXPECT_EQ(trace->line, 5u);
    EXPECT_EQ(FindIniItem(*parse.data, "Trace", "file")->value, "/tmp/a#b;c");
    // A key with nothing after the equals sign is still an item, unlike a missing key, which gives
    // nullptr.
    EXPECT_EQ(FindIniItem(*parse.data, "Trace", "empty")->value, "");
    EXPECT_EQ(FindIniItem(*parse.data, "Operation", "timeout")->value, "600");
    // The key file exists, but under [Trace]; a lookup does not reach into other sections.
    EXPECT_EQ(FindIniItem(*parse.data, "Operation", "file"), nullptr);
    EXPECT_EQ(FindIniItem(*parse.data, "Host", "log"), nullptr);
}

TEST(IniTest, AByteOrderMarkAtTheStartIsSkipped) {
    struct Row {
        const char* name;
        std::string_view text;
        const char* section;
        const char* key;
    };
    // A hex escape swallows each hex digit that follows, so the text after \xBF must not begin
    // with 0-9 or a-f.
    const Row rows[] = {
        {"before a section", "\xEF\xBB\xBF[Trace]\ntrace = yes\n", "Trace", "trace"},
        {"before a comment", "\xEF\xBB\xBF# c\n[Host]\nlog = a.log\n", "Host", "log"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        IniParse parse = ParseIni(row.text);
        ASSERT_TRUE(parse.data) << parse.error.line << ": " << parse.error.reason;
        EXPECT_NE(FindIniItem(*parse.data, row.section, row.key), nullptr);
    }
    // Only at the start: elsewhere it is no name character.
    IniParse later = ParseIni("[Trace]\n\xEF\xBB\xBFtrace = yes\n");
    ASSERT_FALSE(later.data);
    EXPECT_EQ(later.error.line, 2u);
}

TEST(IniTest, ErrorsNameTheirLine) {
    struct Row {
        const char* name;
        std::string_view text;
        size_t line;
        const char* reasonPart;
    };
    const Row rows[] = {
        {"unclosed section", "[Trace\nx = 1\n", 1, "\"]\""},
        {"empty section name", "\n[ ]\n", 2, "section name"},
        {"key outside a section", "# c\nx = 1\n", 2, "outside a section"},
        {"line without equals", "[A]\nx = 1\njunk\n", 3, "key = value"},
        {"empty key", "[A]\n = 1\n", 2, "key name"},
        {"duplicate key", "[A]\nx = 1\nX = 2\n", 3, "first at line 2"},
        {"NUL byte", std::string_view("[A]\nx = \0\n", 10), 2, "NUL"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        IniParse parse = ParseIni(row.text);
        ASSERT_FALSE(parse.data);
        EXPECT_EQ(parse.error.line, row.line);
        EXPECT_NE(parse.error.reason.find(row.reasonPart), std::string::npos) << parse.error.reason;
    }
}

}  // namespace
