// The text of a hex dump: 16 bytes a line, the hex in two groups of eight,
// then the printable characters between bars, each line headed by a prefix
// whose offset conversion ("%04x") is filled with the line's offset.
#pragma once

#include <cstddef>
#include <string>

namespace plvk {

// The prefix with its first "%[0-][width]x" conversion replaced by offset and
// each "%%" by "%"; any other "%" stays as it is, so the prefix is never
// handed to printf.
std::string PrefixWithOffset(const char* prefix, size_t offset);

// The whole dump, every line ending in "\n"; empty for no bytes.
std::string HexDumpText(const char* prefix, const unsigned char* data, size_t length);

}  // namespace plvk
