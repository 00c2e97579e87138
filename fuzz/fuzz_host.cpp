/*
 * Plays the host for the connector under fuzzing: the Zq functions return what the FuzzHost behind
 * Host() prescribes, record what they were given and check it. An input begins with ResetHost,
 * sets up that object and builds a FuzzConversation, which becomes the watched one. Trace lines
 * and hex dumps are then checked against the watched context, its labels and its buffers. Blocks
 * handed out through ZqMalloc and ZqGetContextStoreItemCopy are tracked until ZqFree, and the next
 * ResetHost demands that none is left. All this state is global and without locks, so one input
 * runs at a time on one thread.
 */
#include "fuzz/fuzz_host.h"

#include <array>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

namespace {

// Trace lines written without a file start with this text, and it is one of the two prefixes
// accepted on log lines.
constexpr std::string_view HostLogPrefix = "Palvik connector: ";
constexpr size_t LineFormatLimit = 255;
// The longest directive the connector writes ("%.1024s"): a line format cut
// to whole directives is at most this much shorter than the limit.
constexpr size_t LongestDirective = 7;
// Fills a new context, so that HostBytesIntact can tell whether a reserved byte was overwritten.
constexpr unsigned char HostPattern = 0xA5;

// Every format the connector hands to TraceMessage.
const std::array<std::string_view, 10> ConnectorTraceFormats = {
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

FuzzHost host;
// Holds only blocks from CountedBlock. The receive and send buffers come from plain malloc and are
// not counted here.
std::unordered_set<void*> liveBlocks;
// A copy of the reply last placed, shared by the whole process. Each new FuzzConversation clears
// it, so conversations are to be tested one after another.
std::string placedReply;
// Not owned. Discard resets it when its context goes away, so that no later check reads a dead
// context.
const ConversationContext* watched = nullptr;
// What ZqFormatTimestamp wrote last, as the 40 bytes it was given.
std::array<char, 40> lastTimestamp{};

void* CountedBlock(size_t size) {
    // Counts down to a single failure: 1 fails the next allocation, 3 the third from now, and 0
    // none. Having reached 0 it stays there, so the allocations after the failed one succeed.
    if (host.failAllocation != 0 && --host.failAllocation == 0) {
        return nullptr;
    }
    // malloc(0) may return null, which the check below would take for exhausted memory, so a
    // request for nothing gets one byte.
    void* block = std::malloc(size == 0 ? 1 : size);
    Check(block != nullptr, "host out of memory");
    liveBlocks.insert(block);
    return block;
}

std::string LabelOf(const char* field, size_t size) {
    // A label that fills its field has no terminator, so the field size bounds the search.
    return std::string(field, strnlen(field, size));
}

// The literal start of every trace line of the watched conversation.
std::string LineHead(const char* file) {
    std::string head(HostLogPrefix);
    if (file != nullptr) {
        // At most 39 of the 40 bytes are taken, since an unterminated timestamp fills all of them
        // and leaves no NUL to stop at.
        head.assign(lastTimestamp.data(), strnlen(lastTimestamp.data(), lastTimestamp.size() - 1));
    }
    // The head becomes part of a format string, so percent signs in it are doubled. Conversation 7
    // with labels "a%" and "b" gives " [7:a%%:b] ".
    return LiteralOf(head) + " [" + std::to_string(watched->conversationId) + ":" +
           LiteralOf(LabelOf(watched->label1, sizeof watched->label1)) + ":" +
           LiteralOf(LabelOf(watched->label2, sizeof watched->label2)) + "] ";
}

// True when format is the whole of full, or full cut to the limit at a
// directive's start.
bool IsLineFrom(std::string_view format, std::string_view full) {
    if (!full.starts_with(format)) return false;
    // A full format that fits within the limit must appear whole; a shorter prefix of it is
    // refused.
    if (full.size() <= LineFormatLimit) return format.size() == full.size();
    // With a limit of 255 and a directive of 7, a cut format must have at least 248 characters. A
    // cut inside a directive, such as a trailing "%.10", is refused by FormatSignature in
    // ZqFormatAndWriteV before this runs.
    return format.size() + LongestDirective >= LineFormatLimit;
}

// Whether the line format may have been cut, or nullopt when it is not built
// from the conversation's head and a caller format the connector uses.
std::optional<bool> CheckedLineCut(const char* file, std::string_view format) {
    std::string head = LineHead(file);
    // A caller format set by the fuzz target is the only one tried. Without one, the first match
    // in the connector's list decides.
    if (host.callerFormat) {
        std::string full = head + *host.callerFormat;
        if (!IsLineFrom(format, full)) return std::nullopt;
        return full.size() > LineFormatLimit;
    }
    for (std::string_view caller : ConnectorTraceFormats) {
        std::string full = head + std::string(caller);
        if (IsLineFrom(format, full)) return full.size() > LineFormatLimit;
    }
    return std::nullopt;
}

std::string HexOf(int32_t value) {
    char text[16];
    // The cast matches %x, which takes an unsigned int; an id of -1 becomes "ffffffff".
    std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(value));
    return text;
}

// A heading is itself a format whose single %04x ZqHexDump fills in. For conversation 26 it must
// be "R [26] %04x ", "S [26] %04x ", "1a>%04x " or "1a<%04x ", to the character.
bool IsExpectedHeading(std::string_view heading) {
    std::string id = std::to_string(watched->conversationId);
    std::string hex = HexOf(watched->conversationId);
    return heading == "R [" + id + "] %04x " || heading == "S [" + id + "] %04x " ||
           heading == hex + ">%04x " || heading == hex + "<%04x ";
}

bool IsWithin(const void* data, uint32_t length, const char* start, uint32_t size) {
    auto* bytes = static_cast<const char*>(data);
    // A null start means there is no such buffer. The data may end exactly at the buffer's end.
    return start != nullptr && bytes >= start && bytes + length <= start + size;
}

// A reserved area added to the context has to be listed here too, or writes to it go unnoticed.
bool HostBytesIntact(const ConversationContext& ctx) {
    auto intact = [](const unsigned char* bytes, size_t size) {
        for (size_t i = 0; i < size; ++i) {
            if (bytes[i] != HostPattern) return false;
        }
        return true;
    };
    return intact(ctx.reservedA, sizeof ctx.reservedA) &&
           intact(ctx.reservedB, sizeof ctx.reservedB) &&
           intact(ctx.reservedC, sizeof ctx.reservedC) &&
           intact(ctx.reservedD, sizeof ctx.reservedD) &&
           intact(ctx.reservedE, sizeof ctx.reservedE) &&
           intact(ctx.reservedF, sizeof ctx.reservedF);
}

int LowerOf(const char* text, size_t i) {
    // tolower is undefined for negative values other than EOF, so a plain char above 0x7F needs
    // the cast first.
    return std::tolower(static_cast<unsigned char>(text[i]));
}

}  // namespace

