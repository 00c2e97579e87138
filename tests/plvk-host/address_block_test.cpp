#include "plvk-host/base/address_block.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

using namespace plvk;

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
        // Clients' mapped addresses are matched as IPv4, so mapped blocks are too.
        {"::ffff:127.0.0.3", "127.0.0.3/32", ""},
        {"::FFFF:10.0.0.0/104", "10.0.0.0/8", ""},
        {"::ffff:0:0/96", "0.0.0.0/0", ""},
        {"::ffff:10.0.0.0/95", nullptr, "is IPv4-mapped, so its prefix length must be 96 to 128"},
        {"::ffff:10.0.0.0/0", nullptr, "is IPv4-mapped, so its prefix length must be 96 to 128"},
        {"::ffff:10.0.0.5/104", nullptr, "has bits set beyond its prefix length"},
        {"::ffff:10.0.0.0/129", nullptr, "has a prefix length that is not 0 to 128"},
        // The deprecated IPv4-compatible form is no IPv4 address.
        {"::10.1.1.1", "::10.1.1.1/128", ""},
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
        {"::ffff:10.0.0.0/104", "10.1.1.1", true},
        {"::ffff:10.0.0.0/104", "::ffff:10.1.1.1", true},
        {"::ffff:10.0.0.0/104", "11.0.0.1", false},
        {"::ffff:127.0.0.3", "127.0.0.3", true},
        {"::ffff:127.0.0.3", "127.0.0.4", false},
        {"::10.1.1.1", "10.1.1.1", false},
        {"::10.1.1.1", "::10.1.1.1", true},
        {"::/0", "::ffff:10.1.1.1", false},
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
    EXPECT_TRUE(AddressBlocksOf("127.0.0.0/8 10.0.0.1/8", why).empty());
    EXPECT_EQ(why, "\"10.0.0.1/8\" has bits set beyond its prefix length");
    EXPECT_TRUE(AddressBlocksOf("  ", why).empty());
    EXPECT_EQ(why, "names no address");
    // No address holds a comma, whatever else the word's parts would say.
    const std::pair<const char*, const char*> commaLists[] = {
        {"10.0.0.0/8,11.0.0.0/8", "10.0.0.0/8,11.0.0.0/8"},
        {"10.0.0.1,10.0.0.2", "10.0.0.1,10.0.0.2"},
        {"::1 10.0.0.0/8, fd00::/8", "10.0.0.0/8,"},
    };
    for (auto [list, word] : commaLists) {
        SCOPED_TRACE(list);
        EXPECT_TRUE(AddressBlocksOf(list, why).empty());
        EXPECT_EQ(why, std::string("\"") + word + "\": lists are separated by blanks, not commas");
    }
}

}  // namespace
