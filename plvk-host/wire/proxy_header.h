// The PROXY protocol header a proxy in front of the host writes first on each
// connection it relays, version 1 (a text line) or version 2 (binary), as
// HAProxy's send-proxy and send-proxy-v2 write it: the client's and the
// listener's addresses as the proxy saw them. Read from the bytes received so
// far, so that the caller asks again after each read; pure, allocation-free,
// and never reading past the bytes given.
#pragma once

#include <asio/ip/tcp.hpp>
#include <cstddef>

namespace plvk {

enum class ProxyStatus { NeedMore, Complete, Bad };

struct ProxyHeader {
    ProxyStatus status = ProxyStatus::NeedMore;
    size_t length = 0;  // the header's bytes, when Complete; what follows is the client's
    // LOCAL, UNSPEC or Unix addresses (v2), UNKNOWN (v1): the connection's
    // own addresses stand.
    bool keepSocketAddress = false;
    asio::ip::tcp::endpoint source;  // when Complete and not keepSocketAddress
    asio::ip::tcp::endpoint destination;
    const char* why = nullptr;  // when Bad: a short reason for the log line
};

// A version 1 line's limit, CR LF included: "PROXY UNKNOWN", two full IPv6
// addresses and two 5-digit ports.
constexpr size_t MaxProxyV1Bytes = 107;
// The largest header accepted: all that a version 2 length can declare. That
// is as much as the host already holds for a message header (65536 bytes by
// default), and a cap below it would refuse headers that a proxy configured
// with many TLVs may legitimately send; the caller's own read cap still
// applies.
constexpr size_t MaxProxyHeaderBytes = 16 + 65535;

// What the first size bytes of a connection say: NeedMore until the header is
// whole, Bad from the first byte that no header could hold.
ProxyHeader ParseProxyHeader(const char* data, size_t size);

}  // namespace plvk
