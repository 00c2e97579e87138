/*
 * Renders bytes as hex dump text, sixteen to a line: prefix, hex columns, then the characters
 * between bars. HexDumpText cuts the data into lines and AppendLine writes each one, with
 * AppendPrefix expanding the caller's prefix anew for that line's offset. The prefix is a small
 * format of its own and is not handed to printf whole: "%%" gives "%", the first hex conversion
 * takes the offset, and other text is copied as it stands.
 */
#include "devhost/hexdump.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr size_t BytesPerLine = 16;

// Length of a "%[0-][width]x" conversion at text, or 0 when none stands there.
size_t OffsetConversionLength(const char* text) {
    size_t i = 1;
    while ((text[i] == '0' || text[i] == '-') && i < 4) ++i;
    while (text[i] >= '0' && text[i] <= '9' && i < 8) ++i;
    // The caps on i keep the result at 9 or less, which AppendOffset's format buffer relies on.
    return (text[i] == 'x' || text[i] == 'X') ? i + 1 : 0;
}

void AppendOffset(std::string& out, const char* conversion, size_t length, size_t offset) {
    char format[16];
    std::memcpy(format, conversion, length - 1);
    // The z is needed because offset is a size_t: "%04x" becomes "%04zx".
    std::memcpy(format + length - 1, "zx", 3);
    if (conversion[length - 1] == 'X') format[length] = 'X';
    char text[64];
    std::snprintf(text, sizeof text, format, offset);
    out += text;
}

// Each dump line takes its prefix in place, without a string of its own.
void AppendPrefix(std::string& out, const char* prefix, size_t offset) {
    bool filled = false;
    for (const char* p = prefix; *p != '\0'; ++p) {
        if (*p == '%' && p[1] == '%') {
            out += '%';
            ++p;
            continue;
        }
        size_t conversion = (*p == '%' && !filled) ? OffsetConversionLength(p) : 0;
        if (conversion == 0) {
            out += *p;
            continue;
        }
        AppendOffset(out, p, conversion, offset);
        filled = true;
        // One less than the conversion's length, as the loop's own ++p takes the last step.
        p += conversion - 1;
    }
}

void AppendLine(std::string& out, const char* prefix, const unsigned char* bytes, size_t count,
                size_t offset) {
    static const char Hex[] = "0123456789abcdef";
    if (prefix != nullptr) AppendPrefix(out, prefix, offset);
    for (size_t i = 0; i < BytesPerLine; ++i) {
        if (i == 8) out += ' ';
        if (i < count) {
            out += Hex[bytes[i] >> 4];
            out += Hex[bytes[i] & 0x0f];
            out += ' ';
        } else {
            // As wide as a byte's two digits and space, so a short last line keeps its text column
            // aligned.
            out += "   ";
        }
    }
    out += " |";
    for (size_t i = 0; i < count; ++i) {
        out += (bytes[i] >= 0x20 && bytes[i] < 0x7f) ? static_cast<char>(bytes[i]) : '.';
    }
    out += "|\n";
}

}  // namespace

std::string PrefixWithOffset(const char* prefix, size_t offset) {
    std::string out;
    if (prefix != nullptr) AppendPrefix(out, prefix, offset);
    return out;
}

std::string HexDumpText(const char* prefix, const unsigned char* data, size_t length) {
    std::string out;
    if (data == nullptr) return out;
    for (size_t offset = 0; offset < length; offset += BytesPerLine) {
        // 20 bytes give a line of 16 at offset 0 and one of 4 at offset 16.
        size_t count = length - offset < BytesPerLine ? length - offset : BytesPerLine;
        AppendLine(out, prefix, data + offset, count, offset);
    }
    return out;
}
