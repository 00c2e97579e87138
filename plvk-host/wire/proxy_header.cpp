#include "plvk-host/wire/proxy_header.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace plvk {

namespace {

ProxyHeader Refused(const char* why) {
    ProxyHeader header;
    header.status = ProxyStatus::Bad;
    header.why = why;
    return header;
}

ProxyHeader Whole(size_t length) {
    ProxyHeader header;
    header.status = ProxyStatus::Complete;
    header.length = length;
    return header;
}

// Reads a version 1 line part by part over the bytes so far. The first part
// that is wrong or has not all arrived stops it and every later read does
// nothing, so that the parse reads as the line's grammar; each part is judged
// as soon as the byte after it arrives, so that a bad line is refused before
// its end.
class LineReader {
public:
    static constexpr size_t None = static_cast<size_t>(-1);

    explicit LineReader(std::string_view received)
        : line_(received.substr(0, MaxProxyV1Bytes)), full_(received.size() >= MaxProxyV1Bytes) {}

    size_t Taken() const {
        return at_;
    }
    bool Stopped() const {
        return stopped_;
    }

    // Which of texts comes next, taken; None when none can or it has not all
    // arrived. No text may begin another.
    size_t TakeOneOf(std::span<const std::string_view> texts, const char* why) {
        if (stopped_) return None;
        std::string_view rest = line_.substr(at_);
        bool begun = false;
        for (size_t i = 0; i < texts.size(); ++i) {
            size_t common = std::min(rest.size(), texts[i].size());
            if (rest.substr(0, common) != texts[i].substr(0, common)) continue;
            if (common < texts[i].size()) {
                begun = true;
                continue;
            }
            at_ += common;
            return i;
        }
        Stop(begun ? nullptr : why);
        return None;
    }

    void Take(std::string_view text, const char* why) {
        TakeOneOf({&text, 1}, why);
    }

    // The bytes up to the first one that allowed refuses, which is left for
    // the next read; more than most of them is a fault.
    std::string_view Field(size_t most, bool (*allowed)(char), const char* why) {
        if (stopped_) return {};
        size_t end = at_;
        while (end < line_.size() && end - at_ <= most && allowed(line_[end])) ++end;
        if (end - at_ > most) {
            Stop(why);
            return {};
        }
        if (end == line_.size()) {
            Stop(nullptr);
            return {};
        }
        std::string_view field = line_.substr(at_, end - at_);
        at_ = end;
        return field;
    }

    // A part read whole is wrong.
    void Fail(const char* why) {
        Stop(why);
    }

    // Why the line stopped: not all here yet, longer than a line may be, or
    // its first fault.
    ProxyHeader Verdict() const {
        if (why_ != nullptr) return Refused(why_);
        return full_ ? Refused("too long") : ProxyHeader{};
    }

private:
    void Stop(const char* why) {
        stopped_ = true;
        why_ = why;
    }

