// A small host for the fuzz targets: every Zq operation, scripted through
// one record, with counted blocks and checks that abort on what a real host
// would suffer from (a foreign or double free, a malformed trace format, a
// dump outside the message, a hex-dump heading that is not the expected one).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/zq_host.h"

struct FuzzHost {
    int32_t connectResult = 0;
    int32_t authorizeResult = 0;
    int32_t protocolResult = 0;
    std::optional<std::string> protocol = "WPX";
    std::optional<std::string> uri;
    std::optional<uint32_t> contentOffset;
    int32_t submitResult = 0;
    std::optional<std::string> reply;  // placed for results 0 and 5
    std::optional<uint32_t> tca;
    int32_t endResult = 0;
    int32_t enlargeResult = 0;
    // Written by ZqFormatTimestamp; unterminated fills all of the buffer.
    std::string timeText = "2024-01-02 03:04:05";
    bool timeUnterminated = false;
    bool descriptionInBuffer = true;
    // "Section/key" to value; a missing key is a missing item.
    std::map<std::string, std::string> items;
    // The nth allocation from now (1: the next) yields null; 0: none.
    uint32_t failAllocation = 0;
    // The caller format a trace line must be built from; unset: any format
    // the connector writes.
    std::optional<std::string> callerFormat;
    // When set, the rendered line must be this (or its start, when the line
    // format had to be cut).
    std::optional<std::string> expectedLine;

    // What happened.
    uint32_t tcaSubmitted = 0;
    size_t submitCalls = 0;
    size_t endCalls = 0;
    size_t logLines = 0;
    size_t traceLines = 0;
    size_t hexDumps = 0;
    std::string lastLog;
    std::string lastTrace;
    std::string lastHeading;
};

FuzzHost& Host();
// Forgets the script and the record; the live blocks must already be 0.
void ResetHost();
size_t LiveBlocks();

// Aborts with the text on stderr, so that libFuzzer keeps the input.
[[noreturn]] void Fail(const char* what, std::string_view detail = {});
inline void Check(bool holds, const char* what, std::string_view detail = {}) {
    if (!holds) Fail(what, detail);
}

// A context as the host builds one: received bytes in a buffer of exactly
// their size, the reply with one spare byte behind it, the host's own bytes
// filled with a pattern, labels copied into their fields (a text as long as
// its field is held without a NUL). The host's buffers are its own: malloc.
struct FuzzConversation {
    FuzzConversation(int32_t id, std::string_view label1, std::string_view label2);
    ~FuzzConversation();
    FuzzConversation(const FuzzConversation&) = delete;
    FuzzConversation& operator=(const FuzzConversation&) = delete;

    void Receive(std::string_view message, uint32_t contentLength);
    // Host-side bytes untouched, received message and reply unchanged.
    void CheckIntact() const;
    // What the host does when it discards the context.
    void Discard();

    ConversationContext ctx{};
    std::string received;
};

// Puts reply into ctx's send buffer: a new block of its size plus one byte.
void PlaceReply(ConversationContext* ctx, std::string_view reply);
// The reply bytes the host placed last (what the host will send).
const std::string& PlacedReply();

// The conversation whose trace lines are checked.
void WatchConversation(const ConversationContext* ctx);

// What the printf-style format takes: each directive's length modifier and
// conversion ("s", "lu", "*" for a star), or nullopt when some "%" starts no
// complete directive.
std::optional<std::vector<std::string>> FormatSignature(std::string_view format);

// "%" doubled: text that a format prints as itself.
std::string LiteralOf(std::string_view text);
