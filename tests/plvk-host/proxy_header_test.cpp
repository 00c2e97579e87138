/*
 * Checks how ParseProxyHeader reads the two forms of a PROXY protocol header, the text line of
 * version 1 and the binary block of version 2. Two tables of inputs, one to be accepted and one to
 * be refused, feed a shared comparison, ExpectHeader. The accepted rows are then cut at growing
 * sizes, since a header may arrive in pieces and a cut one must ask for more. A last table pins
 * the byte count at which a hopeless input is refused.
 */
#include "plvk-host/wire/proxy_header.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "plvk-host/base/endpoint.h"

using namespace plvk;

namespace plvk {

// Found by gtest next to the enum, so that a failure names the status.
static void PrintTo(ProxyStatus status, std::ostream* out) {
    // Indexed by the enumerator's value, so the names must stand in the order of ProxyStatus,
    // counted from 0. A status added there needs its name here too, or the index runs past the
    // array.
    const char* names[] = {"NeedMore", "Complete", "Bad"};
    *out << names[static_cast<int>(status)];
}

}  // namespace plvk

namespace {

// Taking unsigned char lets a value such as 0xdc be written without a cast. The string is made
// from a range, so zero bytes stay in it and count towards its size.
std::string Bytes(std::initializer_list<unsigned char> bytes) {
    return {bytes.begin(), bytes.end()};
}

// A version 2 header: the signature, the two command bytes, the block's
// length and the block.
std::string V2(unsigned char versionCommand, unsigned char family, const std::string& block) {
    // The count of 12 is needed because the signature holds a NUL as its fifth byte; without it
    // the string would end after four. The length follows with its high byte first: a 12-byte
    // block gives 0x00 0x0c, and 65535, the most two bytes hold, gives 0xff 0xff.
    return std::string("\r\n\r\n\0\r\nQUIT\n", 12) +
           Bytes({versionCommand, family, static_cast<unsigned char>(block.size() >> 8),
                  static_cast<unsigned char>(block.size() & 0xff)}) +
           block;
}

// 192.0.2.1:56324 to 198.51.100.2:443.
const std::string V4Block = Bytes({192, 0, 2, 1, 198, 51, 100, 2, 0xdc, 0x04, 0x01, 0xbb});
// [2001:db8::1]:56324 to [2001:db8::2]:443.
const std::string V6Block = Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}) +
                            Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}) +
                            Bytes({0xdc, 0x04, 0x01, 0xbb});
// ALPN "h2", then a NOOP of three bytes.
const std::string Tlvs = Bytes({0x01, 0x00, 0x02, 'h', '2', 0x04, 0x00, 0x03, 0, 0, 0});

// bytes with the one at at replaced.
std::string Altered(std::string bytes, size_t at, char with) {
    bytes[at] = with;
    return bytes;
}

// 39 characters: eight groups of four digits and seven colons. Two of these with ports of 65535
// make a TCP6 line of 11 + 39 + 1 + 39 + 14 = 104 bytes.
const std::string FullV6 = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
// 45 characters, as the last two groups are written as a dotted IPv4 address. Two of them with
// one-digit ports give 11 + 45 + 1 + 45 + 6 = 108 bytes, one over the 107 a version 1 line may
// have.
const std::string MappedV6 = "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255";

// One input and the verdict expected for it. Which of the later fields count depends on status;
// ExpectHeader looks only at those.
struct Row {
    const char* name;
    std::string bytes;
    ProxyStatus status;
    // Counts the header alone, so a row with a message behind its header has a length smaller than
    // bytes.size().
    size_t length;       // when Complete
    const char* source;  // when Complete: nullptr for the socket's own addresses
    const char* destination;
    const char* why;  // when Bad
};

const char* const Keep = nullptr;
const char* const FullV6Endpoint = "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535";