    std::string_view line_;
    bool full_;  // a line that has not ended here never will
    size_t at_ = 0;
    bool stopped_ = false;
    const char* why_ = nullptr;
};

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

bool IsV4Text(char c) {
    return IsDigit(c) || c == '.';
}

bool IsV6Text(char c) {
    return IsV4Text(c) || c == ':' || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsLineText(char c) {
    return c != '\r' && c != '\n';
}

constexpr size_t MaxV4Text = 15;                    // 255.255.255.255
constexpr size_t MaxV6Text = INET6_ADDRSTRLEN - 1;  // with a dotted IPv4 tail

// The field's address in the form inet_pton reads, which is the strict one:
// four decimal parts without leading zeros, no IPv6 scope (the characters a
// field may hold leave out '%', so nothing is looked up).
asio::ip::address AddressIn(LineReader& line, bool v6) {
    std::string_view text =
        line.Field(v6 ? MaxV6Text : MaxV4Text, v6 ? IsV6Text : IsV4Text, "bad address");
    if (line.Stopped()) return {};
    std::array<char, MaxV6Text + 1> terminated{};
    std::memcpy(terminated.data(), text.data(), text.size());
    if (v6) {
        asio::ip::address_v6::bytes_type bytes{};
        if (inet_pton(AF_INET6, terminated.data(), bytes.data()) == 1) {
            return asio::ip::address_v6(bytes);
        }
    } else {
        asio::ip::address_v4::bytes_type bytes{};
        if (inet_pton(AF_INET, terminated.data(), bytes.data()) == 1) {
            return asio::ip::address_v4(bytes);
        }
    }
    line.Fail("bad address");
    return {};
}

// Decimal 0 to 65535. Senders write no sign and no leading zero, so either
// is refused.
unsigned short PortIn(LineReader& line) {
    std::string_view text = line.Field(5, IsDigit, "bad port");
    if (line.Stopped()) return 0;
    unsigned value = 0;
    for (char c : text) value = value * 10 + static_cast<unsigned>(c - '0');
    if (text.empty() || (text.size() > 1 && text[0] == '0') || value > 65535) {
        line.Fail("bad port");
        return 0;
    }
    return static_cast<unsigned short>(value);
}

ProxyHeader TcpLine(LineReader& line, bool v6) {
    asio::ip::address source = AddressIn(line, v6);
    line.Take(" ", "bad address");
    asio::ip::address destination = AddressIn(line, v6);
    line.Take(" ", "bad address");
    unsigned short sourcePort = PortIn(line);
    line.Take(" ", "bad port");
    unsigned short destinationPort = PortIn(line);
    line.Take("\r\n", "bad line end");
    if (line.Stopped()) return line.Verdict();
    ProxyHeader header = Whole(line.Taken());
    header.source = {source, sourcePort};
    header.destination = {destination, destinationPort};
    return header;
}

// UNKNOWN ends its word with the line or a space, and then anything may
// follow to the line's end (a sender's addresses it could not name).
enum V1Protocol : size_t { Tcp4, Tcp6, UnknownAndText, UnknownAlone };
constexpr std::array<std::string_view, 4> V1Protocols = {"TCP4 ", "TCP6 ", "UNKNOWN ",
                                                         "UNKNOWN\r\n"};

ProxyHeader ParseV1(std::string_view received) {
    LineReader line(received);
    line.Take("PROXY ", "wrong signature");
    size_t protocol = line.TakeOneOf(V1Protocols, "unknown protocol");
    if (protocol == UnknownAndText) {
        line.Field(MaxProxyV1Bytes, IsLineText, nullptr);
        line.Take("\r\n", "bad line end");
    }
    if (line.Stopped()) return line.Verdict();
    if (protocol == Tcp4 || protocol == Tcp6) return TcpLine(line, protocol == Tcp6);
    ProxyHeader header = Whole(line.Taken());
    header.keepSocketAddress = true;
    return header;
}

constexpr std::string_view V2Signature("\r\n\r\n\0\r\nQUIT\n", 12);
constexpr size_t V2FixedBytes = 16;

enum V2Command : uint8_t { Local = 0, Proxy = 1 };
enum V2Family : uint8_t { Unspec = 0, Inet = 1, Inet6 = 2, Unix = 3 };
enum V2Transport : uint8_t { Stream = 1, Datagram = 2 };

size_t DeclaredLength(const unsigned char* bytes) {
    return static_cast<size_t>(bytes[14]) << 8 | bytes[15];
}

size_t AddressBlockBytes(unsigned family) {
    switch (family) {
    case Inet:
        return 4 + 4 + 2 + 2;
    case Inet6:
        return 16 + 16 + 2 + 2;
    case Unix:
        return 108 + 108;
    default:
        return 0;
    }
}

// The first fault of the fixed part among the bytes so far, in the order
// they arrive; nullptr when there is none yet.
const char* V2Fault(const unsigned char* bytes, size_t size) {
    if (std::memcmp(bytes, V2Signature.data(), std::min(size, V2Signature.size())) != 0) {
        return "wrong signature";
    }
    if (size <= 12) return nullptr;
    if (bytes[12] >> 4 != 2) return "unsupported version";
    unsigned command = bytes[12] & 0xf;
    if (command > Proxy) return "unknown command";
    // LOCAL is the proxy's own connection (a health check): whatever its
    // address block says is ignored.
    if (command == Local || size <= 13) return nullptr;
    unsigned family = bytes[13] >> 4;
    if (family > Unix || (bytes[13] & 0xf) > Datagram) return "unknown address family";
    if (size < V2FixedBytes) return nullptr;
    if (DeclaredLength(bytes) < AddressBlockBytes(family)) return "short address block";
    return nullptr;
}

unsigned short PortAt(const unsigned char* bytes) {
    return static_cast<unsigned short>(bytes[0] << 8 | bytes[1]);
}

ProxyHeader ParseV2(const unsigned char* bytes, size_t size) {
    if (const char* fault = V2Fault(bytes, size)) return Refused(fault);
    if (size < V2FixedBytes || size < V2FixedBytes + DeclaredLength(bytes)) return {};
    // TLVs after the addresses are skipped: nothing here asks for them.
    ProxyHeader header = Whole(V2FixedBytes + DeclaredLength(bytes));
    const unsigned char* block = bytes + V2FixedBytes;
    bool proxied = (bytes[12] & 0xf) == Proxy;
    // An inet source is the client's whatever the transport: kept, a denied
    // client would pass as its proxy.
    unsigned family = bytes[13] >> 4;
    if (proxied && family == Inet) {
        asio::ip::address_v4::bytes_type source{};
        asio::ip::address_v4::bytes_type destination{};
        std::memcpy(source.data(), block, 4);
        std::memcpy(destination.data(), block + 4, 4);
        header.source = {asio::ip::address_v4(source), PortAt(block + 8)};
        header.destination = {asio::ip::address_v4(destination), PortAt(block + 10)};
    } else if (proxied && family == Inet6) {
        asio::ip::address_v6::bytes_type source{};
        asio::ip::address_v6::bytes_type destination{};
        std::memcpy(source.data(), block, 16);
        std::memcpy(destination.data(), block + 16, 16);
        header.source = {asio::ip::address_v6(source), PortAt(block + 32)};
        header.destination = {asio::ip::address_v6(destination), PortAt(block + 34)};
    } else {
        // PROXY over UNSPEC or a Unix socket is accepted, not refused: the
        // proxy chose to relay the connection, and neither names an inet
        // client, so the socket's own addresses are the truthful ones.
        header.keepSocketAddress = true;
    }
    return header;
}

}  // namespace

ProxyHeader ParseProxyHeader(const char* data, size_t size) {
    if (size == 0) return {};
    if (data[0] == V2Signature[0]) {
        return ParseV2(reinterpret_cast<const unsigned char*>(data), size);
    }
    return ParseV1(std::string_view(data, size));
}

}  // namespace plvk