FuzzHost& Host() {
    // The reference stays valid across ResetHost, which assigns into the same object; pointers
    // into its strings may not.
    return host;
}

void ResetHost() {
    // The previous input's FuzzConversation must have been discarded by now, as Discard is what
    // frees its connectorData.
    Check(liveBlocks.empty(), "blocks live across inputs");
    host = FuzzHost{};
    watched = nullptr;
    // A leftover timestamp would make the expected line head depend on the input run before, and a
    // failure could not be replayed alone.
    lastTimestamp.fill('\0');
}

size_t LiveBlocks() {
    return liveBlocks.size();
}

void Fail(const char* what, std::string_view detail) {
    std::fprintf(stderr, "fuzz host: %s", what);
    if (!detail.empty())
        std::fprintf(stderr, ": \"%.*s\"", static_cast<int>(detail.size()), detail.data());
    // The detail above is printed by length because a view need not end in NUL. The abort then
    // makes libFuzzer report the current input as a crash.
    std::fprintf(stderr, "\n");
    std::abort();
}

// Lists the arguments a format takes, in order: "%s: %.*s" gives "s", "*", "s", "%lu" gives "lu",
// and "%%" gives nothing. An unfinished directive or an unlisted conversion, %n among them, gives
// nullopt.
std::optional<std::vector<std::string>> FormatSignature(std::string_view format) {
    std::vector<std::string> signature;
    size_t i = 0;
    // Serves both width and precision. A star takes an int argument of its own and so enters the
    // signature; digits take none and are skipped.
    auto digitsOrStar = [&] {
        if (i < format.size() && format[i] == '*') {
            signature.push_back("*");
            ++i;
            return;
        }
        while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i]))) ++i;
    };
    while (i < format.size()) {
        // The increment happens for every character, so after a percent sign i already points at
        // what follows it.
        if (format[i++] != '%') continue;
        if (i < format.size() && format[i] == '%') {
            ++i;
            continue;
        }
        while (i < format.size() && std::strchr("-+ #0", format[i]) != nullptr) ++i;
        digitsOrStar();
        if (i < format.size() && format[i] == '.') {
            ++i;
            digitsOrStar();
        }
        std::string conversion;
        // The two-letter lengths come first: were "l" tried before "ll", "%llu" would leave an "l"
        // where the conversion is expected and be refused.
        for (std::string_view length : {"hh", "ll", "h", "l", "j", "z", "t", "L"}) {
            if (format.substr(i).starts_with(length)) {
                conversion = length;
                i += length.size();
                break;
            }
        }
        // The end test catches a format that stops inside a directive, such as "%" or "%.10".
        if (i >= format.size() || std::strchr("diouxXcsp", format[i]) == nullptr)
            return std::nullopt;
        signature.push_back(conversion + format[i++]);
    }
    return signature;
}

