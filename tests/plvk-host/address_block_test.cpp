/*
 * Runs texts through AddressBlockOf, which gives back an empty optional and a reason when it
 * refuses one. What it accepts is printed again with AddressBlockText or asked about a single
 * address with BlockHolds. The last test does the same for a blank-separated list, where the
 * reason also quotes the word at fault.
 */
#include "plvk-host/base/address_block.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(AddressBlockTest, ABlockIsReadOrRefusedWithWhy) {
    struct Row {
        const char* text;
        const char* shown;  // nullptr: refused
        const char* why;
    } rows[] = {
        {"127.0.0.0/8", "127.0.0.0/8", ""},
        {"10.1.2.3", "10.1.2.3/32", ""},
        {"0.0.0.0/0", "0.0.0.0/0", ""},
        {"::1", "::1/128", ""},
        {"fd00::/8", "fd00::/8", ""},
        {"10.0.0.5/8", nullptr, "has bits set beyond its prefix length"},
        {"10.0.0.0/33", nullptr, "has a prefix length that is not 0 to 32"},
        {"::/129", nullptr, "has a prefix length that is not 0 to 128"},
        {"10.0.0.0/", nullptr, "has a prefix length that is not 0 to 32"},
        {"10.0.0.0/+8", nullptr, "has a prefix length that is not 0 to 32"},
        {"10.0.0/8", nullptr, "is not an IPv4 or IPv6 address"},
        {"localhost", nullptr, "is not an IPv4 or IPv6 address"},
        {"fe80::1%eth0", nullptr, "is not an IPv4 or IPv6 address"},
        {"", nullptr, "is not an IPv4 or IPv6 address"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        std::string why;
        std::optional<AddressBlock> block = AddressBlockOf(row.text, why);
        if (row.shown == nullptr) {
            EXPECT_FALSE(block);
            EXPECT_EQ(why, row.why);
        } else {
            ASSERT_TRUE(block) << why;
            EXPECT_EQ(AddressBlockText(*block), row.shown);
        }
    }
}

TEST(AddressBlockTest, ABlockHoldsTheAddressesOfItsPrefixOnly) {
    struct Row {
        const char* block;
        const char* address;
        bool held;
    } rows[] = {
        {"127.0.0.0/8", "127.255.0.9", true},
        {"127.0.0.0/8", "128.0.0.1", false},
        {"192.168.4.0/22", "192.168.7.255", true},
        {"192.168.4.0/22", "192.168.8.0", false},
        {"10.1.2.3", "10.1.2.3", true},
        {"10.1.2.3", "10.1.2.4", false},
        {"0.0.0.0/0", "203.0.113.9", true},
        {"0.0.0.0/0", "::1", false},
        {"::/0", "10.0.0.1", false},
        // A client of a dual-stack listener comes as a mapped IPv4 address.
        {"127.0.0.0/8", "::ffff:127.0.0.2", true},
        {"::1", "::1", true},
        {"2001:db8::/33", "2001:db8:7fff::1", true},
        {"2001:db8::/33", "2001:db8:8000::1", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.block) + " " + row.address);
        std::string why;
        std::optional<AddressBlock> block = AddressBlockOf(row.block, why);
        ASSERT_TRUE(block) << why;
        EXPECT_EQ(BlockHolds(*block, asio::ip::make_address(row.address)), row.held);
    }
}

TEST(AddressBlockTest, AListNamesTheWordItRefuses) {
    std::string why;
    std::vector<AddressBlock> blocks = AddressBlocksOf(" 127.0.0.0/8\t::1 ", why);
    ASSERT_EQ(blocks.size(), 2U) << why;
    EXPECT_TRUE(AnyBlockHolds(blocks, asio::ip::make_address("::1")));
    EXPECT_FALSE(AnyBlockHolds(blocks, asio::ip::make_address("10.0.0.1")));
    // One bad word empties the whole list, even though the word before it is good.
    EXPECT_TRUE(AddressBlocksOf("127.0.0.0/8 10.0.0.1/8", why).empty());
    EXPECT_EQ(why, "\"10.0.0.1/8\" has bits set beyond its prefix length");
    // A list of blanks alone also comes back empty, so a caller needs the reason to tell what went
    // wrong.
    EXPECT_TRUE(AddressBlocksOf("  ", why).empty());
    EXPECT_EQ(why, "names no address");
}

}  // namespace
