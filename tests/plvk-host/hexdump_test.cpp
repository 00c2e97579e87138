/*
 * Checks the text form of hex dumps: lines of sixteen bytes, each opened by a prefix in which one
 * conversion is replaced by the line's offset. Fixed strings pin the layout, and many more
 * prefixes, lengths and offsets are compared with a slower second implementation in `oracle`,
 * which leaves the number formatting to snprintf. Even the oracle never passes a whole prefix to
 * snprintf: it cuts out one checked conversion and copies the rest as text.
 */
#include "plvk-host/output/hexdump.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

using namespace plvk;

namespace {

// Takes the length from the string, so bytes behind a NUL are dumped too.
std::string DumpOf(const char* prefix, const std::string& bytes) {
    return HexDumpText(prefix, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// The dump as printf formed it, a line at a time: the oracle for the
// hand-made offsets and lines.
namespace oracle {

// Gives the length of the conversion that starts at the '%' in text, its letter included, or 0 if
// it is not one to fill. At most three flags and, with them, seven characters may stand between
// '%' and the letter. "%04x" gives 4; a longer run of zeros stops at index 8 on another digit and
// gives 0. The terminating NUL ends both loops.
size_t OffsetConversionLength(const char* text) {
    size_t i = 1;
    while ((text[i] == '0' || text[i] == '-') && i < 4) ++i;
    while (text[i] >= '0' && text[i] <= '9' && i < 8) ++i;
    return (text[i] == 'x' || text[i] == 'X') ? i + 1 : 0;
}

void AppendPrefix(std::string& out, const char* prefix, size_t offset) {
    bool filled = false;
    for (const char* p = prefix; *p != '\0'; ++p) {
        if (*p == '%' && p[1] == '%') {
            out += '%';
            ++p;
            continue;
        }
        // Only the first conversion takes the offset. With offset 16, "%x %04x" becomes "10 %04x".
        size_t conversion = (*p == '%' && !filled) ? OffsetConversionLength(p) : 0;
        if (conversion == 0) {
            out += *p;
            continue;
        }
        // A conversion is at most 9 characters, so 8 are copied and "zx" with its NUL makes 11.
        char format[16];
        std::memcpy(format, p, conversion - 1);
        // The offset is a size_t and needs the z modifier: "%04x" is passed on as "%04zx".
        std::memcpy(format + conversion - 1, "zx", 3);
        if (p[conversion - 1] == 'X') format[conversion] = 'X';
        // Caps the filled conversion at 63 characters, which the tested code must match. "%64x" of
        // offset 0 therefore yields 63 blanks and loses its digit.
        char text[64];
        std::snprintf(text, sizeof text, format, offset);
        out += text;
        filled = true;
        // Stops on the conversion's letter; the loop's own step moves past it.
        p += conversion - 1;
    }
}

std::string HexDumpText(const char* prefix, const unsigned char* data, size_t length) {
    std::string out;
    for (size_t offset = 0; offset < length; offset += 16) {
        size_t count = length - offset < 16 ? length - offset : 16;
        if (prefix != nullptr) AppendPrefix(out, prefix, offset);
        for (size_t i = 0; i < 16; ++i) {
            if (i == 8) out += ' ';
            // Three blanks stand in for each missing byte, so the text column of a short last line
            // starts where it does in a full one.
            char column[4] = "   ";
            if (i < count) std::snprintf(column, sizeof column, "%02x ", data[offset + i]);
            out += column;
        }
        out += " |";
        for (size_t i = 0; i < count; ++i) {
            unsigned char c = data[offset + i];
            out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '.';
        }
        out += "|\n";
    }
    return out;
}

}  // namespace oracle

TEST(HexDumpTest, LinesFollowTheCanonicalLayout) {
    // The tail needs its length of 6 because it begins with a NUL. The second line thus covers
    // NUL, DEL and a line feed, all shown as dots.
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
    // 0x10008 bytes end in a line of eight at offset 0x10000. Four is only the least width, so the
    // fifth digit is printed and moves that line one column to the right.
    std::string dump = DumpOf("%04x ", std::string(0x10008, 'z'));
    EXPECT_NE(dump.find("\nfff0 7a"), std::string::npos);
    EXPECT_NE(dump.find("\n10000 7a 7a 7a 7a 7a 7a 7a 7a                           |zzzzzzzz|\n"),
              std::string::npos)
        << "the last, partial line";
}

TEST(HexDumpTest, PrefixIsNeverUsedAsAFormat) {
    struct Row {
        const char* prefix;
        const char* expected;
    };
    const Row rows[] = {
        {"%04x ", "0010 "},           {"a%%b %04x ", "a%b 0010 "},
        {"%s %n %04x", "%s %n 0010"}, {"%x %04x", "10 %04x"},
        {"%08X|", "00000010|"},       {"no conversion ", "no conversion "},
        {"trailing %", "trailing %"}, {"%000000000000000000004x", "%000000000000000000004x"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.prefix);
        EXPECT_EQ(PrefixWithOffset(row.prefix, 16), row.expected);
    }
}

TEST(HexDumpTest, DumpsMatchThePrintfForm) {
    const char* const prefixes[] = {
        "1a>%04x ",   "R [26] %04x ", "%x|",      "%08X ",          "%-6x|",
        "%0-4x|",     "%-08x|",       "%--4x|",   "%0004x|",        "%0000004x|",
        "%64x|",      "%-70X|",       "%0x|",     "%-x|",           "%1x|",
        "%%%04x%%",   "%%04x %x",     "%%",       "no conversion ", "%04x %08x",
        "%s %d %04x", "trailing %",   "% x %04x", "%1-4x %x",       "%00000000x %x",
        "",
    };
    std::string bytes;
    // The term i / 256 shifts the pattern from one block of 256 bytes to the next, so a line taken
    // from the wrong block would show.
    for (int i = 0; i < 4096 + 3; ++i) bytes += static_cast<char>(i * 7 + i / 256);
    const size_t lengths[] = {0, 1, 15, 16, 17, 4096 + 3};
    // Widths printf pads by millions: one short dump each, the oracle is slow.
    const char* const widest[] = {"%9999999x|", "%-9999999x|", "%09999999X|"};
    for (const char* prefix : widest) {
        SCOPED_TRACE(prefix);
        auto data = reinterpret_cast<const unsigned char*>(bytes.data());
        EXPECT_EQ(HexDumpText(prefix, data, 17), oracle::HexDumpText(prefix, data, 17));
    }
    for (const char* prefix : prefixes) {
        for (size_t length : lengths) {
            SCOPED_TRACE(std::string("\"") + prefix + "\", " + std::to_string(length) + " bytes");
            auto data = reinterpret_cast<const unsigned char*>(bytes.data());
            EXPECT_EQ(HexDumpText(prefix, data, length), oracle::HexDumpText(prefix, data, length));
        }
        // The last offset of four digits, the first of five, and the largest a size_t can hold.
        for (size_t offset : {size_t{0}, size_t{0xfff0}, size_t{0x10000}, ~size_t{0}}) {
            SCOPED_TRACE(std::string("\"") + prefix + "\", offset " + std::to_string(offset));
            std::string expected;
            oracle::AppendPrefix(expected, prefix, offset);
            EXPECT_EQ(PrefixWithOffset(prefix, offset), expected);
        }
    }
}

TEST(HexDumpTest, NoPrefixGivesBareLines) {
    const auto* data = reinterpret_cast<const unsigned char*>("0123456789abcdefXY");
    EXPECT_EQ(HexDumpText(nullptr, data, 18), oracle::HexDumpText(nullptr, data, 18));
    // Null data gives an empty text whatever the length. It is compared with a literal, as the
    // oracle would read through the pointer.
    EXPECT_EQ(HexDumpText("%04x ", nullptr, 18), "");
}

}  // namespace