std::string LiteralOf(std::string_view text) {
    std::string literal;
    for (char c : text) {
        literal += c;
        // "50%" becomes "50%%", which a printf function renders as "50%" again.
        if (c == '%') literal += '%';
    }
    return literal;
}

FuzzConversation::FuzzConversation(int32_t id, std::string_view label1, std::string_view label2) {
    // The pattern must go in before the fields are set, as it covers the whole context. What is
    // not assigned below keeps it.
    std::memset(&ctx, HostPattern, sizeof ctx);
    ctx.conversationId = id;
    ctx.state = ZqStateNewConversation;
    std::memset(ctx.label1, 0, sizeof ctx.label1);
    std::memset(ctx.label2, 0, sizeof ctx.label2);
    // A label longer than its field is cut, and one of the field's size or more leaves no NUL.
    std::memcpy(ctx.label1, label1.data(), std::min(label1.size(), sizeof ctx.label1));
    std::memcpy(ctx.label2, label2.data(), std::min(label2.size(), sizeof ctx.label2));
    ctx.receivedLength = 0;
    ctx.contentLength = 0;
    ctx.receiveBuffer = nullptr;
    ctx.sendBuffer = nullptr;
    ctx.sendLength = 0;
    ctx.setupWord1 = 0;
    ctx.setupWord2 = 0;
    ctx.connectorData = nullptr;
    // Has to agree with the null send buffer and zero length above, or CheckIntact would look for
    // the previous conversation's reply.
    placedReply.clear();
    WatchConversation(&ctx);
}

FuzzConversation::~FuzzConversation() {
    // Discard may already have been called; it nulls what it frees, so this second run frees
    // nothing.
    Discard();
}

void FuzzConversation::Receive(std::string_view message, uint32_t contentLength) {
    // The old buffer goes first, so message must not view it.
    std::free(ctx.receiveBuffer);
    received = message;
    // The block is exactly as long as the message and gets no terminator, so a read past the
    // message is a read past the block.
    ctx.receiveBuffer = static_cast<char*>(std::malloc(message.size()));
    if (!message.empty()) std::memcpy(ctx.receiveBuffer, message.data(), message.size());
    ctx.receivedLength = static_cast<uint32_t>(message.size());
    ctx.contentLength = contentLength;
}

