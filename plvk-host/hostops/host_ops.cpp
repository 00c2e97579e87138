// Memory, time, strings, message queries, conversation services and the
// context store.
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "plvk-host/base/text.h"
#include "plvk-host/base/timestamp.h"
#include "plvk-host/config/config.h"
#include "plvk-host/hostops/code_descriptions.h"
#include "plvk-host/hostops/host_conversation.h"
#include "plvk-host/hostops/host_state.h"
#include "plvk-host/output/output.h"

namespace plvk {

namespace {

// Blocks handed out by ZqMalloc and not yet returned to ZqFree. Memory the host takes with new or
// in its containers is not counted here.
std::atomic<int64_t> liveBlocks{0};
std::atomic<int64_t> liveConversations{0};
std::atomic<uint64_t> threadTidies{0};

struct CodeText {
    int32_t code;
    const char* text;
};

// Searched from the top by KnownErrorDescription. The texts are literals, so a pointer to one
// stays valid for the whole process and must not be freed.
constexpr CodeText Descriptions[] = {
    {ZqOk, "success"},
    {ZqBadConnectorData, "missing or invalid connector data"},
    {ZqReplyThenClose, "the conversation ends after this reply"},
    {ZqNoContext, "no conversation context"},
    {ZqNoMemory, "out of memory"},
    {ZqNotConnected, "not connected to a region"},
    {ZqClosing, "conversation refused or closing"},
    {ZqBadArgument, "bad argument to a host operation"},
    {ZqNoRequestLine, "the message has no request line"},
    {ZqNoRegionConversation, "no such region conversation"},
    {ZqBadRegionRequest, "the region could not read the request"},
    {ZqOutputFailed, "log or trace output failed"},
    {ZqTruncated, "text cut to fit its buffer"},
    {ZqRegionUnavailable, "region unavailable"},
    {ZqRegionTimedOut, "region timed out"},
    {ZqBadRegionReply, "bad region reply"},
    {ZqRegionReplyTooLarge, "region reply too large"},
    {ZqRegionClosed, "region closed the connection"},
};

std::atomic<uint64_t> hostAllocations{0};

// 0 when PLVK_HOST_FAIL_ALLOCATION is unset or not a positive number.
uint64_t FailingAllocationNumber() {
    const char* text = std::getenv("PLVK_HOST_FAIL_ALLOCATION");
    // The first character must be 1 to 9, because strtoull by itself would also take leading
    // blanks and a sign. "12" gives 12; "012", "-3" and "12x" give 0.
    if (text == nullptr || *text < '1' || *text > '9') return 0;
    char* end = nullptr;
    unsigned long long number = std::strtoull(text, &end, 10);
    return *end == '\0' ? number : 0;
}

// ASCII letters only, as strcasecmp in the C locale, without its locale
// lookup on a path taken at every request; equal bytes cost one comparison.
int32_t CompareIgnoringCase(const char* a, const char* b, size_t count) {
    // Stops at count or at a NUL common to both. A NUL against another byte differs, so the
    // shorter text ends the loop too: "file" against "files" gives 0 - 115 = -115. Callers passing
    // SIZE_MAX therefore need both texts terminated.
    for (size_t i = 0; i < count; ++i) {
        auto x = static_cast<unsigned char>(a[i]);
        auto y = static_cast<unsigned char>(b[i]);
        if (x == y) {
            if (x == '\0') return 0;
            continue;
        }
        // Bytes that differ only in case give 0 here and the loop goes on.
        int difference = LowerOf(x) - LowerOf(y);
        if (difference != 0) return difference;
    }
    return 0;
}

// text as a NUL-terminated block of the host allocator, or null.
char* HostCopyOf(const std::string& text) {
    auto* copy = static_cast<char*>(ZqMalloc(text.size() + 1));
    if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// The items a conversation's trace override may answer in place of the
// configuration; only these reads take the conversation's override lock.
bool OverridableTraceKey(const char* section, const char* key) {
    // The spelling's case does not matter for section or key. A key such as allmax is not in the
    // list and is read from the configuration without the lock.
    if (CompareIgnoringCase(section, "Trace", SIZE_MAX) != 0) return false;
    for (const char* known : {"trace", "data-trace", "file"}) {
        if (CompareIgnoringCase(key, known, SIZE_MAX) == 0) return true;
    }
    return false;
}

}  // namespace

// Asked before an allocation, so that a chosen one can be made to fail. The environment is read
// once, at the first call; a later change of the variable has no effect.
bool HostAllocationAllowed() {
    static const uint64_t FailingAllocation = FailingAllocationNumber();
    if (FailingAllocation == 0) return true;
    // fetch_add gives the count before this call, so with 3 the calls seeing 0 and 1 pass, the one
    // seeing 2 fails, and later ones pass again. Being atomic, it lets exactly one thread draw the
    // failing number.
    if (hostAllocations.fetch_add(1) + 1 != FailingAllocation) return true;
    WriteHostLogLine("plvk-host: allocation " + std::to_string(FailingAllocation) +
                     " failed on purpose (PLVK_HOST_FAIL_ALLOCATION)");
    return false;
}

const char* KnownErrorDescription(int32_t code) {
    for (const CodeText& entry : Descriptions) {
        if (entry.code == code) return entry.text;
    }
    return nullptr;
}

int64_t LiveBlocks() {
    return liveBlocks.load();
}
uint64_t ThreadTidyCount() {
    return threadTidies.load();
}
void AddLiveConversations(int64_t delta) {
    liveConversations += delta;
}
int64_t LiveConversations() {
    return liveConversations.load();
}

extern "C" {

void* ZqMalloc(size_t size) {
    if (!HostAllocationAllowed()) return nullptr;
    // malloc(0) may return null, which callers would take for a lack of memory; one byte keeps
    // null meaning failure only.
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block != nullptr) ++liveBlocks;
    return block;
}

int32_t ZqFree(void* block) {
    if (block == nullptr) return ZqOk;
    std::free(block);
    // Only blocks from ZqMalloc belong here: one from elsewhere would pull the count below the
    // true number. Null returned above, uncounted.
    --liveBlocks;
    return ZqOk;
}

// Only style 2 is accepted. Any other leaves an empty string, so a caller that ignores the code
// still has terminated text.
int32_t ZqFormatTimestamp(time_t t, char* buffer, uint32_t size, int32_t style) {
    if (buffer == nullptr || size == 0) return ZqBadArgument;
    if (style != 2) {
        buffer[0] = '\0';
        return ZqBadArgument;
    }
    return LocalTimestampText(t, buffer, size) ? ZqOk : ZqTruncated;
}

// The result is either a literal or the caller's own buffer, so it must not be freed, and in the
// second case it lasts only as long as that buffer. An unlisted code 77 gives "error 77".
const char* ZqSimpleErrorDescription(int32_t code, char* buffer, uint32_t size) {
    if (const char* known = KnownErrorDescription(code)) return known;
    if (buffer == nullptr || size == 0) return "unknown error";
    // Cut to the caller's buffer, as documented.
    static_cast<void>(std::snprintf(buffer, size, "error %d", static_cast<int>(code)));
    return buffer;
}

// The name handed out points into the conversation's requestLine and is good until the next
// NoteReceivedMessage. On an error the outputs are left untouched; the three words may be null.
int32_t ZqHttpGetProtocol(ConversationContext* ctx, const char** name, uint32_t* word1,
                          uint32_t* word2, uint32_t* word3) {
    if (ctx == nullptr) return ZqNoContext;
    if (name == nullptr) return ZqBadArgument;
    const HostSide* side = HostConversationOf(ctx)->side;
    if (side->protocolName == nullptr) return ZqNoRequestLine;
    *name = side->protocolName;
    if (word1 != nullptr) *word1 = 0;
    if (word2 != nullptr) *word2 = 0;
    if (word3 != nullptr) *word3 = 0;
    return ZqOk;
}

int32_t ZqHttpGetObjectURI(ConversationContext* ctx, const char** uri) {
    if (ctx == nullptr) return ZqNoContext;
    if (uri == nullptr) return ZqBadArgument;
    const HostSide* side = HostConversationOf(ctx)->side;
    if (side->objectUri == nullptr) return ZqNoRequestLine;
    *uri = side->objectUri;
    return ZqOk;
}

int32_t ZqHttpGetContentOffset(ConversationContext* ctx, uint32_t* offset) {
    if (ctx == nullptr) return ZqNoContext;
    if (offset == nullptr) return ZqBadArgument;
    const HostSide* side = HostConversationOf(ctx)->side;
    if (!side->contentOffset) return ZqNoRequestLine;
    *offset = *side->contentOffset;
    return ZqOk;
}

int32_t ZqStrCmpCI(const char* a, const char* b) {
    // Two nulls count as equal; one null gives 1 whichever side it is on, so this result gives no
    // ordering.
    if (a == nullptr || b == nullptr) return a == b ? 0 : 1;
    // Equal bytes first, in a loop of their own: the connector's one call per
    // request compares a name with its own spelling.
    char c;
    while ((c = *a) == *b) {
        if (c == '\0') return 0;
        ++a;
        ++b;
    }
    // The comparison goes on from the first differing byte; the bytes before it were equal and
    // cannot change the result.
    return CompareIgnoringCase(a, b, SIZE_MAX);
}

int32_t ZqStrCmpCIN(const char* a, const char* b, uint32_t count) {
    if (a == nullptr || b == nullptr) return a == b ? 0 : 1;
    return CompareIgnoringCase(a, b, count);
}

int32_t ZqSnprintf(char* buffer, uint32_t size, const char* format, ...) {
    if (buffer == nullptr || size == 0) return ZqBadArgument;
    if (format == nullptr) {
        buffer[0] = '\0';
        return ZqBadArgument;
    }
    va_list args;
    va_start(args, format);
    int length = std::vsnprintf(buffer, size, format, args);
    va_end(args);
    if (length < 0) {
        buffer[0] = '\0';
        return ZqBadArgument;
    }
    // vsnprintf returns the length the whole text needs, without its NUL. With size 4, "abc" gives
    // 3 and fits; "abcd" gives 4, so the buffer holds "abc" and the result is ZqTruncated.
    return static_cast<uint32_t>(length) < size ? ZqOk : ZqTruncated;
}

int32_t ZqAuthorizeNewConversation(ConversationContext* ctx) {
    if (ctx == nullptr) return ZqNoContext;
    size_t limit = 0;
    try {
        limit = CurrentConfig()->settings.maxConversations;
    } catch (const std::exception&) {
        return ZqNoMemory;
    }
    // A limit of 0 means no limit. The comparison is strict: with a limit of 2, two live
    // conversations pass and three are refused.
    if (limit != 0 && LiveConversations() > static_cast<int64_t>(limit)) return ZqClosing;
    return ZqOk;
}

int32_t ZqSetReceiveTimeout(ConversationContext* ctx, int32_t timeout) {
    if (ctx == nullptr) return ZqNoContext;
    ConversationOwner* owner = HostConversationOf(ctx)->side->owner;
    if (owner == nullptr) return ZqBadArgument;
    owner->SetReceiveTimeout(timeout);
    return ZqOk;
}

int32_t ZqEnlargeSendBuf(ConversationContext* ctx, uint32_t size) {
    // A size of UINT32_MAX is refused there with ZqNoMemory, as the spare byte would no longer fit
    // in 32 bits.
    return ReserveSendBuffer(ctx, size);
}

int32_t ZqSignalContext(ConversationContext* ctx, int32_t signal) {
    if (ctx == nullptr) return ZqNoContext;
    // 1 is the only signal accepted, and it asks the owner to close; the conversation is not ended
    // within this function itself.
    if (signal != 1) return ZqBadArgument;
    ConversationOwner* owner = HostConversationOf(ctx)->side->owner;
    if (owner == nullptr) return ZqBadArgument;
    owner->RequestClose();
    return ZqOk;
}

int32_t ZqThreadTidy(void) {
    ++threadTidies;
    return ZqOk;
}

// The caller owns the returned block and gives it back with ZqFree. Null stands for a missing
// item, a null section or key, and a lack of memory alike; exceptions are caught here so that none
// crosses the C interface.
char* ZqGetContextStoreItemCopy(ConversationContext* ctx, const char* section, const char* key) {
    if (section == nullptr || key == nullptr) return nullptr;
    try {
        if (ctx != nullptr && OverridableTraceKey(section, key)) {
            // TraceItemFor compares keys exactly, so "Data-Trace" must become "data-trace" first.
            // The file key takes its own path because that answer also has to keep the named file
            // open.
            std::string lowerKey = LowerText(key);
            HostSide* side = HostConversationOf(ctx)->side;
            std::optional<std::string> value =
                lowerKey == "file" ? TraceFileAnswer(side) : TraceItemFor(side, lowerKey);
            return value ? HostCopyOf(*value) : nullptr;
        }
        std::shared_ptr<const HostConfig> config = CurrentConfig();
        const IniItem* item = FindIniItem(config->items, section, key);
        return item != nullptr ? HostCopyOf(item->value) : nullptr;
    } catch (const std::exception&) {
        return nullptr;
    }
}

}  // extern "C"

}  // namespace plvk
