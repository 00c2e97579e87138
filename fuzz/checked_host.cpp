/*
 * Lays assertions over the fake host: hooks on its calls and trace output compare what the
 * connector does with one file-wide checks record, and abort at the first mismatch.
 * ResetCheckedHost comes first for an input, as it clears that record and installs the hooks. A
 * FuzzConversation then registers itself as the watched one, and the script and expect functions
 * set what the hooks compare against. A submit places the scripted reply in the watched
 * conversation, and CheckIntact later compares both buffers with the copies kept here.
 */
#include "fuzz/checked_host.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr std::string_view HostLogPrefix = "Palvik connector: ";
constexpr size_t LineFormatLimit = 255;
// The longest directive the connector writes ("%.1024s"): a line format cut
// to whole directives is at most this much shorter than the limit.
constexpr size_t LongestDirective = 7;
// One less than the 40 that CheckTimestamp demands as the size; reading stops here even when the
// text has no NUL.
constexpr size_t TimeTextRead = 39;

// Every format the connector hands to TraceMessage.
constexpr std::array<std::string_view, 10> ConnectorTraceFormats = {
    "received %s message of %lu bytes",
    "client closed conversation",
    "returning %s-%s message of %lu bytes",
    "server closing conversation",
    "marked conversation for closing (KD shutting down)",
    "closing BXR TCA",
    "%s: %.1024s ...",
    "%s: %.*s",
    "AsyncAction: request for action %d, mode %d, %lu bytes of data",
    "%s",
};

struct Checks {
    // Not owned. Discard clears it, and the destructor calls Discard, so no hook follows a pointer
    // to a destroyed conversation.
    FuzzConversation* watched = nullptr;
    std::string placedReply;
    // Unset places no reply at all, while an empty string places an empty one.
    std::optional<std::string> regionReply;
    std::optional<uint32_t> regionTca;
    uint32_t tcaSet = 0;
    size_t submits = 0;
    size_t traceLines = 0;
    std::string timeText;
    bool timeUnterminated = false;
    std::optional<std::string> callerFormat;
    std::optional<std::string> expectedLine;
};

Checks checks;

// Doubles each percent sign, because the text becomes part of a printf format: "50%" turns into
// "50%%".
void AppendLiteral(std::string& out, std::string_view text) {
    for (char c : text) {
        out += c;
        if (c == '%') out += '%';
    }
}

// A label may fill its whole field without a NUL, so the scan stops at the field's size.
std::string_view LabelOf(const char* field, size_t size) {
    return {field, strnlen(field, size)};
}

// The literal start of every trace line of the watched conversation, in a
// buffer kept across lines: a trace line costs no allocation to check.
const std::string& LineHead(const char* file) {
    // The returned reference points here, so the next call overwrites what an earlier caller still
    // holds.
    static std::string head;
    const ConversationContext& ctx = *checks.watched->Ctx();
    head.clear();
    if (file != nullptr) {
        std::string_view read = std::string_view(checks.timeText).substr(0, TimeTextRead);
        AppendLiteral(head, read.substr(0, read.find('\0')));
        // A short unterminated text is followed by the filler: 19 scripted characters are read
        // with 20 more 'T' behind them.
        if (checks.timeUnterminated && read.find('\0') == std::string_view::npos)
            head.append(TimeTextRead - read.size(), 'T');
    } else {
        head += HostLogPrefix;
    }
    char id[16];
    // Conversation 7 with labels "a" and "b" gives " [7:a:b] ".
    head.append(" [").append(id, std::to_chars(id, id + sizeof id, ctx.conversationId).ptr);
    head += ':';
    AppendLiteral(head, LabelOf(ctx.label1, sizeof ctx.label1));
    head += ':';
    AppendLiteral(head, LabelOf(ctx.label2, sizeof ctx.label2));
    head += "] ";
    return head;
}

