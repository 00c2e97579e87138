// The PROXY protocol header of a connection's first bytes: whatever they are,
// a complete header lies within them and says what its words or fields say,
// read the slow way; a verdict reached on the first bytes does not change as
// more arrive, and every header read whole was waiting before its last byte;
// a signature neither version begins is refused at once; the header alone
// reads as it does with what follows it; and no read goes past the bytes.
#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/stream_bytes.h"
#include "plvk-host/wire/proxy_header.h"

using namespace plvk;

namespace {

// Takes one verdict on the whole input, then holds it against a second reading and against the
// verdicts on shorter prefixes. Parses go through HeaderOf on one shared StreamBytes, so they
// differ only in how many leading bytes they see. A complete header goes to CheckV1 or CheckV2 by
// its first byte, and these work the fields out again from the raw bytes. SignatureBreak tells
// where a refusal is due at the latest, and the closing loop walks the earlier cuts.
constexpr std::string_view V1Signature = "PROXY ";
// The length is given because the text holds a NUL: without it the view would end after the first
// four bytes.
constexpr std::string_view V2Signature("\r\n\r\n\0\r\nQUIT\n", 12);

ProxyHeader HeaderOf(StreamBytes& stream, size_t size) {
    return ParseProxyHeader(stream.Upto(size), size);
}

// Reasons are compared as text, since two parses may point at different copies. Equal pointers are
// tested first, which also covers two nulls, and strcmp is reached only when both are set.
bool SameHeader(const ProxyHeader& a, const ProxyHeader& b) {
    bool sameWhy =
        a.why == b.why || (a.why != nullptr && b.why != nullptr && std::strcmp(a.why, b.why) == 0);
    return a.status == b.status && a.length == b.length &&
           a.keepSocketAddress == b.keepSocketAddress && a.source == b.source &&
           a.destination == b.destination && sameWhy;
}

// The words of text between single spaces; more than words holds is a fault.
size_t WordsOf(std::string_view text, std::array<std::string_view, 6>& words) {
    size_t count = 0;
    // Two spaces in a row give an empty word: "a  b" counts as three. A doubled space in a TCP
    // line thus shifts the later words or pushes the count past six.
    for (size_t start = 0;; ++count) {
        size_t space = text.find(' ', start);
        // Tested before the write, so that a seventh word never lands behind the array.
        if (count == words.size()) Fail("a v1 line of more than six words", text);
        // For the last word space is npos and the length is huge; substr cuts it at the end of
        // text.
        words[count] = text.substr(start, space - start);
        if (space == std::string_view::npos) return count + 1;
        start = space + 1;
    }
}

// word as the endpoint's address wrote it: what inet_pton reads, and for
// IPv4 the very text that the address renders as.
void CheckAddressWord(std::string_view word, const asio::ip::address& address) {
    // The word is a view into the line, without a NUL of its own. The zeroed array supplies the
    // one inet_pton needs, which is why the word must be strictly shorter than the array.
    std::array<char, 64> text{};
    Check(word.size() < text.size(), "a v1 address too long to be one", word);
    std::memcpy(text.data(), word.data(), word.size());
    if (address.is_v6()) {
        asio::ip::address_v6::bytes_type bytes{};
        // One IPv6 address has many spellings, such as "::1" and "0:0:0:0:0:0:0:1", so the bytes
        // are compared and not the text.
        Check(inet_pton(AF_INET6, text.data(), bytes.data()) == 1, "not an IPv6 address", word);
        Check(bytes == address.to_v6().to_bytes(), "IPv6 address differs from its text", word);
        return;
    }
    asio::ip::address_v4::bytes_type bytes = address.to_v4().to_bytes();
    std::array<char, 16> rendered{};
    std::snprintf(rendered.data(), rendered.size(), "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2],
                  bytes[3]);
    Check(word == rendered.data(), "IPv4 address is not its text", word);
}

// Rendering the number and comparing text also rules out spellings of equal value: port 80 must be
// written "80", not "080" or "+80".
void CheckPortWord(std::string_view word, unsigned short port) {
    std::array<char, 8> rendered{};
    std::snprintf(rendered.data(), rendered.size(), "%u", static_cast<unsigned>(port));
    Check(word == rendered.data(), "port is not its text", word);
}

void CheckV1(std::string_view header, const ProxyHeader& parsed) {
    Check(header.size() <= MaxProxyV1Bytes, "v1 line longer than 107 bytes", header);
    // Both searches return the first match, so a stray CR or LF earlier in the line fails here
    // too.
    Check(header.find('\n') == header.size() - 1 && header.find('\r') == header.size() - 2,
          "v1 line does not end at its first CR LF", header);
    // Anything may follow UNKNOWN and a space.
    if (header.starts_with("PROXY UNKNOWN")) {
        // Index 13 is the byte just after "PROXY UNKNOWN". It exists, as the line was just shown
        // to end in CR LF.
        Check(header[13] == ' ' || header[13] == '\r', "UNKNOWN run into a word", header);
        Check(parsed.keepSocketAddress, "UNKNOWN with addresses", header);
        return;
    }
    std::array<std::string_view, 6> words{};
    size_t count = WordsOf(header.substr(0, header.size() - 2), words);
    Check(words[0] == "PROXY", "v1 line without PROXY", header);
    Check(!parsed.keepSocketAddress && count == 6, "a TCP line of other than six words", header);
    Check(words[1] == "TCP4" || words[1] == "TCP6", "v1 line of another protocol", header);
    bool v6 = words[1] == "TCP6";
    // The word checks below choose IPv4 or IPv6 by the parsed address, so only this ties the
    // addresses to the protocol word.
    Check(parsed.source.address().is_v6() == v6 && parsed.destination.address().is_v6() == v6,
          "address family is not the line's protocol", header);
    CheckAddressWord(words[2], parsed.source.address());
    CheckAddressWord(words[3], parsed.destination.address());
    CheckPortWord(words[4], parsed.source.port());
    CheckPortWord(words[5], parsed.destination.port());
}

// Two addresses and two ports of 2 bytes: family 1 needs 2 * 4 + 4 = 12, family 2 needs 2 * 16 + 4
// = 36. CheckV2 rejects families above 3 before it asks.
size_t AddressBlockBytes(unsigned family) {
    const size_t sizes[] = {0, 12, 36, 216};
    return family < 4 ? sizes[family] : 0;
}

void CheckV2(std::string_view header, const ProxyHeader& parsed) {
    auto byte = [&](size_t at) { return static_cast<unsigned char>(header[at]); };
    Check(header.size() >= 16 && header.substr(0, 12) == V2Signature, "v2 without its signature");
    Check(parsed.length == 16 + (static_cast<size_t>(byte(14)) << 8 | byte(15)),
          "v2 length is not the declared one");
    Check(byte(12) >> 4 == 2 && (byte(12) & 0xf) <= 1, "v2 of another version or command");
    bool proxied = (byte(12) & 0xf) == 1;
    if (proxied) {
        Check(byte(13) >> 4 <= 3 && (byte(13) & 0xf) <= 2, "v2 of an unknown family");
        Check(parsed.length - 16 >= AddressBlockBytes(byte(13) >> 4),
              "v2 length short of its address block");
    }
    // An inet family gives the addresses whatever its transport.
    bool v4 = proxied && byte(13) >> 4 == 1;
    bool v6 = proxied && byte(13) >> 4 == 2;
    Check(parsed.keepSocketAddress == !(v4 || v6), "v2 addresses kept otherwise than its family");
    if (parsed.keepSocketAddress) return;
    Check(parsed.source.address().is_v6() == v6 && parsed.destination.address().is_v6() == v6,
          "v2 address family differs");
    size_t addressBytes = v6 ? 16 : 4;
    std::string_view block = header.substr(16);
    auto sameBytes = [&](size_t at, const auto& bytes) {
        return std::memcmp(block.data() + at, bytes.data(), bytes.size()) == 0;
    };
    auto portAt = [&](size_t at) {
        return static_cast<unsigned short>(static_cast<unsigned char>(block[at]) << 8 |
                                           static_cast<unsigned char>(block[at + 1]));
    };
    bool sameAddresses = v6 ? sameBytes(0, parsed.source.address().to_v6().to_bytes()) &&
                                  sameBytes(16, parsed.destination.address().to_v6().to_bytes())
                            : sameBytes(0, parsed.source.address().to_v4().to_bytes()) &&
                                  sameBytes(4, parsed.destination.address().to_v4().to_bytes());
    Check(sameAddresses, "v2 addresses differ from the block");
    Check(parsed.source.port() == portAt(2 * addressBytes) &&
              parsed.destination.port() == portAt(2 * addressBytes + 2),
          "v2 ports differ from the block");
}

// The first point at which the stream begins neither version's signature.
size_t SignatureBreak(std::string_view stream) {
    for (size_t at = 0; at < stream.size() && at < V2Signature.size(); ++at) {
        bool v1 =
            at < V1Signature.size() && stream.substr(0, at + 1) == V1Signature.substr(0, at + 1);
        // The result is a length that includes the first wrong byte: "PRX" gives 3.
        if (!v1 && stream.substr(0, at + 1) != V2Signature.substr(0, at + 1)) return at + 1;
        // A whole v1 signature ends the search. Otherwise the seventh byte, which belongs to the
        // line, would count as a break.
        if (v1 && at + 1 == V1Signature.size()) break;
    }
    // 0 can stand for no break, also for a stream that is still too short, because a real break is
    // at least 1.
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view stream(reinterpret_cast<const char*>(data), size);
    StreamBytes bytes(stream);

    ProxyHeader whole = HeaderOf(bytes, size);
    // The signatures differ in their first byte, so one byte settles the version. An empty input
    // is held to the v1 limit.
    bool v2 = size != 0 && stream[0] == V2Signature[0];
    if (whole.status == ProxyStatus::Bad) {
        Check(whole.why != nullptr && whole.why[0] != '\0', "refused without a reason");
    } else {
        Check(whole.why == nullptr, "a reason without a refusal");
    }
    if (whole.status == ProxyStatus::NeedMore) {
        Check(size < (v2 ? MaxProxyHeaderBytes : MaxProxyV1Bytes),
              "still waiting past the longest header");
    }
    if (whole.status == ProxyStatus::Complete) {
        // Comes before the header is cut out, since CheckV1 and CheckV2 rely on it being neither
        // empty nor longer than the stream.
        Check(whole.length > 0 && whole.length <= size, "complete header beyond the bytes");
        std::string_view header = stream.substr(0, whole.length);
        if (v2) {
            CheckV2(header, whole);
        } else {
            CheckV1(header, whole);
        }
        Check(SameHeader(HeaderOf(bytes, whole.length), whole),
              "the header alone reads otherwise than with what follows it");
    }
    if (size_t at = SignatureBreak(stream); at != 0) {
        ProxyHeader early = HeaderOf(bytes, at);
        Check(early.status == ProxyStatus::Bad && std::strcmp(early.why, "wrong signature") == 0,
              "a wrong signature not refused at its first wrong byte", stream.substr(0, at));
    }

    // Every earlier point, densely where verdicts are reached: still waiting,
    // or the same verdict, and never anything but waiting before a header's
    // last byte.
    size_t end = whole.status == ProxyStatus::Complete ? whole.length : size;
    // Each cut up to MaxProxyV1Bytes is tried, then the steps grow with the length: from 108 by 1
    // + 13 to 122. Long v2 inputs stay affordable that way. The end itself is left out, as whole
    // already covers it.
    for (size_t cut = 0; cut < end; cut += cut <= MaxProxyV1Bytes ? 1 : 1 + cut / 8) {
        ProxyHeader early = HeaderOf(bytes, cut);
        if (early.status == ProxyStatus::NeedMore) continue;
        // Even an early refusal fails here unless the whole input is refused as well.
        Check(whole.status == ProxyStatus::Bad, "a header's prefix read as more than waiting",
              stream.substr(0, cut));
        Check(SameHeader(early, whole), "a verdict changed as more bytes arrived",
              stream.substr(0, cut));
    }
    return 0;
}
