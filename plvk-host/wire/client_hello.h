// How far the first bytes of a TLS connection go towards a whole ClientHello,
// so that the host builds a connection's TLS state only once the client has
// sent what that state is for: a client that sends a byte and waits costs a
// socket, not OpenSSL's buffers. Pure, allocation-free, and never reading
// past the bytes given.
#pragma once

#include <cstddef>
#include <string_view>

namespace plvk {

// The largest record a peer may send, its 5-byte header included.
inline constexpr size_t MaxTlsRecordBytes = 5 + 16384;

enum class HelloStatus {
    NeedMore,  // the start of a ClientHello, in one record or several
    Ready,     // the whole ClientHello, or bytes that cannot begin one: OpenSSL's turn
};

HelloStatus ClientHelloStatus(std::string_view received);

}  // namespace plvk