// A version 2 header has 16 fixed bytes plus its block, so the expected lengths are 28 with an
// IPv4 block of 12, 52 with an IPv6 block of 36, and 39 when the 11 bytes of Tlvs follow the IPv4
// one.
std::vector<Row> GoodRows() {
    const std::string tcp4 = "PROXY TCP4 192.0.2.1 198.51.100.2 56324 443\r\n";
    // Exactly 107 bytes: 14 up to the first address, two addresses of 39 with a space between, and
    // 14 for the ports and line end. One byte more is refused as too long in BadRows.
    const std::string unknown = "PROXY UNKNOWN " + FullV6 + " " + FullV6 + " 65535 65535\r\n";
    auto good = [](const char* name, std::string bytes, size_t length, const char* source,
                   const char* destination) {
        return Row{name,        std::move(bytes), ProxyStatus::Complete, length, source,
                   destination, nullptr};
    };
    // The last row fills the length field: 12 address bytes and 65523 zeros make a block of 65535,
    // and with the fixed 16 bytes a header of 65551, which must equal MaxProxyHeaderBytes.
    return {
        good("v1 TCP4", tcp4, 45, "192.0.2.1:56324", "198.51.100.2:443"),
        good("v1 TCP6", "PROXY TCP6 2001:db8::1 2001:DB8::2 56324 443\r\n", 46,
             "[2001:db8::1]:56324", "[2001:db8::2]:443"),
        good("v1 TCP6, full-length addresses",
             "PROXY TCP6 " + FullV6 + " " + FullV6 + " 65535 65535\r\n", 104, FullV6Endpoint,
             FullV6Endpoint),
        good("v1 TCP6, an IPv4-mapped address", "PROXY TCP6 ::ffff:192.0.2.1 ::1 1 2\r\n", 37,
             "[::ffff:192.0.2.1]:1", "[::1]:2"),
        good("v1 lowest and highest", "PROXY TCP4 0.0.0.0 255.255.255.255 0 65535\r\n", 44,
             "0.0.0.0:0", "255.255.255.255:65535"),
        good("v1 UNKNOWN alone", "PROXY UNKNOWN\r\n", 15, Keep, Keep),
        good("v1 UNKNOWN, 107 bytes of anything", unknown, 107, Keep, Keep),
        good("v1 UNKNOWN, then a space only", "PROXY UNKNOWN \r\n", 16, Keep, Keep),
        good("v1, a message behind it", tcp4 + "POST / WPX/1.0\r\n\r\n", 45, "192.0.2.1:56324",
             "198.51.100.2:443"),
        good("v2 PROXY over IPv4", V2(0x21, 0x11, V4Block), 28, "192.0.2.1:56324",
             "198.51.100.2:443"),
        good("v2 PROXY over IPv6", V2(0x21, 0x21, V6Block), 52, "[2001:db8::1]:56324",
             "[2001:db8::2]:443"),
        good("v2 TLVs skipped", V2(0x21, 0x11, V4Block + Tlvs), 39, "192.0.2.1:56324",
             "198.51.100.2:443"),
        good("v2, a message behind it", V2(0x21, 0x21, V6Block) + "POST / WPX/1.0\r\n\r\n", 52,
             "[2001:db8::1]:56324", "[2001:db8::2]:443"),
        good("v2 LOCAL", V2(0x20, 0x00, ""), 16, Keep, Keep),
        good("v2 LOCAL ignores its address block", V2(0x20, 0x11, V4Block + Tlvs), 39, Keep, Keep),
        good("v2 LOCAL ignores a family it would not know", V2(0x20, 0xff, ""), 16, Keep, Keep),
        good("v2 PROXY, UNSPEC", V2(0x21, 0x00, Tlvs), 27, Keep, Keep),
        // An inet source is the client's whatever the transport, so that the
        // address lists see it.
        good("v2 PROXY, UDP over IPv4", V2(0x21, 0x12, V4Block), 28, "192.0.2.1:56324",
             "198.51.100.2:443"),
        good("v2 PROXY, UDP over IPv6", V2(0x21, 0x22, V6Block), 52, "[2001:db8::1]:56324",
             "[2001:db8::2]:443"),
        good("v2 PROXY, IPv4 of no transport", V2(0x21, 0x10, V4Block), 28, "192.0.2.1:56324",
             "198.51.100.2:443"),
        good("v2 PROXY, IPv6 of no transport", V2(0x21, 0x20, V6Block), 52, "[2001:db8::1]:56324",
             "[2001:db8::2]:443"),
        good("v2 PROXY, UNSPEC over UDP", V2(0x21, 0x02, ""), 16, Keep, Keep),
        good("v2 PROXY, Unix stream", V2(0x21, 0x31, std::string(216, 'u')), 232, Keep, Keep),
        good("v2 PROXY, Unix datagram", V2(0x21, 0x32, std::string(216, 'u')), 232, Keep, Keep),
        // The deprecated IPv4-compatible form names an IPv6 address.
        good("v1 TCP6, an IPv4-compatible address", "PROXY TCP6 ::10.1.1.1 ::1 1 2\r\n", 31,
             "[::10.1.1.1]:1", "[::1]:2"),
        good("v2, the longest length", V2(0x21, 0x11, V4Block + std::string(65535 - 12, '\0')),
             MaxProxyHeaderBytes, "192.0.2.1:56324", "198.51.100.2:443"),
    };
}