// True when format is the whole of head and caller, or of them cut to the
// limit at a directive's start.
bool IsLineFrom(std::string_view format, std::string_view head, std::string_view caller) {
    size_t fullSize = head.size() + caller.size();
    if (format.size() > fullSize) return false;
    std::string_view formatHead = format.substr(0, std::min(format.size(), head.size()));
    if (formatHead != head.substr(0, formatHead.size())) return false;
    // A format cut within the head has no caller part left to compare.
    if (format.size() > head.size() &&
        format.substr(head.size()) != caller.substr(0, format.size() - head.size()))
        return false;
    // At 255 characters or fewer nothing may be missing. Beyond that, at least 248 must remain
    // (255 less 7), since a directive that does not fit is dropped whole.
    if (fullSize <= LineFormatLimit) return format.size() == fullSize;
    return format.size() + LongestDirective >= LineFormatLimit;
}

// Whether the line format may have been cut, or nullopt when it is not built
// from the conversation's head and a caller format the connector uses.
std::optional<bool> LineCut(const char* file, std::string_view format) {
    const std::string& head = LineHead(file);
    // A set caller format is the only one accepted; otherwise the first listed format that matches
    // decides.
    if (checks.callerFormat) {
        if (!IsLineFrom(format, head, *checks.callerFormat)) return std::nullopt;
        return head.size() + checks.callerFormat->size() > LineFormatLimit;
    }
    for (std::string_view caller : ConnectorTraceFormats) {
        if (IsLineFrom(format, head, caller)) return head.size() + caller.size() > LineFormatLimit;
    }
    return std::nullopt;
}

void CheckedTraceLine(const char* file, const char* format, va_list args) {
    std::string_view lineFormat(format);
    Check(lineFormat.size() <= LineFormatLimit, "line format longer than 255 characters",
          lineFormat);
    // Must precede LineCut, which reads the watched conversation's context.
    Check(checks.watched != nullptr, "trace line of a conversation the host does not know");
    std::optional<bool> cut = LineCut(file, lineFormat);
    Check(cut.has_value(), "line format not built from the head and a caller format", lineFormat);
    char text[8192];
    // Rendered even when no line is expected, so that the arguments are always read as the format
    // directs.
    std::vsnprintf(text, sizeof text, format, args);
    ++checks.traceLines;
    if (checks.expectedLine) {
        // A cut format renders only the start of the line: "ABCD" passes for an expected "ABCDEF".
        // An uncut one must match completely.
        bool matches = *cut ? checks.expectedLine->starts_with(text) : *checks.expectedLine == text;
        Check(matches, "trace line rendered otherwise than expected", text);
    }
}

// "R [ID] %04x " or "S [ID] %04x " in decimal, "HEX>%04x " or "HEX<%04x ".
bool IsExpectedHeading(std::string_view heading) {
    // For conversation 255 this accepts "R [255] %04x " and "ff>%04x ", among others.
    int32_t conversationId = checks.watched->Ctx()->conversationId;
    char text[16];
    std::string_view id(text, std::to_chars(text, text + sizeof text, conversationId).ptr);
    if ((heading.starts_with("R [") || heading.starts_with("S [")) &&
        heading.substr(3).starts_with(id) && heading.substr(3 + id.size()) == "] %04x ")
        return true;
    // Unsigned, so that -1 reads "ffffffff" and not "-1".
    auto value = static_cast<uint32_t>(conversationId);
    // Overwrites the buffer that id points into, so id must not be used from here on.
    std::string_view hex(text, std::to_chars(text, text + sizeof text, value, 16).ptr);
    // The min keeps substr from throwing when the heading is shorter than the hex digits.
    std::string_view rest = heading.substr(std::min(heading.size(), hex.size()));
    return heading.starts_with(hex) && (rest == ">%04x " || rest == "<%04x ");
}

// The end may touch the buffer's end: in 10 bytes, a range from offset 8 passes with length 2 and
// fails with 3. A null start holds nothing.
bool IsWithin(const void* data, uint32_t length, const char* start, uint32_t size) {
    const auto* bytes = static_cast<const char*>(data);
    return start != nullptr && bytes >= start && bytes + length <= start + size;
}