void FuzzConversation::CheckIntact() const {
    Check(HostBytesIntact(ctx), "the connector wrote into the host's bytes of the context");
    // The lengths are compared first, so memcmp stays within both copies. An empty message skips
    // it, as the buffer may then be null.
    Check(ctx.receivedLength == received.size() &&
              (received.empty() ||
               std::memcmp(ctx.receiveBuffer, received.data(), received.size()) == 0),
          "the received message changed");
    Check(ctx.sendLength == placedReply.size() &&
              (placedReply.empty() ||
               std::memcmp(ctx.sendBuffer, placedReply.data(), placedReply.size()) == 0),
          "the reply changed");
}

void FuzzConversation::Discard() {
    // The connector's data must be null or a live block from ZqMalloc, since ZqFree refuses
    // others. The two buffers go to plain free because they were never counted.
    ZqFree(ctx.connectorData);
    ctx.connectorData = nullptr;
    std::free(ctx.receiveBuffer);
    std::free(ctx.sendBuffer);
    ctx.receiveBuffer = nullptr;
    ctx.sendBuffer = nullptr;
    // Another conversation may be watched by now and must stay so.
    if (watched == &ctx) watched = nullptr;
}

void PlaceReply(ConversationContext* ctx, std::string_view reply) {
    // The old buffer is freed before the copy, so reply must not view it.
    std::free(ctx->sendBuffer);
    ctx->sendBuffer = static_cast<char*>(std::malloc(reply.size() + 1));
    if (!reply.empty()) std::memcpy(ctx->sendBuffer, reply.data(), reply.size());
    // A byte that is not NUL follows the reply, so code that takes the reply for a C string runs
    // on instead of stopping by luck. "OK" is stored as "OKZ" with a sendLength of 2.
    ctx->sendBuffer[reply.size()] = 'Z';
    ctx->sendLength = static_cast<uint32_t>(reply.size());
    placedReply = reply;
}

const std::string& PlacedReply() {
    return placedReply;
}

void WatchConversation(const ConversationContext* ctx) {
    watched = ctx;
}

void* ZqMalloc(size_t size) {
    return CountedBlock(size);
}

int32_t ZqFree(void* block) {
    if (block == nullptr) return 0;
    // erase returns 1 only for a block that was handed out and not yet freed, so a second free or
    // a foreign pointer stops here, before std::free.
    Check(liveBlocks.erase(block) == 1,
          "ZqFree of a block the host did not hand out (double free?)");
    std::free(block);
    return 0;
}

int32_t ZqFormatTimestamp(time_t, char* buffer, uint32_t size, int32_t style) {
    Check(style == 2 && size == 40, "ZqFormatTimestamp called with another size or style");
    const std::string& text = host.timeText;
    if (host.timeUnterminated) {
        // Fills all 40 bytes without a NUL. Places past the text, and NULs within it, become 'T',
        // so the missing terminator really is missing.
        for (uint32_t i = 0; i < size; ++i)
            buffer[i] = i < text.size() && text[i] != '\0' ? text[i] : 'T';
    } else {
        // At most 39 characters are copied, which leaves room for the NUL.
        size_t n = std::min<size_t>(text.size(), size - 1);
        std::memcpy(buffer, text.data(), n);
        buffer[n] = '\0';
    }
    // LineHead builds the expected start of a trace line from this copy, so it must hold exactly
    // the bytes the caller received.
    std::memcpy(lastTimestamp.data(), buffer, lastTimestamp.size());
    return 0;
}

