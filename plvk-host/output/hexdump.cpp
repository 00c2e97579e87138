#include "plvk-host/output/hexdump.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace plvk {

namespace {

constexpr size_t BytesPerLine = 16;
// A line without its prefix and printable characters: the hex columns with
// the gap between the groups, " |" and "|\n".
constexpr size_t LineFrameLength = 3 * BytesPerLine + 1 + 2 + 2;
// The conversion's text was always printed into a 64-byte buffer, so wider
// widths have been cut at 63 characters; dumps keep that form.
constexpr size_t MaxOffsetText = 63;
// Short pieces are copied and padded in blocks of this size, a single move,
// into buffers that keep this much room past their end.
constexpr size_t Block = 16;

constexpr std::array<char, 512> HexPairs = [] {
    constexpr char Digits[] = "0123456789abcdef";
    std::array<char, 512> pairs{};
    for (size_t i = 0; i < 256; ++i) {
        pairs[2 * i] = Digits[i >> 4];
        pairs[2 * i + 1] = Digits[i & 0x0f];
    }
    return pairs;
}();

// The offset conversion's flags and width, as printf reads them.
struct OffsetFormat {
    bool leftAdjust = false;
    bool zeroPad = false;
    bool upperCase = false;
    size_t width = 0;
};

// The prefix read once per dump: its text with "%%" folded, and where in it
// the offset goes. The text is followed by Block NULs so that any piece of it
// can be copied as a whole block.
struct DumpPrefix {
    std::string text;
    size_t length = 0;
    bool hasOffset = false;
    size_t offsetAt = 0;
    OffsetFormat format;
};

// Length of a "%[0-][width]x" conversion at text, or 0 when none stands there.
size_t OffsetConversionLength(const char* text) {
    size_t i = 1;
    while ((text[i] == '0' || text[i] == '-') && i < 4) ++i;
    while (text[i] >= '0' && text[i] <= '9' && i < 8) ++i;
    return (text[i] == 'x' || text[i] == 'X') ? i + 1 : 0;
}

// Zeros ahead of the width's first other digit are flags to printf as well.
OffsetFormat FormatOf(const char* conversion, size_t length) {
    OffsetFormat format;
    format.upperCase = conversion[length - 1] == 'X';
    size_t i = 1;
    for (; conversion[i] == '0' || conversion[i] == '-'; ++i) {
        if (conversion[i] == '-') format.leftAdjust = true;
        if (conversion[i] == '0') format.zeroPad = true;
    }
    for (; i < length - 1; ++i)
        format.width = format.width * 10 + static_cast<size_t>(conversion[i] - '0');
    return format;
}

DumpPrefix PrefixOf(const char* prefix) {
    DumpPrefix head;
    if (prefix == nullptr) return head;
    head.text.reserve(std::strlen(prefix) + Block);
    for (const char* p = prefix; *p != '\0'; ++p) {
        if (*p == '%' && p[1] == '%') {
            head.text += '%';
            ++p;
            continue;
        }
        size_t conversion = (*p == '%' && !head.hasOffset) ? OffsetConversionLength(p) : 0;
        if (conversion == 0) {
            head.text += *p;
            continue;
        }
        head.format = FormatOf(p, conversion);
        head.hasOffset = true;
        head.offsetAt = head.text.size();
        p += conversion - 1;
    }
    head.length = head.text.size();
    head.text.append(Block, '\0');
    return head;
}

// The offset as printf's "%x" with format gives it, at most MaxOffsetText
// characters; returns the end.
char* PutOffset(char* out, const OffsetFormat& format, size_t offset) {
    const char* digitsOf = format.upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
    size_t count = 1;
    for (size_t rest = offset >> 4; rest != 0; rest >>= 4) ++count;
    size_t length = std::max(format.width, count);
    // A line's usual case: one block of padding, the digits written over it
    // from the right.
    if (!format.leftAdjust && length <= Block) {
        std::memset(out, format.zeroPad ? '0' : ' ', Block);
        char* p = out + length;
        for (size_t i = 0; i < count; ++i, offset >>= 4) *--p = digitsOf[offset & 0x0f];
        return out + length;
    }
    char digits[2 * sizeof(size_t)];
    char* first = digits + sizeof digits;
    for (size_t i = 0; i < count; ++i, offset >>= 4) *--first = digitsOf[offset & 0x0f];
    size_t pad = std::min(length - count, MaxOffsetText);
    if (format.leftAdjust) {
        std::memcpy(out, first, count);
        std::memset(out + count, ' ', std::min(pad, MaxOffsetText - count));
        return out + count + std::min(pad, MaxOffsetText - count);
    }
    std::memset(out, format.zeroPad ? '0' : ' ', pad);
    size_t shown = std::min(count, MaxOffsetText - pad);
    std::memcpy(out + pad, first, shown);
    return out + pad + shown;
}

char* PutPiece(char* out, const char* piece, size_t length) {
    std::memcpy(out, piece, length <= Block ? Block : length);
    return out + length;
}

char* PutPrefix(char* out, const DumpPrefix& head, size_t offset) {
    if (!head.hasOffset) return PutPiece(out, head.text.data(), head.length);
    out = PutPiece(out, head.text.data(), head.offsetAt);
    out = PutOffset(out, head.format, offset);
    return PutPiece(out, head.text.data() + head.offsetAt, head.length - head.offsetAt);
}

char* PutHexColumn(char* out, unsigned char byte) {
    std::memcpy(out, &HexPairs[2 * size_t{byte}], 2);
    out[2] = ' ';
    return out + 3;
}

// The hex columns of bytes [from, to) of a line that holds count bytes:
// blanks where the line has none.
char* PutHexColumns(char* out, const unsigned char* bytes, size_t count, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
        if (i < count) {
            out = PutHexColumn(out, bytes[i]);
        } else {
            std::memset(out, ' ', 3);
            out += 3;
        }
    }
    return out;
}

