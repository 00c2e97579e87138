/*
 * Compares hex dumps with their exact text: the offset prefix, two groups of eight bytes, and the
 * printable characters between bars. The last test takes the prefix alone and shows which of its
 * percent signs are replaced.
 */
#include <gtest/gtest.h>

#include <string>

#include "devhost/hexdump.h"

namespace {

std::string DumpOf(const char* prefix, const std::string& bytes) {
    return HexDumpText(prefix, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

TEST(HexDumpTest, LinesFollowTheCanonicalLayout) {
    // 22 bytes give a full line and one of 6 at offset 0x10; NUL, 0x7f and the newline appear as
    // dots.
    const std::string bytes = "ABCDEFGHIJKLMNOP" + std::string("\0\x7f hi\n", 6);
    EXPECT_EQ(DumpOf("1a>%04x ", bytes),
              "1a>0000 41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50  |ABCDEFGHIJKLMNOP|\n"
              "1a>0010 00 7f 20 68 69 0a                                 |.. hi.|\n");
}

TEST(HexDumpTest, ShortAndEmptyDumps) {
    EXPECT_EQ(DumpOf("R [26] %04x ", "hello"),
              "R [26] 0000 68 65 6c 6c 6f                                    |hello|\n");
    EXPECT_EQ(DumpOf("x%04x ", std::string(8, 'a')),
              "x0000 61 61 61 61 61 61 61 61                           |aaaaaaaa|\n");
    EXPECT_EQ(DumpOf("%04x ", ""), "");
}

TEST(HexDumpTest, OffsetsCountOnPastFourDigits) {
    // 0x10008 bytes leave 8 for the last line, whose offset 0x10000 needs a fifth digit: the 4 in
    // %04x is only a minimum.
    std::string dump = DumpOf("%04x ", std::string(0x10008, 'z'));
    EXPECT_NE(dump.find("\nfff0 7a"), std::string::npos);
    EXPECT_NE(dump.find("\n10000 7a 7a 7a 7a 7a 7a 7a 7a                           |zzzzzzzz|\n"), std::string::npos)
        << "the last, partial line";
}

TEST(HexDumpTest, PrefixIsNeverUsedAsAFormat) {
    struct Row {
        const char* prefix;
        const char* expected;
    };
    // Offset 16 prints as hex 10. Only the first hex conversion is filled in, %% becomes one
    // percent sign, and %s and %n stay as text.
    const Row rows[] = {
        {"%04x ", "0010 "},
        {"a%%b %04x ", "a%b 0010 "},
        {"%s %n %04x", "%s %n 0010"},
        {"%x %04x", "10 %04x"},
        {"%08X|", "00000010|"},
        {"no conversion ", "no conversion "},
        {"trailing %", "trailing %"},
        {"%000000000000000000004x", "%000000000000000000004x"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.prefix);
        EXPECT_EQ(PrefixWithOffset(row.prefix, 16), row.expected);
    }
}

}  // namespace