void CheckedHexDump(const char*, const char* heading, const void* data, uint32_t length) {
    Check(heading != nullptr && checks.watched != nullptr,
          "hex dump without heading or conversation");
    Check(IsExpectedHeading(heading), "unexpected hex-dump heading", heading);
    const ConversationContext& ctx = *checks.watched->Ctx();
    // An empty dump reads no byte, so its pointer does not matter. Otherwise the range must lie
    // wholly in one of the two buffers, which the read loop below relies on.
    bool inside = length == 0 || IsWithin(data, length, ctx.receiveBuffer, ctx.receivedLength) ||
                  IsWithin(data, length, ctx.sendBuffer, ctx.sendLength);
    Check(inside, "hex dump reaches outside the message");
    // Every byte read, and the heading used as the format it is.
    unsigned sum = 0;
    for (uint32_t i = 0; i < length; ++i) sum += static_cast<const unsigned char*>(data)[i];
    char line[64];
    // IsExpectedHeading has already limited the heading to a single %04x, which takes this one
    // argument.
    std::snprintf(line, sizeof line, heading, sum & 0xFFFFu);
}

// Runs on a submit; one for a context other than the watched one gets no reply from here.
void PlaceRegionReply(ConversationContext* ctx) {
    if (checks.regionReply && checks.watched != nullptr && ctx == checks.watched->Ctx()) {
        checks.watched->PlaceReply(*checks.regionReply);
    }
}

void CheckLogLine(const HostCall& call) {
    Check(call.rendered.starts_with(HostLogPrefix) || call.rendered.starts_with("PLVK connector: "),
          "log line without the connector's prefix", call.rendered);
}

void CheckTimestamp(const HostCall& call) {
    Check(call.numbers[1] == 40 && call.numbers[2] == 2,
          "ZqFormatTimestamp called with another size or style");
}

void CheckErrorDescription(const HostCall& call) {
    Check(call.pointers[0] != nullptr && call.numbers[1] == 80,
          "ZqSimpleErrorDescription without its 80-byte buffer");
}

void CheckSubmit(const HostCall& call) {
    const ConversationContext* ctx = call.ctx;
    // The pointer itself must match, so a copy with equal bytes fails too.
    Check(ctx != nullptr && call.pointers[3] == ctx->receiveBuffer &&
              call.numbers[2] == ctx->receivedLength,
          "submitted data is not the received message");
    ++checks.submits;
    // CheckEnd demands this value later. A submit without a scripted tca keeps the earlier one, or
    // 0 if there was none.
    if (checks.regionTca) checks.tcaSet = *checks.regionTca;
}

void CheckEnd(const HostCall& call) {
    Check(call.numbers[0] == checks.tcaSet,
          "ZqBxrEndConversation with another tca than the region set");
}

}  // namespace

void ResetCheckedHost() {
    Check(LiveBlocks() == 0, "blocks live across inputs");
    ResetFakeHost();
    checks = Checks{};
    // Faults the fake host finds itself end the run the same way as a failed check.
    SetFaultHandler([](const std::string& fault) { Fail(fault.c_str()); });
    // Checked as they are made: a record copied and read back after every
    // event would halve the rate of every target.
    SetChecking();
    OnCall("ZqFormatAndLogMsg", CheckLogLine);
    OnCall("ZqFormatTimestamp", CheckTimestamp);
    OnCall("ZqSimpleErrorDescription", CheckErrorDescription);
    OnCall("ZqBxrSubmitRequest", CheckSubmit);
    OnCall("ZqBxrEndConversation", CheckEnd);
    OnTraceOutput({CheckedTraceLine, CheckedHexDump});
    OnSubmitRequest(PlaceRegionReply);
    // A default for targets that script no time. It has to follow the fresh Checks, which would
    // wipe the stored text.
    ScriptTimestamp("2024-01-02 03:04:05", false);
}

void ReleaseCheckedHost() {
    // The counters go back to 0 as well, so read SubmitCount and TraceLineCount before this.
    ResetFakeHost();
    checks = Checks{};
}