// The reason pins which check must catch a row, so an input refused for another reason fails too.
// Where an input could trip several checks, the text also fixes which of them comes first.
std::vector<Row> BadRows() {
    const std::string ports = " 56324 443\r\n";
    const std::string v4s = "PROXY TCP4 192.0.2.1 198.51.100.2";
    auto bad = [](const char* name, std::string bytes, const char* why) {
        return Row{name, std::move(bytes), ProxyStatus::Bad, 0, nullptr, nullptr, why};
    };
    // The short blocks hold 11 of 12 bytes for IPv4, 12 of 36 for IPv6 and 215 of 216 for Unix.
    // Their declared length is true to the block, since V2 takes it from there; it is too small
    // for the family.
    return {
        bad("an HTTP request", "GET / HTTP/1.1\r\n\r\n", "wrong signature"),
        bad("v1 in lower case", "proxy TCP4 192.0.2.1 198.51.100.2 1 2\r\n", "wrong signature"),
        bad("v1 without a protocol", "PROXY\r\n", "wrong signature"),
        bad("v2 signature, one byte off", Altered(V2(0x21, 0x11, V4Block), 8, 'q'),
            "wrong signature"),
        bad("v1 UDP4", "PROXY UDP4 192.0.2.1 198.51.100.2 1 2\r\n", "unknown protocol"),
        bad("v1 protocol in lower case", "PROXY tcp4 192.0.2.1 198.51.100.2 1 2\r\n",
            "unknown protocol"),
        bad("v1 UNKNOWN run into a word", "PROXY UNKNOWNX\r\n", "unknown protocol"),
        bad("v1 two spaces", "PROXY TCP4  192.0.2.1 198.51.100.2 1 2\r\n", "bad address"),
        bad("v1 IPv6 under TCP4", "PROXY TCP4 2001:db8::1 2001:db8::2 1 2\r\n", "bad address"),
        bad("v1 IPv4 under TCP6", "PROXY TCP6 192.0.2.1 198.51.100.2 1 2\r\n", "bad address"),
        bad("v1 leading zero in an address", "PROXY TCP4 192.0.2.01 198.51.100.2 1 2\r\n",
            "bad address"),
        bad("v1 part over 255", "PROXY TCP4 192.0.2.1 198.51.100.256" + ports, "bad address"),
        bad("v1 three parts", "PROXY TCP4 192.0.2 198.51.100.2 1 2\r\n", "bad address"),
        bad("v1 IPv4 address too long", "PROXY TCP4 0000192.0.2.1 198.51.100.2 1 2\r\n",
            "bad address"),
        bad("v1 IPv6 scope", "PROXY TCP6 fe80::1%eth0 fe80::2 1 2\r\n", "bad address"),
        bad("v1 IPv6, too many groups", "PROXY TCP6 1:2:3:4:5:6:7:8:9 ::1 1 2\r\n", "bad address"),
        bad("v1 port 65536", v4s + " 65536 443\r\n", "bad port"),
        bad("v1 signed port", v4s + " +80 443\r\n", "bad port"),
        bad("v1 leading zero in a port", v4s + " 080 443\r\n", "bad port"),
        bad("v1 port of six digits", v4s + " 100000 443\r\n", "bad port"),
        bad("v1 empty port", v4s + "  443\r\n", "bad port"),
        bad("v1 destination port missing", v4s + " 56324\r\n", "bad port"),
        bad("v1 field after the ports", v4s + " 56324 443 1\r\n", "bad line end"),
        bad("v1 bare LF", v4s + " 56324 443\n", "bad line end"),
        bad("v1 CR without LF", v4s + " 56324 443\rX", "bad line end"),
        bad("v1 UNKNOWN, bare LF", "PROXY UNKNOWN 1\n2\r\n", "bad line end"),
        bad("v1 UNKNOWN, 108 bytes", "PROXY UNKNOWN " + FullV6 + " " + FullV6 + " 65535 655350\r\n",
            "too long"),
        bad("v1 no line end in sight", "PROXY UNKNOWN " + std::string(200, 'x'), "too long"),
        bad("v1 TCP6 mapped addresses beyond 107 bytes",
            "PROXY TCP6 " + MappedV6 + " " + MappedV6 + " 1 2\r\n", "too long"),
        bad("v2 version 1", V2(0x11, 0x11, V4Block), "unsupported version"),
        bad("v2 version 3", V2(0x31, 0x11, V4Block), "unsupported version"),
        bad("v2 command 2", V2(0x22, 0x11, V4Block), "unknown command"),
        bad("v2 family 4", V2(0x21, 0x41, V4Block), "unknown address family"),
        bad("v2 transport 3", V2(0x21, 0x13, V4Block), "unknown address family"),
        bad("v2 IPv4 block one byte short", V2(0x21, 0x11, V4Block.substr(0, 11)),
            "short address block"),
        bad("v2 IPv6 declared with an IPv4 length", V2(0x21, 0x21, V4Block), "short address block"),
        bad("v2 UDP over IPv4, block one byte short", V2(0x21, 0x12, V4Block.substr(0, 11)),
            "short address block"),
        bad("v2 UDP over IPv6 with an IPv4 length", V2(0x21, 0x22, V4Block), "short address block"),
        bad("v2 Unix block one byte short", V2(0x21, 0x31, std::string(215, 'u')),
            "short address block"),
    };
}