int32_t ZqFormatAndLogMsg(const char* format, ...) {
    // Checked before vsnprintf, which would fetch arguments by whatever the format says.
    Check(format != nullptr && FormatSignature(format).has_value(), "malformed log format",
          format == nullptr ? "" : format);
    char text[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::string_view line(text);
    Check(line.starts_with(HostLogPrefix) || line.starts_with("PLVK connector: "),
          "log line without the connector's prefix", line);
    host.lastLog = line;
    ++host.logLines;
    return 0;
}

const char* ZqSimpleErrorDescription(int32_t code, char* buffer, uint32_t size) {
    Check(buffer != nullptr && size == 80, "ZqSimpleErrorDescription without its 80-byte buffer");
    // The buffer is left untouched here, so a caller has to use the returned pointer and not
    // assume the text is in its buffer.
    if (!host.descriptionInBuffer) return "host error";
    std::snprintf(buffer, size, "host error %d", code);
    return buffer;
}

int32_t ZqFormatAndWriteV(const char* file, int32_t reserved, const char* format, va_list args) {
    Check(reserved == 0 && format != nullptr,
          "ZqFormatAndWriteV without format or with reserved set");
    std::string_view lineFormat(format);
    Check(lineFormat.size() <= LineFormatLimit, "line format longer than 255 characters",
          lineFormat);
    Check(FormatSignature(lineFormat).has_value(), "malformed line format", lineFormat);
    Check(watched != nullptr, "trace line of a conversation the host does not know");
    std::optional<bool> cut = CheckedLineCut(file, lineFormat);
    Check(cut.has_value(), "line format not built from the head and a caller format", lineFormat);
    char text[8192];
    std::vsnprintf(text, sizeof text, format, args);
    host.lastTrace = text;
    ++host.traceLines;
    if (host.expectedLine) {
        // A cut format renders only the beginning of the expected line, so a prefix is enough; an
        // uncut one must match in full.
        bool matches = *cut ? host.expectedLine->starts_with(host.lastTrace)
                            : *host.expectedLine == host.lastTrace;
        Check(matches, "trace line rendered otherwise than expected", host.lastTrace);
    }
    return 0;
}

int32_t ZqHexDump(const char*, const char* heading, const void* data, uint32_t length) {
    Check(heading != nullptr && watched != nullptr, "hex dump without heading or conversation");
    Check(IsExpectedHeading(heading), "unexpected hex-dump heading", heading);
    // With a length of 0 no byte is read, so any pointer is accepted. Otherwise the range must lie
    // wholly in one of the two buffers.
    bool inside = length == 0 ||
                  IsWithin(data, length, watched->receiveBuffer, watched->receivedLength) ||
                  IsWithin(data, length, watched->sendBuffer, watched->sendLength);
    Check(inside, "hex dump reaches outside the message");
    unsigned sum = 0;
    // Every byte is read, and the low 16 bits of the sum fill the heading's four hex digits: bytes
    // 0x01 and 0xFF add up to 0x100 and print as "0100".
    for (uint32_t i = 0; i < length; ++i) sum += static_cast<const unsigned char*>(data)[i];
    char line[64];
    // The heading can serve as a format only because IsExpectedHeading has limited it to forms
    // with one %04x.
    std::snprintf(line, sizeof line, heading, sum & 0xFFFFu);
    host.lastHeading = heading;
    ++host.hexDumps;
    return 0;
}

int32_t ZqHttpGetProtocol(ConversationContext*, const char** name, uint32_t*, uint32_t*,
                          uint32_t*) {
    // On failure the caller's name is left unwritten. On success without a protocol it is set to
    // null.
    if (host.protocolResult != 0) return host.protocolResult;
    *name = host.protocol ? host.protocol->c_str() : nullptr;
    return 0;
}

int32_t ZqHttpGetObjectURI(ConversationContext*, const char** uri) {
    // Without a URI the call still returns 0 and leaves the caller's pointer as it was, unlike the
    // protocol call, which writes null.
    if (host.uri) *uri = host.uri->c_str();
    return 0;
}

int32_t ZqHttpGetContentOffset(ConversationContext*, uint32_t* offset) {
    // An unset offset is likewise reported as success with the caller's value untouched.
    if (host.contentOffset) *offset = *host.contentOffset;
    return 0;
}

int32_t ZqStrCmpCI(const char* a, const char* b) {
    for (size_t i = 0;; ++i) {
        if (LowerOf(a, i) != LowerOf(b, i)) return LowerOf(a, i) - LowerOf(b, i);
        // Reached only when both characters are equal, so a NUL here ends both strings. A shorter
        // string already differs one line earlier.
        if (a[i] == '\0') return 0;
    }
}

int32_t ZqStrCmpCIN(const char* a, const char* b, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        // Compares at most count characters: "HTTP/1.1" and "http" are equal for a count of 4, and
        // a count of 0 makes any two strings equal.
        if (LowerOf(a, i) != LowerOf(b, i)) return LowerOf(a, i) - LowerOf(b, i);
        if (a[i] == '\0') return 0;
    }
    return 0;
}