void ScriptRegion(int32_t result, std::optional<std::string_view> reply,
                  std::optional<uint32_t> tca) {
    if (!reply) {
        checks.regionReply.reset();
    } else if (checks.regionReply) {
        // Assigning into the existing string lets its storage be reused from one script to the
        // next.
        checks.regionReply->assign(*reply);
    } else {
        checks.regionReply.emplace(*reply);
    }
    checks.regionTca = tca;
    // The reply is not handed over here: PlaceRegionReply puts it in through PlaceReply, which
    // records the bytes for CheckIntact.
    SetRegionReply({result, std::nullopt, tca});
}

void ScriptTimestamp(std::string text, bool unterminated) {
    checks.timeUnterminated = unterminated;
    if (unterminated) {
        // Replaced before both uses, so the text kept for the checks is the same as the one the
        // fake host gets.
        std::replace(text.begin(), text.end(), '\0', 'T');
        SetTimestampUnterminated('T', text);
    } else {
        SetTimestampText(text);
    }
    checks.timeText = std::move(text);
}

// Follows the same rule as LineHead but without doubling percent signs: an unterminated "abc"
// gives "abc" and 36 'T', a terminated text ends at its first NUL.
std::string TimestampRead() {
    std::string read = checks.timeText.substr(0, TimeTextRead);
    if (checks.timeUnterminated) read.resize(TimeTextRead, 'T');
    return read.substr(0, read.find('\0'));
}

// Applies to each later trace line until the next call or reset; passing nullopt lifts that
// expectation.
void ExpectTraceLine(std::optional<std::string> callerFormat,
                     std::optional<std::string> expectedLine) {
    checks.callerFormat = std::move(callerFormat);
    checks.expectedLine = std::move(expectedLine);
}

size_t SubmitCount() {
    return checks.submits;
}

size_t TraceLineCount() {
    return checks.traceLines;
}

FuzzConversation::FuzzConversation(int32_t id, std::string_view label1, std::string_view label2)
    : conversation_(id, label1, label2, 0) {
    conversation_.ClearSendBuffer();
    conversation_.Ctx()->state = ZqStateNewConversation;
    // The newest conversation takes over the watch, and the recorded reply is emptied to match its
    // missing send buffer.
    checks.watched = this;
    checks.placedReply.clear();
}

FuzzConversation::~FuzzConversation() {
    Discard();
}

ConversationContext* FuzzConversation::Ctx() const {
    return conversation_.Ctx();
}

void FuzzConversation::Receive(std::string_view message, uint32_t contentLength) {
    // An own copy, so that CheckIntact can tell when the connector alters the receive buffer.
    received_ = message;
    conversation_.Receive(message, contentLength);
}

void FuzzConversation::PlaceReply(std::string_view reply) {
    conversation_.ReplaceSendBuffer(static_cast<uint32_t>(reply.size()));
    conversation_.SetReply(reply);
    checks.placedReply = reply;
}

void FuzzConversation::CheckIntact() const {
    const ConversationContext& ctx = *Ctx();
    // There is one record for all conversations, so this check is meaningful only for the one
    // whose reply was recorded last.
    const std::string& reply = checks.placedReply;
    Check(conversation_.ReservedBytesIntact(),
          "the connector wrote into the host's bytes of the context");
    // Lengths are compared first, and memcmp is skipped for empty data, which may have no buffer
    // behind it.
    Check(ctx.receivedLength == received_.size() &&
              (received_.empty() ||
               std::memcmp(ctx.receiveBuffer, received_.data(), received_.size()) == 0),
          "the received message changed");
    Check(ctx.sendLength == reply.size() &&
              (reply.empty() || std::memcmp(ctx.sendBuffer, reply.data(), reply.size()) == 0),
          "the reply changed");
}

void FuzzConversation::Discard() {
    conversation_.Discard();
    // The test lets an older conversation go away without ending the watch on a newer one.
    if (checks.watched == this) checks.watched = nullptr;
}
