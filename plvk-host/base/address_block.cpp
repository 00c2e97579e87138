/*
 * Turns an address with an optional prefix length into a base and a bit count, then tests clients'
 * addresses against such blocks. A list is split into words and each is parsed on its own; the
 * first that fails discards the whole result. Parsing and matching both reduce IPv4-mapped IPv6
 * addresses to IPv4, so the two sides compare in one form. The comparison runs over raw bytes in
 * network order, and nothing is kept between calls.
 */
#include "plvk-host/base/address_block.h"

#include <array>
#include <cstdint>

#include "plvk-host/base/text.h"

namespace plvk {

namespace {

using Bytes = std::array<unsigned char, 16>;

// The address's bytes, IPv4 in the first four; size says how many count.
Bytes BytesOf(const asio::ip::address& address, size_t& size) {
    Bytes bytes{};
    if (address.is_v4()) {
        auto four = address.to_v4().to_bytes();
        std::copy(four.begin(), four.end(), bytes.begin());
        size = 4;
    } else {
        bytes = address.to_v6().to_bytes();
        size = 16;
    }
    return bytes;
}

asio::ip::address Unmapped(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address;
}

// Whether the first bits of a and b agree.
bool PrefixAgrees(const Bytes& a, const Bytes& b, unsigned bits) {
    size_t whole = bits / 8;
    for (size_t at = 0; at < whole; ++at)
        if (a[at] != b[at]) return false;
    unsigned rest = bits % 8;
    // Returning here also keeps a[whole] in range: with 128 bits whole is 16, one past the last
    // byte.
    if (rest == 0) return true;
    // For a /20, two whole bytes are compared first, rest is 4, and the mask 0xf0 compares the
    // upper half of the third byte.
    auto mask = static_cast<unsigned char>(0xff << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

// Out of line: GCC 12 takes the concatenation in place for an overlap.
[[gnu::noinline]] std::string QuotedWhy(std::string_view word, std::string_view reason) {
    std::string text;
    text.reserve(word.size() + reason.size() + 2);
    text += '"';
    text += word;
    text += '"';
    text += reason;
    return text;
}

}  // namespace

std::optional<AddressBlock> AddressBlockOf(std::string_view text, std::string& why) {
    size_t slash = text.find('/');
    std::string addressText(text.substr(0, slash));
    asio::error_code error;
    asio::ip::address base = asio::ip::make_address(addressText, error);
    // make_address accepts a scope such as fe80::1%eth0, but the bytes compared later carry none,
    // so a block could not keep to it.
    if (error || addressText.find('%') != std::string::npos) {
        why = "is not an IPv4 or IPv6 address";
        return std::nullopt;
    }
    size_t size = 0;
    Bytes bytes = BytesOf(base, size);
    unsigned most = static_cast<unsigned>(size * 8);
    unsigned bits = most;
    if (slash != std::string_view::npos) {
        std::optional<uint64_t> number = DigitsValue(text.substr(slash + 1), most);
        if (!number) {
            why = size == 4 ? "has a prefix length that is not 0 to 32"
                            : "has a prefix length that is not 0 to 128";
            return std::nullopt;
        }
        bits = static_cast<unsigned>(*number);
    }
    // A client's mapped address is matched as IPv4, so a mapped block must be
    // one too; below /96 it would reach past ::ffff:0:0/96 into plain IPv6.
    bool mapped = base.is_v6() && base.to_v6().is_v4_mapped();
    if (mapped && bits < 96) {
        why = "is IPv4-mapped, so its prefix length must be 96 to 128";
        return std::nullopt;
    }
    // 10.0.0.5/8 most likely means a typing slip, not 10.0.0.0/8.
    Bytes masked{};
    for (unsigned bit = 0; bit < bits; ++bit)
        masked[bit / 8] |= static_cast<unsigned char>(bytes[bit / 8] & (0x80U >> (bit % 8)));
    // Checked before a mapped base is reduced, so the IPv4 base also has no bit set past its
    // prefix.
    if (masked != bytes) {
        why = "has bits set beyond its prefix length";
        return std::nullopt;
    }
    if (mapped) return AddressBlock{Unmapped(base), bits - 96};
    return AddressBlock{base, bits};
}

bool BlockHolds(const AddressBlock& block, const asio::ip::address& address) {
    asio::ip::address plain = Unmapped(address);
    if (plain.is_v4() != block.base.is_v4()) return false;
    size_t size = 0;
    // size is ignored, as block.bits bounds the comparison; a prefix of 0 holds the whole family.
    return PrefixAgrees(BytesOf(block.base, size), BytesOf(plain, size), block.bits);
}

bool AnyBlockHolds(const std::vector<AddressBlock>& blocks, const asio::ip::address& address) {
    for (const AddressBlock& block : blocks)
        if (BlockHolds(block, address)) return true;
    return false;
}

std::vector<AddressBlock> AddressBlocksOf(std::string_view text, std::string& why) {
    std::vector<AddressBlock> blocks;
    for (std::string_view word : BlankSeparatedWords(text)) {
        // No address holds a comma: whatever its parts would be refused for,
        // the slip is the separator.
        if (word.find(',') != std::string_view::npos) {
            why = QuotedWhy(word, ": lists are separated by blanks, not commas");
            return {};
        }
        std::string reason;
        std::optional<AddressBlock> block = AddressBlockOf(word, reason);
        if (!block) {
            why = QuotedWhy(word, " " + reason);
            return {};
        }
        blocks.push_back(*block);
    }
    // A list without words is a failure too, so an empty result tells the caller that why is set.
    if (blocks.empty()) why = "names no address";
    return blocks;
}

std::string AddressBlockText(const AddressBlock& block) {
    return block.base.to_string() + "/" + std::to_string(block.bits);
}

std::vector<AddressBlock> LoopbackBlocks() {
    return {{asio::ip::make_address_v4("127.0.0.0"), 8}, {asio::ip::address_v6::loopback(), 128}};
}

}  // namespace plvk
