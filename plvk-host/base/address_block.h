// Address blocks as operators write them, "ADDR/BITS" or a single "ADDR",
// IPv4 or IPv6, for lists of who may connect.
#pragma once

#include <asio/ip/address.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plvk {

struct AddressBlock {
    asio::ip::address base;  // no bit set beyond the prefix
    unsigned bits = 0;
};

// The block text names, or nullopt with why set. A block of IPv4-mapped
// addresses, ::ffff:a.b.c.d/96+n, is the IPv4 block a.b.c.d/n; the
// IPv4-compatible ::a.b.c.d is IPv6.
std::optional<AddressBlock> AddressBlockOf(std::string_view text, std::string& why);

// An IPv4 address mapped into IPv6 (::ffff:a.b.c.d) is the IPv4 one here.
bool BlockHolds(const AddressBlock& block, const asio::ip::address& address);
bool AnyBlockHolds(const std::vector<AddressBlock>& blocks, const asio::ip::address& address);

// The blocks of a blank-separated list, or empty with why set.
std::vector<AddressBlock> AddressBlocksOf(std::string_view text, std::string& why);

std::string AddressBlockText(const AddressBlock& block);

// 127.0.0.0/8 and ::1.
std::vector<AddressBlock> LoopbackBlocks();

}  // namespace plvk