int32_t ZqSnprintf(char* buffer, uint32_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, size, format, args);
    va_end(args);
    // The result is 0 and not the length, so a caller cannot learn from it that the text was cut
    // to size - 1 characters.
    return 0;
}

int32_t ZqAuthorizeNewConversation(ConversationContext*) {
    return host.authorizeResult;
}
int32_t ZqSetReceiveTimeout(ConversationContext*, int32_t) {
    return 0;
}

int32_t ZqEnlargeSendBuf(ConversationContext* ctx, uint32_t size) {
    if (host.enlargeResult != 0) return host.enlargeResult;
    // PlaceReply frees the send buffer, so the content is taken from the kept copy.
    std::string reply = placedReply;
    // Never shrinks: a reply of 4 bytes enlarged to 10 gains 6 NULs, while a request for 2 keeps
    // all 4. sendLength becomes the new size, and the buffer moves, so pointers into the old one
    // are dead.
    reply.resize(std::max<size_t>(reply.size(), size), '\0');
    PlaceReply(ctx, reply);
    return 0;
}

int32_t ZqSignalContext(ConversationContext*, int32_t) {
    return 0;
}
int32_t ZqThreadTidy() {
    return 0;
}

char* ZqGetContextStoreItemCopy(ConversationContext*, const char* section, const char* key) {
    // Items are keyed as "section/key". A missing item and a failed allocation both come back as
    // null.
    auto item = host.items.find(std::string(section) + "/" + key);
    if (item == host.items.end()) return nullptr;
    // The copy is a counted block that the caller must give to ZqFree, or the next ResetHost
    // fails.
    auto* copy = static_cast<char*>(CountedBlock(item->second.size() + 1));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, item->second.c_str(), item->second.size() + 1);
    return copy;
}

int32_t ZqBxrConnect(const void*, const char*, int32_t, AsyncActionCallback, int32_t, int32_t,
                     int32_t) {
    return host.connectResult;
}

int32_t ZqBxrSubmitRequest(uint32_t* tca, const void*, const char*, int32_t,
                           ConversationContext* ctx, int32_t, const char* data, uint32_t length,
                           int32_t, int32_t, int32_t, int32_t) {
    Check(data == ctx->receiveBuffer && length == ctx->receivedLength,
          "submitted data is not the received message");
    ++host.submitCalls;
    // With no tca prescribed the caller's value stays, and the line below records whichever it is
    // for ZqBxrEndConversation to compare.
    if (host.tca) *tca = *host.tca;
    host.tcaSubmitted = *tca;
    // Only results 0 and 5 come with a reply; after any other the send buffer stays as it was.
    if ((host.submitResult == 0 || host.submitResult == 5) && host.reply)
        PlaceReply(ctx, *host.reply);
    return host.submitResult;
}

int32_t ZqBxrEndConversation(uint32_t tca, const void*, const char*, int32_t, ConversationContext*,
                             int32_t, int32_t) {
    // Compared with the value recorded at the latest submit, so a submit has to come first.
    Check(tca == host.tcaSubmitted, "ZqBxrEndConversation with another tca than the region set");
    ++host.endCalls;
    return host.endResult;
}
