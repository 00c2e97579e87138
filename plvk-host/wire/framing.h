// Where one request ends in a byte stream: the header through its first
// CR LF CR LF, then Content-Length bytes of content. The header is read once,
// here, as strictly as an HTTP/1.1 intermediary reads it, and what later steps
// need of it is recorded in the result.
#pragma once

#include <cstddef>
#include <string_view>

namespace plvk {

struct FrameLimits {
    size_t maxHeaderBytes;
    size_t maxContentBytes;
    // Whether the first line is read as "METHOD URI NAME/VERSION" into the
    // fields; a reply's status line is not.
    bool requestLine = true;
};

enum class FrameStatus {
    NeedMore,
    Complete,
    HeaderTooLong,
    BadContentLength,
    ContentTooLong,
    TransferEncoding,  // any Transfer-Encoding field
    FoldedLine,        // a field line that begins with white space
    SpaceBeforeColon,  // white space between a field name and its colon
    NoColon,           // a field line without a colon
    BadFieldName,      // a field name that is empty or not a token
    BadHeaderByte,     // a NUL, a bare CR or a bare LF in the header
    TlsHandshake,      // a request that begins as a TLS record: a TLS client
};

// What a complete message's header says, viewing the framed bytes: valid while
// they stay in place.
struct FrameFields {
    // Empty when the first line is not "METHOD URI NAME/VERSION".
    std::string_view uri;
    std::string_view protocolName;
    bool hasContentType = false;
    std::string_view contentType;
    bool connectionClose = false;  // "close" among the Connection options
};

struct FrameResult {
    FrameStatus status;
    size_t messageLength;  // header and content, when Complete
    size_t headerLength;   // known once the header has ended
    size_t contentLength;
    FrameFields fields;  // when Complete
};

// What the first size bytes of data hold: the whole first message, not yet
// all of it, or a message that can never be accepted. headerScanned is how far
// the caller's bytes are already known to hold no header end; FrameMessage
// moves it on, so that a header arriving byte by byte is searched once. Start
// it at 0 for every new message and keep the bytes it covers unchanged.
FrameResult FrameMessage(const char* data, size_t size, const FrameLimits& limits,
                         size_t& headerScanned);

// The same without a caller's scan position.
FrameResult FrameMessage(const char* data, size_t size, const FrameLimits& limits);

// A short text for the log line of a status that closes the conversation.
const char* FrameErrorText(FrameStatus status);

}  // namespace plvk
