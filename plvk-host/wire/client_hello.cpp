#include "plvk-host/wire/client_hello.h"

#include <algorithm>

namespace plvk {

namespace {

constexpr unsigned char HandshakeRecord = 0x16;
constexpr unsigned char ClientHello = 1;
constexpr size_t RecordHeaderBytes = 5;
constexpr size_t MessageHeaderBytes = 4;

unsigned ByteAt(std::string_view bytes, size_t at) {
    return static_cast<unsigned char>(bytes[at]);
}

// A record header, as much of it as has come, that a ClientHello's record
// may have: content type handshake, major version 3 (every TLS and SSL 3).
bool HandshakeRecordStart(std::string_view header) {
    return ByteAt(header, 0) == HandshakeRecord && (header.size() < 2 || ByteAt(header, 1) == 3);
}

}  // namespace

// The hello may be cut into records anywhere, its own 4-byte header too.
HelloStatus ClientHelloStatus(std::string_view received) {
    unsigned message[MessageHeaderBytes] = {};
    size_t messageHeader = 0;  // of its bytes, those seen
    size_t body = 0;           // bytes of the hello after its header
    size_t at = 0;
    while (at < received.size()) {
        std::string_view record = received.substr(at);
        if (!HandshakeRecordStart(record)) return HelloStatus::Ready;
        if (record.size() < RecordHeaderBytes) return HelloStatus::NeedMore;
        size_t length = (ByteAt(record, 3) << 8) | ByteAt(record, 4);
        if (length == 0 || length > MaxTlsRecordBytes - RecordHeaderBytes)
            return HelloStatus::Ready;
        size_t have = std::min(length, record.size() - RecordHeaderBytes);
        size_t taken = 0;
        while (taken < have && messageHeader < MessageHeaderBytes)
            message[messageHeader++] = ByteAt(record, RecordHeaderBytes + taken++);
        body += have - taken;
        if (messageHeader == MessageHeaderBytes) {
            if (message[0] != ClientHello) return HelloStatus::Ready;
            size_t needed = (size_t{message[1]} << 16) | (message[2] << 8) | message[3];
            if (body >= needed) return HelloStatus::Ready;
        }
        if (have < length) return HelloStatus::NeedMore;
        at += RecordHeaderBytes + length;
    }
    return HelloStatus::NeedMore;
}

}  // namespace plvk
