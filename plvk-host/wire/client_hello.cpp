#include "plvk-host/wire/client_hello.h"

#include <algorithm>

namespace {

constexpr unsigned char HandshakeRecord = 0x16;
constexpr unsigned char ClientHello = 1;
constexpr size_t RecordHeaderBytes = 5;
constexpr size_t MessageHeaderBytes = 4;

// A record header, as much of it as has come, that a ClientHello's record
// may have: content type handshake, major version 3 (every TLS and SSL 3).
bool HandshakeRecordStart(const unsigned char* header, size_t size) {
    return header[0] == HandshakeRecord && (size < 2 || header[1] == 3);
}

}  // namespace

// The hello may be cut into records anywhere, its own 4-byte header too.
HelloStatus ClientHelloStatus(const unsigned char* data, size_t size) {
    unsigned char message[MessageHeaderBytes] = {};
    size_t messageHeader = 0;  // of its bytes, those seen
    size_t body = 0;           // bytes of the hello after its header
    size_t at = 0;
    while (at < size) {
        size_t left = size - at;
        if (!HandshakeRecordStart(data + at, left)) return HelloStatus::Ready;
        if (left < RecordHeaderBytes) return HelloStatus::NeedMore;
        size_t length = (size_t{data[at + 3]} << 8) | data[at + 4];
        if (length == 0 || length > MaxTlsRecordBytes - RecordHeaderBytes)
            return HelloStatus::Ready;
        size_t have = std::min(length, left - RecordHeaderBytes);
        const unsigned char* fragment = data + at + RecordHeaderBytes;
        size_t taken = 0;
        while (taken < have && messageHeader < MessageHeaderBytes)
            message[messageHeader++] = fragment[taken++];
        body += have - taken;
        if (messageHeader == MessageHeaderBytes) {
            if (message[0] != ClientHello) return HelloStatus::Ready;
            size_t needed = (size_t{message[1]} << 16) | (size_t{message[2]} << 8) | message[3];
            if (body >= needed) return HelloStatus::Ready;
        }
        if (have < length) return HelloStatus::NeedMore;
        at += RecordHeaderBytes + length;
    }
    return HelloStatus::NeedMore;
}