// Must be void, as ASSERT_EQ returns from it on a mismatch. That ends only this comparison; the
// calling test goes on to its next row.
void ExpectHeader(const ProxyHeader& header, const Row& row) {
    ASSERT_EQ(header.status, row.status) << (header.why ? header.why : "");
    if (row.status == ProxyStatus::Bad) {
        EXPECT_STREQ(header.why, row.why);
        return;
    }
    EXPECT_EQ(header.length, row.length);
    EXPECT_EQ(header.keepSocketAddress, row.source == nullptr);
    // A null source has no expected text behind it, so the comparisons below must not be reached.
    if (row.source == nullptr) return;
    EXPECT_EQ(EndpointText(header.source), row.source);
    EXPECT_EQ(EndpointText(header.destination), row.destination);
}

TEST(ProxyHeaderTest, ReadsWhatTheProxySent) {
    for (const std::vector<Row>& rows : {GoodRows(), BadRows()}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            ExpectHeader(ParseProxyHeader(row.bytes.data(), row.bytes.size()), row);
        }
    }
}

// The bytes as a read may leave them: an exact-size block, so that a
// sanitizer build sees any read past them.
ProxyHeader ParsedPrefix(const std::string& bytes, size_t size) {
    // Size 0 still gets a block of one byte to point at, while the copy and the parser are given
    // the true 0.
    std::unique_ptr<char[]> block(new char[size == 0 ? 1 : size]);
    std::memcpy(block.get(), bytes.data(), size);
    return ParseProxyHeader(block.get(), size);
}

