// Where one request ends in a byte stream: the header through its first
// CR LF CR LF, then Content-Length bytes of content.
#pragma once

#include <cstddef>

struct FrameLimits {
    size_t maxHeaderBytes;
    size_t maxContentBytes;
};

enum class FrameStatus {
    NeedMore,
    Complete,
    HeaderTooLong,
    BadContentLength,
    ContentTooLong,
};

struct FrameResult {
    FrameStatus status;
    size_t messageLength;  // header and content, when Complete
    size_t headerLength;   // known once the header has ended
    size_t contentLength;
};

// What the first size bytes of data hold: the whole first message, not yet
// all of it, or a message that can never be accepted.
FrameResult FrameMessage(const char* data, size_t size, const FrameLimits& limits);

// A short text for the log line of a status that closes the conversation.
const char* FrameErrorText(FrameStatus status);
