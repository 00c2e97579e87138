// The fake host of the unit tests, with the checks of the fuzz targets on
// top: the trace lines of the watched conversation must be built from its
// head and a caller format the connector uses (and render to the expected
// line when one is set), its dumps carry the connector's headings and stay
// inside its message, log lines carry the connector's prefix, and the region
// calls pass the received message and end with the tca the region set.
// Everything aborts with the fault on stderr, so that libFuzzer keeps the
// input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "tests/fake_host/fake_host.h"

// A fresh fake host with the checks installed; the live blocks must already
// be 0.
void ResetCheckedHost();

// Frees what an input left in the fake host and the checks, so that
// libFuzzer counts as many frees as allocations in it and does not run it a
// second time to look for a leak.
void ReleaseCheckedHost();

// What ZqBxrSubmitRequest answers; a reply goes into a send buffer of exactly
// its size plus one byte.
void ScriptRegion(int32_t result, std::optional<std::string_view> reply,
                  std::optional<uint32_t> tca);
// The time text ZqFormatTimestamp writes; unterminated: it fills all of the
// buffer, a NUL in it and the rest written as 'T'.
void ScriptTimestamp(std::string text, bool unterminated);
// The 39 bytes at most that the connector reads as the time text.
std::string TimestampRead();
// The caller format a trace line must be built from (unset: any the connector
// writes), and the line it must render to (or a start of it, when the line
// format had to be cut).
void ExpectTraceLine(std::optional<std::string> callerFormat,
                     std::optional<std::string> expectedLine);

size_t SubmitCount();
size_t TraceLineCount();

// A TestConversation that the checks watch, without a send buffer at first.
class FuzzConversation {
public:
    FuzzConversation(int32_t id, std::string_view label1, std::string_view label2);
    ~FuzzConversation();
    FuzzConversation(const FuzzConversation&) = delete;
    FuzzConversation& operator=(const FuzzConversation&) = delete;

    ConversationContext* Ctx() const;
    void Receive(std::string_view message, uint32_t contentLength);
    // A reply placed as the host places one, in a buffer of its exact size.
    void PlaceReply(std::string_view reply);
    // Host bytes untouched, received message and reply unchanged.
    void CheckIntact() const;
    void Discard();

private:
    TestConversation conversation_;
    std::string received_;
};