TEST(ProxyHeaderTest, EveryPrefixOfAHeaderNeedsMore) {
    for (const Row& row : GoodRows()) {
        SCOPED_TRACE(row.name);
        // The longest header's prefixes are all alike past its fixed part.
        size_t last = std::min(row.length, size_t{300});
        // Stops short of row.length, as the whole header is complete. Rows under 300 bytes have
        // each of their prefixes tried; the longest has sizes 0 to 299.
        for (size_t size = 0; size < last; ++size) {
            ProxyHeader header = ParsedPrefix(row.bytes, size);
            ASSERT_EQ(header.status, ProxyStatus::NeedMore)
                << "after " << size << " bytes: " << (header.why ? header.why : "");
        }
        // For the longest row this tries 65550 of its 65551 bytes, a size the loop does not reach;
        // for the shorter ones it repeats the loop's last.
        EXPECT_EQ(ParsedPrefix(row.bytes, row.length - 1).status, ProxyStatus::NeedMore);
        // Exactly the header and nothing behind it: the parser must finish without a further byte
        // to look at.
        ExpectHeader(ParsedPrefix(row.bytes, row.length), row);
    }
}

// Each row must be refused at decidedAt bytes and not one earlier. A parser that decides too soon
// fails in the inner loop, and one that waits for more fails behind it.
TEST(ProxyHeaderTest, RefusesAtTheFirstByteNoHeaderHolds) {
    struct Early {
        const char* name;
        std::string bytes;
        size_t decidedAt;  // how many bytes it takes to refuse
        const char* why;
    };
    const std::string tcp4 = "PROXY TCP4 192.0.2.1 198.51.100.2 56324 443\r\n";
    // In the port row, 33 bytes reach the end of the second address, a space and five digits make
    // 39, and the space that ends the number is the 40th. An IPv4 address has at most 15
    // characters, so behind the 11 bytes before it the 16th digit decides at 27. The short block
    // is refused at 16, on its declared length alone.
    const Early rows[] = {
        {"not P", "GET / HTTP/1.1\r\n", 1, "wrong signature"},
        {"PROXX", "PROXX TCP4", 5, "wrong signature"},
        {"v2 signature, last byte off", Altered(V2(0x21, 0x11, V4Block), 11, 'x'), 12,
         "wrong signature"},
        {"TCP5", "PROXY TCP5 192.0.2.1", 10, "unknown protocol"},
        {"letter in an IPv4 address", "PROXY TCP4 192.0.x.1 198.51.100.2", 18, "bad address"},
        {"IPv4 address too long", "PROXY TCP4 1111111111111111", 27, "bad address"},
        {"bad address, at its space", "PROXY TCP4 192.0.2.256 198.51.100.2", 23, "bad address"},
        {"no line end by byte 107", "PROXY UNKNOWN " + std::string(200, 'x'), 107, "too long"},
        {"port 65536, at its space", tcp4.substr(0, 33) + " 65536 443\r\n", 40, "bad port"},
        {"v2 version", V2(0x31, 0x11, V4Block), 13, "unsupported version"},
        {"v2 family", V2(0x21, 0x51, V4Block), 14, "unknown address family"},
        {"v2 short block", V2(0x21, 0x21, V4Block), 16, "short address block"},
    };
    for (const Early& row : rows) {
        SCOPED_TRACE(row.name);
        for (size_t size = 0; size < row.decidedAt; ++size) {
            ASSERT_EQ(ParsedPrefix(row.bytes, size).status, ProxyStatus::NeedMore)
                << "after " << size << " bytes";
        }
        ProxyHeader header = ParsedPrefix(row.bytes, row.decidedAt);
        ASSERT_EQ(header.status, ProxyStatus::Bad);
        EXPECT_STREQ(header.why, row.why);
    }
}

}  // namespace