char* PutLine(char* out, const unsigned char* bytes, size_t count) {
    out = PutHexColumns(out, bytes, count, 0, 8);
    *out++ = ' ';
    out = PutHexColumns(out, bytes, count, 8, BytesPerLine);
    *out++ = ' ';
    *out++ = '|';
    for (size_t i = 0; i < count; ++i) {
        out[i] = (bytes[i] >= 0x20 && bytes[i] < 0x7f) ? static_cast<char>(bytes[i]) : '.';
    }
    out += count;
    *out++ = '|';
    *out++ = '\n';
    return out;
}

}  // namespace

std::string PrefixWithOffset(const char* prefix, size_t offset) {
    DumpPrefix head = PrefixOf(prefix);
    std::string out(head.length + MaxOffsetText + Block, '\0');
    out.resize(static_cast<size_t>(PutPrefix(out.data(), head, offset) - out.data()));
    return out;
}

std::string HexDumpText(const char* prefix, const unsigned char* data, size_t length) {
    std::string out;
    if (data == nullptr || length == 0) return out;
    DumpPrefix head = PrefixOf(prefix);
    size_t lines = (length + BytesPerLine - 1) / BytesPerLine;
    // The last line's offset is the widest, so its text bounds every line's.
    char widest[MaxOffsetText];
    size_t offsetRoom =
        head.hasOffset ? static_cast<size_t>(
                             PutOffset(widest, head.format, (lines - 1) * BytesPerLine) - widest)
                       : 0;
    out.resize(lines * (head.length + offsetRoom + LineFrameLength) + length + Block);
    char* p = out.data();
    for (size_t offset = 0; offset < length; offset += BytesPerLine) {
        size_t count = std::min(length - offset, BytesPerLine);
        p = PutPrefix(p, head, offset);
        p = PutLine(p, data + offset, count);
    }
    out.resize(static_cast<size_t>(p - out.data()));
    return out;
}

}  // namespace plvk
