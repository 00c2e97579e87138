/*
 * Checks the INI parser and the host configuration built on it. Parser tests look at the items
 * found and at the line and reason of each error; configuration tests look at defaults, refused
 * values and the "file:line:" start of the error text.
 */
#include <gtest/gtest.h>

#include "devhost/config.h"
#include "devhost/ini.h"

namespace {

TEST(IniTest, ReadsSectionsKeysAndCommentsIgnoringCaseOfNames) {
    // Line ends are mixed on purpose, and the last line has none.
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
    EXPECT_EQ(trace->line, 5u);
    // A # or ; inside a value belongs to it; only the lines that begin with one are comments here.
    EXPECT_EQ(FindIniItem(*parse.data, "Trace", "file")->value, "/tmp/a#b;c");
    // An empty value is still an item, unlike a missing key, which gives a null pointer.
    EXPECT_EQ(FindIniItem(*parse.data, "Trace", "empty")->value, "");
    EXPECT_EQ(FindIniItem(*parse.data, "Operation", "timeout")->value, "600");
    EXPECT_EQ(FindIniItem(*parse.data, "Operation", "file"), nullptr);
    EXPECT_EQ(FindIniItem(*parse.data, "Host", "log"), nullptr);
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

TEST(ConfigTest, HostSettingsDefaultAndAreChecked) {
    ConfigLoad defaults = ConfigFromText("a.ini", "[Trace]\ntrace = yes\n");
    ASSERT_TRUE(defaults.config) << defaults.error;
    EXPECT_EQ(defaults.config->settings.maxHeaderBytes, 65536u);
    EXPECT_EQ(defaults.config->settings.maxContentBytes, 16777216u);
    EXPECT_EQ(defaults.config->settings.graceSeconds, 5u);
    EXPECT_EQ(defaults.config->settings.maxConversations, 0u);
    EXPECT_EQ(defaults.config->settings.logFile, "");

    ConfigLoad set = ConfigFromText("a.ini", "[Host]\nmax-conversations = 3\nlog = /tmp/x.log\n");
    ASSERT_TRUE(set.config) << set.error;
    EXPECT_EQ(set.config->settings.maxConversations, 3u);
    EXPECT_EQ(set.config->settings.logFile, "/tmp/x.log");

    // A sign, a suffix, no digits and a number beyond 64 bits are refused, and so is 2000000000,
    // which is well formed but too large for this setting.
    const char* bad[] = {"-1", "12k", "", "99999999999999999999", "2000000000"};
    for (const char* value : bad) {
        SCOPED_TRACE(value);
        ConfigLoad load = ConfigFromText("a.ini", std::string("[Host]\n\nmax-content-bytes = ") + value + "\n");
        EXPECT_FALSE(load.config);
        // rfind with position 0 matches only at the start, so this tests the beginning of the
        // message.
        EXPECT_EQ(load.error.rfind("a.ini:3: max-content-bytes", 0), 0u) << load.error;
    }
}

TEST(ConfigTest, MissingFileIsReportedAgainstTheFile) {
    ConfigLoad load = LoadConfig("/nonexistent/plvk.ini");
    EXPECT_FALSE(load.config);
    EXPECT_EQ(load.error.rfind("/nonexistent/plvk.ini:0: cannot open", 0), 0u) << load.error;
}

}  // namespace
