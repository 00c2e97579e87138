/*
 * Plays the host for the connector in three modes over one global state: recording keeps each call
 * for the test to read, checking passes it to a function chosen per operation, and quiet does
 * neither and costs the least. An exported operation tests the quiet flag first; when it is off, a
 * Recorded function keeps the call through Keep and returns the scripted result from an array
 * indexed by Op. Script and mode are to be set before the connector runs, since quiet operations
 * read them without the lock. TestConversation registers its buffers in a separately locked map,
 * through which replies are placed, send buffers grown and hex dumps checked. Misuse goes to a
 * fault handler that aborts unless a test replaces it.
 */
#include "fake_host/fake_host.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>

namespace {

enum class TimestampMode { Text, Untouched, Unterminated };

// The operations whose result a test may script, in the header's order.
enum Op : size_t {
    OpMalloc,
    OpFree,
    OpFormatTimestamp,
    OpFormatAndLogMsg,
    OpSimpleErrorDescription,
    OpFormatAndWriteV,
    OpHexDump,
    OpHttpGetProtocol,
    OpHttpGetObjectURI,
    OpHttpGetContentOffset,
    OpStrCmpCI,
    OpStrCmpCIN,
    OpSnprintf,
    OpAuthorizeNewConversation,
    OpSetReceiveTimeout,
    OpEnlargeSendBuf,
    OpSignalContext,
    OpThreadTidy,
    OpGetContextStoreItemCopy,
    OpBxrConnect,
    OpBxrSubmitRequest,
    OpBxrEndConversation,
    // Not an operation: it sizes the arrays indexed by Op.
    OpCount
};
// Has to follow the order of Op, because OpNamed turns a position here into an Op and
// RecordedContextCall takes an operation's name from here. An entry left out at the end would
// compile and stay an empty view.
constexpr std::array<std::string_view, OpCount> OpNames = {
    "ZqMalloc",
    "ZqFree",
    "ZqFormatTimestamp",
    "ZqFormatAndLogMsg",
    "ZqSimpleErrorDescription",
    "ZqFormatAndWriteV",
    "ZqHexDump",
    "ZqHttpGetProtocol",
    "ZqHttpGetObjectURI",
    "ZqHttpGetContentOffset",
    "ZqStrCmpCI",
    "ZqStrCmpCIN",
    "ZqSnprintf",
    "ZqAuthorizeNewConversation",
    "ZqSetReceiveTimeout",
    "ZqEnlargeSendBuf",
    "ZqSignalContext",
    "ZqThreadTidy",
    "ZqGetContextStoreItemCopy",
    "ZqBxrConnect",
    "ZqBxrSubmitRequest",
    "ZqBxrEndConversation",
};

// Held in a plain vector, so that a lookup compares the caller's C strings directly and allocates
// no key.
struct ConfigItem {
    std::string section;
    std::string key;
    std::string value;
};

// What a test scripts; a reset puts back these defaults.
struct Script {
    // Zeroed, so every operation that returns its scripted result succeeds until told otherwise.
    std::array<int32_t, OpCount> results{};
    // Takes precedence over checking: a quiet operation never reaches Keep.
    bool quiet = false;
    // Calls go to the checks instead of the list, so the list gains nothing while this is on.
    bool checking = false;
    std::array<void (*)(const HostCall&), OpCount> checks{};
    // Has to fit blockFree: a block is freed by the function set at that moment, not the one set
    // when it was allocated.
    void* (*blockMalloc)(size_t) = std::malloc;
    void (*blockFree)(void*) = std::free;
    // A function set here gets the raw arguments of its operation, which is then not recorded.
    TraceOutput traceOutput{};
    std::optional<std::string> protocol = "WPX";
    std::optional<std::string> objectUri;
    std::optional<uint32_t> contentOffset;
    TimestampMode timestampMode = TimestampMode::Text;
    std::string timestampText = "2026-12-22 16:23:26";
    char timestampFill = 'x';
    std::optional<std::string> errorDescription;
    bool errorDescriptionInBuffer = true;
    std::vector<ConfigItem> config;
    RegionReply regionReply;
    std::function<void(ConversationContext*)> submitHook;
    std::function<void(ConversationContext*)> objectUriHook;
    bool enlargeReplaces = false;
    uint32_t failCountdown = 0;
    bool failCountsItemCopies = false;
};

// The script, and what the fake recorded and handed out.
struct FakeHostState : Script {
    // Held by the setters and by most of the recording path, including while a check runs. Quiet
    // operations do not take it.
    std::mutex mutex;
    std::vector<HostCall> calls;
    std::string errorDescriptionHeld;
    // Only blocks handed out while not quiet are listed, with the size asked for.
    std::map<void*, size_t> blocks;
    size_t mallocCalls = 0;
    // Counts in every mode, so a quiet run can still tell how much was logged.
    size_t logMessages = 0;
    AsyncActionCallback callback = nullptr;
    // The protocol's text, for a quiet call that should not test the optional.
    const char* protocolName = nullptr;

    // The Script base is built before this initializer runs, so the default protocol text exists
    // when its address is taken.
    FakeHostState() : protocolName(protocol->c_str()) {}
    // Runs before the members are destroyed, so both the list and blockFree are still there.
    ~FakeHostState() {
        for (auto& block : blocks) blockFree(block.first);
    }
};

// At namespace scope rather than in a function: a quiet call then reads it
// without a guard.
FakeHostState host;

// Does not return, so the return statements after a fault elsewhere matter only once a test has
// set a handler that comes back.
void DefaultFault(const std::string& fault) {
    std::fprintf(stderr, "fake host: %s\n", fault.c_str());
    std::abort();
}
// Lies outside Script, so a reset does not put the default back.
void (*faultHandler)(const std::string&) = DefaultFault;

// Call under host.mutex. A checking host builds the call only for a check,
// into one it keeps, so that a warm check allocates nothing.
template <class Build>
void Keep(Op op, Build build) {
    if (!host.checking) {
        HostCall call;
        build(call);
        host.calls.push_back(std::move(call));
    } else if (host.checks[op] != nullptr) {
        // Keep is a template, so each place that calls it with its own lambda has its own kept
        // call. It still holds the previous call's values when build runs, which is why SetCall
        // sets every field.
        static HostCall checked;
        build(checked);
        // Runs with host.mutex held: a check must not call a setter, a reader or a recording
        // operation, each of which would lock it again.
        host.checks[op](checked);
    }
}

std::optional<Op> OpNamed(std::string_view name) {
    const auto* found = std::find(OpNames.begin(), OpNames.end(), name);
    if (found == OpNames.end()) return std::nullopt;
    // The position in OpNames is the value of Op.
    return static_cast<Op>(found - OpNames.begin());
}

std::mutex registryMutex;
std::map<const ConversationContext*, TestConversation::Buffers*> registry;

// call made over for op, keeping its buffers: every field set anew.
void SetCall(HostCall& call, const char* op, const ConversationContext* ctx = nullptr,
             std::initializer_list<const char*> texts = {},
             std::initializer_list<int64_t> numbers = {}) {
    call.op.assign(op);
    call.ctx = ctx;
    // Shrinks or grows to the number of texts while the strings that stay keep their storage.
    call.texts.resize(texts.size());
    size_t at = 0;
    for (const char* text : texts) {
        std::optional<std::string>& kept = call.texts[at++];
        if (text == nullptr) {
            kept.reset();
        } else if (kept) {
            // Reuses the string's buffer; only a slot that was empty or null before has to build
            // one.
            kept->assign(text);
        } else {
            kept.emplace(text);
        }
    }
    call.numbers.assign(numbers);
    // Cleared along with the callback, bytes and rendered text, so a builder calls SetCall first
    // and adds its own fields afterwards.
    call.pointers.clear();
    call.callback = nullptr;
    call.bytes.clear();
    call.rendered.clear();
}

// What format renders to, into text, whose buffer is kept.
void RenderInto(std::string& text, const char* format, va_list args) {
    text.clear();
    if (format == nullptr) return;
    va_list measure;
    // The measuring pass uses up its va_list, so it works on a copy and leaves args for the pass
    // that fills.
    va_copy(measure, args);
    int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0) {
        text = "<unrenderable format>";
        return;
    }
    // One longer for the terminator vsnprintf writes, then cut: a text of 5 characters takes 6 and
    // ends at 5.
    text.resize(static_cast<size_t>(length) + 1);
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(length));
}

// The scripted result of op, with the call kept when the host records.
template <class Build>
int32_t Record(Op op, Build build) {
    // Covers both the record and the result and is released on return, so callers such as
    // RecordedEnlarge can lock again afterwards.
    std::lock_guard lock(host.mutex);
    Keep(op, build);
    return host.results[op];
}

// Call under host.mutex: true when this allocation is the one to fail.
bool AllocationFails(bool itemCopy) {
    // An uncounted item copy leaves the countdown as it is.
    if (host.failCountdown == 0 || (itemCopy && !host.failCountsItemCopies)) return false;
    // From 3, two allocations pass while the count goes to 2 and 1, and the third reaches 0 and
    // fails. The count then stays at 0, so later ones succeed.
    return --host.failCountdown == 0;
}

// Call under host.mutex.
void* NewBlock(size_t size) {
    // A size of 0 asks for one byte, because an allocator may answer 0 with null and that would
    // read as a failure.
    void* block = host.blockMalloc(size == 0 ? 1 : size);
    if (block != nullptr) host.blocks[block] = size;
    return block;
}

// Null for a context that is not registered. The lock ends with the lookup, so the conversation
// has to live until the caller is done with the buffers.
TestConversation::Buffers* BuffersOf(const ConversationContext* ctx) {
    std::lock_guard lock(registryMutex);
    auto found = registry.find(ctx);
    return found == registry.end() ? nullptr : found->second;
}

}  // namespace

// What a TestConversation owns: the context the connector works on and the storage behind its two
// buffer pointers. While send is set, it has sendCapacity + 1 bytes.
struct TestConversation::Buffers {
    ConversationContext context;
    std::unique_ptr<char[]> receive;
    std::unique_ptr<char[]> send;
    uint32_t sendCapacity = 0;
};

namespace {

// Written over the whole context at construction and looked for again in its reserved areas.
constexpr unsigned char ReservedPattern = 0xA5;

// Replaces the storage on every call, also for a capacity that is equal or smaller, and fills it
// with 0xEE so that bytes nobody wrote stand out.
void GrowSendBuffer(TestConversation::Buffers& buffers, uint32_t capacity) {
    auto replacement = std::make_unique<char[]>(size_t{capacity} + 1);
    std::memset(replacement.get(), 0xEE, size_t{capacity} + 1);
    // Copies only if the context still points at this storage; after its pointer was cleared or
    // changed the new buffer starts as plain fill. From capacity 10 to 4 it copies 5 bytes, the
    // extra byte included.
    if (buffers.send != nullptr && buffers.context.sendBuffer == buffers.send.get()) {
        std::memcpy(replacement.get(), buffers.send.get(),
                    std::min(buffers.sendCapacity, capacity) + size_t{1});
    }
    // The old storage is gone from here on, so the capacity and the context's pointer are brought
    // in line at once.
    buffers.send = std::move(replacement);
    buffers.sendCapacity = capacity;
    buffers.context.sendBuffer = buffers.send.get();
}

// Used both for a scripted region reply and for SetReply. It must run without registryMutex held,
// because BuffersOf takes it.
void PlaceReply(ConversationContext* ctx, const std::string& reply) {
    TestConversation::Buffers* buffers = BuffersOf(ctx);
    if (buffers == nullptr) {
        faultHandler("a region reply for a context that no TestConversation owns");
        return;
    }
    auto length = static_cast<uint32_t>(reply.size());
    // Grows to exactly the reply's length when it does not fit: a reply of 30 bytes moves a buffer
    // of capacity 16 and leaves one of capacity 24 in place.
    if (ctx->sendBuffer == nullptr || length > buffers->sendCapacity) {
        GrowSendBuffer(*buffers, length);
    }
    // Writes no terminator, so the reply ends where sendLength says.
    std::memcpy(ctx->sendBuffer, reply.data(), length);
    ctx->sendLength = length;
}

bool AllBytesAre(const unsigned char* bytes, size_t count, unsigned char value) {
    return std::all_of(bytes, bytes + count, [value](unsigned char b) { return b == value; });
}

}  // namespace

void ResetFakeHost() {
    std::lock_guard lock(host.mutex);
    // Has to come before the script is put back, because that also restores std::free, and these
    // blocks may come from another allocator.
    for (auto& block : host.blocks) host.blockFree(block.first);
    host.blocks.clear();
    host.calls.clear();
    // Also ends quiet and checking mode and drops all checks, hooks and trace outputs. Only the
    // Script part is assigned, as the mutex in the derived part cannot be.
    static_cast<Script&>(host) = Script{};
    host.mallocCalls = 0;
    host.logMessages = 0;
    host.callback = nullptr;
    // Taken again because the assignment above may have changed where the text is stored.
    host.protocolName = host.protocol->c_str();
}

void SetFaultHandler(void (*handler)(const std::string& fault)) {
    faultHandler = handler;
}

// Only a reset turns this off again. Switch while no blocks are live: a quiet ZqFree does not take
// a block out of host.blocks, so a later reset would free it a second time, and a block handed out
// quietly is unknown to a recording ZqFree.
void SetQuiet() {
    std::lock_guard lock(host.mutex);
    host.quiet = true;
}

// Set both together and before the first allocation, so that each block goes back to the allocator
// it came from.
void SetAllocator(void* (*blockMalloc)(size_t), void (*blockFree)(void*)) {
    std::lock_guard lock(host.mutex);
    host.blockMalloc = blockMalloc;
    host.blockFree = blockFree;
}

// Either function may be null, which leaves its operation with the usual handling.
void OnTraceOutput(TraceOutput output) {
    std::lock_guard lock(host.mutex);
    host.traceOutput = output;
}

void SetChecking() {
    std::lock_guard lock(host.mutex);
    host.checking = true;
}

// Takes effect only in checking mode; a null check switches checking off for that operation.
void OnCall(std::string_view op, void (*check)(const HostCall&)) {
    std::optional<Op> found = OpNamed(op);
    if (!found) {
        faultHandler("OnCall of " + std::string(op) + ", which is no host operation");
        return;
    }
    std::lock_guard lock(host.mutex);
    host.checks[*found] = check;
}

// An unknown name is a fault and stores nothing. The operations that return a pointer, the two
// comparisons and ZqBxrSubmitRequest do not use the result set here.
void SetResult(std::string_view op, int32_t result) {
    std::optional<Op> found = OpNamed(op);
    if (!found) {
        faultHandler("SetResult of " + std::string(op) + ", which is no host operation");
        return;
    }
    std::lock_guard lock(host.mutex);
    host.results[*found] = result;
}

void SetProtocol(std::optional<std::string> name) {
    std::lock_guard lock(host.mutex);
    host.protocol = std::move(name);
    // Taken from the stored string after the move, since a short string lives inside its object
    // and the argument's own text ends with this call.
    host.protocolName = host.protocol ? host.protocol->c_str() : nullptr;
}

void SetObjectUri(std::optional<std::string> uri) {
    std::lock_guard lock(host.mutex);
    host.objectUri = std::move(uri);
}

void SetContentOffset(std::optional<uint32_t> offset) {
    std::lock_guard lock(host.mutex);
    host.contentOffset = offset;
}

void SetTimestampText(std::string text) {
    std::lock_guard lock(host.mutex);
    host.timestampMode = TimestampMode::Text;
    host.timestampText = std::move(text);
}

void SetTimestampUntouched() {
    std::lock_guard lock(host.mutex);
    host.timestampMode = TimestampMode::Untouched;
}

// The text is laid over the fill: fill 'x' with text "2026" and a size of 8 gives "2026xxxx", with
// no null anywhere.
void SetTimestampUnterminated(char fill, std::string text) {
    std::lock_guard lock(host.mutex);
    host.timestampMode = TimestampMode::Unterminated;
    host.timestampFill = fill;
    host.timestampText = std::move(text);
}

// Without a text, recording mode builds one from the code, while quiet mode returns a fixed one.
// Quiet mode also ignores inBuffer, because it never writes the buffer.
void SetErrorDescription(std::optional<std::string> text, bool inBuffer) {
    std::lock_guard lock(host.mutex);
    host.errorDescription = std::move(text);
    host.errorDescriptionInBuffer = inBuffer;
}

void SetConfigItem(std::string_view section, std::string_view key,
                   std::optional<std::string> value) {
    std::lock_guard lock(host.mutex);
    // Removing first keeps at most one item for each section and key, so the first match in
    // FoundItem is the only one. Without a value the call ends here as a removal.
    std::erase_if(host.config, [&](const ConfigItem& item) {
        return item.section == section && item.key == key;
    });
    if (value) host.config.push_back({std::string(section), std::string(key), *value});
}

void SetRegionReply(RegionReply reply) {
    std::lock_guard lock(host.mutex);
    host.regionReply = std::move(reply);
}

void OnSubmitRequest(std::function<void(ConversationContext*)> hook) {
    std::lock_guard lock(host.mutex);
    host.submitHook = std::move(hook);
}

void OnObjectUri(std::function<void(ConversationContext*)> hook) {
    std::lock_guard lock(host.mutex);
    host.objectUriHook = std::move(hook);
}

// With a result other than 0 the buffer is left alone, so replace has no effect then. Quiet mode
// uses just the result.
void SetEnlargeSendBuf(int32_t result, bool replace) {
    std::lock_guard lock(host.mutex);
    host.results[OpEnlargeSendBuf] = result;
    host.enlargeReplaces = replace;
}

// 1 fails the next counted allocation and 0 cancels one still pending. Quiet allocations neither
// fail nor count.
void FailAllocation(uint32_t nth, bool countItemCopies) {
    std::lock_guard lock(host.mutex);
    host.failCountdown = nth;
    host.failCountsItemCopies = countItemCopies;
}

// Returns a copy, so the caller can go through it while the connector goes on calling.
std::vector<HostCall> Calls() {
    std::lock_guard lock(host.mutex);
    return host.calls;
}

// Moves calls out of the copy made by Calls; the host's own list is unchanged.
std::vector<HostCall> CallsOf(std::string_view op) {
    std::vector<HostCall> found;
    for (HostCall& call : Calls()) {
        if (call.op == op) found.push_back(std::move(call));
    }
    return found;
}

std::vector<std::string> CallNames() {
    std::vector<std::string> names;
    for (const HostCall& call : Calls()) names.push_back(call.op);
    return names;
}

size_t CallCount() {
    std::lock_guard lock(host.mutex);
    return host.calls.size();
}

// Leaves the allocation and log counters as they are.
void ClearCalls() {
    std::lock_guard lock(host.mutex);
    host.calls.clear();
}

std::vector<std::string> LogLines() {
    std::vector<std::string> lines;
    for (const HostCall& call : CallsOf("ZqFormatAndLogMsg")) lines.push_back(call.rendered);
    return lines;
}

// Depends on RecordedWriteV putting the file at texts[0] and the format at texts[1]. Stays empty
// when a trace output takes the lines.
std::vector<TraceLine> TraceLines() {
    std::vector<TraceLine> lines;
    for (const HostCall& call : CallsOf("ZqFormatAndWriteV")) {
        lines.push_back({call.texts[0], call.texts[1].value_or(""), call.rendered});
    }
    return lines;
}

std::vector<std::string> TraceTexts() {
    std::vector<std::string> texts;
    for (const TraceLine& line : TraceLines()) texts.push_back(line.text);
    return texts;
}

// The length is the one passed, which can differ from the number of bytes kept when the data was
// null.
std::vector<HexDump> HexDumps() {
    std::vector<HexDump> dumps;
    for (const HostCall& call : CallsOf("ZqHexDump")) {
        dumps.push_back({call.texts[0], call.texts[1].value_or(""), call.bytes,
                         static_cast<uint32_t>(call.numbers[0]), call.pointers[0]});
    }
    return dumps;
}

AsyncActionCallback RegisteredCallback() {
    std::lock_guard lock(host.mutex);
    return host.callback;
}

// Blocks handed out in quiet mode are not listed and do not count here.
size_t LiveBlocks() {
    std::lock_guard lock(host.mutex);
    return host.blocks.size();
}

// Counts ZqMalloc calls in every mode, failed ones included, but not item copies.
size_t MallocCalls() {
    std::lock_guard lock(host.mutex);
    return host.mallocCalls;
}

size_t LogMessageCount() {
    std::lock_guard lock(host.mutex);
    return host.logMessages;
}

TestConversation::TestConversation(int32_t id, std::string_view label1, std::string_view label2,
                                   uint32_t sendCapacity)
    : buffers(std::make_unique<Buffers>()) {
    ConversationContext& context = buffers->context;
    // Comes before the single fields are set, so whatever is not set below, the reserved areas
    // included, still holds the pattern.
    std::memset(&context, ReservedPattern, sizeof context);
    context.conversationId = id;
    context.state = 0;
    context.receivedLength = 0;
    context.contentLength = 0;
    context.sendLength = 0;
    context.receiveBuffer = nullptr;
    context.sendBuffer = nullptr;
    context.setupWord1 = 0;
    context.setupWord2 = 0;
    context.connectorData = nullptr;
    SetLabels(label1, label2);
    // Allocates even for a capacity of 0, so a new conversation never has a null send buffer.
    GrowSendBuffer(*buffers, sendCapacity);
    // Registration comes last, when the context and its buffers are complete.
    std::lock_guard lock(registryMutex);
    registry[&context] = buffers.get();
}

// Takes the entry out before the buffers are destroyed, so that a lookup cannot return freed
// memory. connectorData is not freed here.
TestConversation::~TestConversation() {
    std::lock_guard lock(registryMutex);
    registry.erase(&buffers->context);
}

ConversationContext* TestConversation::Ctx() const {
    return &buffers->context;
}

CtrData* TestConversation::Data() const {
    return static_cast<CtrData*>(buffers->context.connectorData);
}

// Both fields are cleared first, so a short label is padded with nulls. A label as long as its
// field or longer fills it and leaves no terminator.
void TestConversation::SetLabels(std::string_view label1, std::string_view label2) {
    ConversationContext& context = buffers->context;
    std::memset(context.label1, 0, sizeof context.label1);
    std::memset(context.label2, 0, sizeof context.label2);
    std::memcpy(context.label1, label1.data(), std::min(label1.size(), sizeof context.label1));
    std::memcpy(context.label2, label2.data(), std::min(label2.size(), sizeof context.label2));
}

// Allocates exactly the message, so that nothing readable follows it, and replaces the previous
// storage, which ends pointers into the earlier message. contentLength is independent and may
// exceed what is received.
void TestConversation::Receive(std::string_view message, uint32_t contentLength) {
    buffers->receive = std::make_unique<char[]>(message.size());
    std::memcpy(buffers->receive.get(), message.data(), message.size());
    buffers->context.receiveBuffer = buffers->receive.get();
    buffers->context.receivedLength = static_cast<uint32_t>(message.size());
    buffers->context.contentLength = contentLength;
}

// Leaves receivedLength alone; the dump check treats a null buffer as holding no bytes whatever
// the length says.
void TestConversation::ClearReceiveBuffer() {
    buffers->receive.reset();
    buffers->context.receiveBuffer = nullptr;
}

// In quiet mode this is how a reply gets into the send buffer, because a quiet submit does not
// place one.
void TestConversation::SetReply(std::string_view reply) {
    PlaceReply(&buffers->context, std::string(reply));
}

// sendLength keeps its value. The next reply or recorded enlargement sees the null pointer and
// allocates.
void TestConversation::ClearSendBuffer() {
    buffers->send.reset();
    buffers->sendCapacity = 0;
    buffers->context.sendBuffer = nullptr;
}

// Moves the contents to new storage, so a send pointer the connector kept from before is no longer
// valid.
void TestConversation::ReplaceSendBuffer(uint32_t capacity) {
    GrowSendBuffer(*buffers, capacity);
}

uint32_t TestConversation::SendCapacity() const {
    return buffers->sendCapacity;
}

// True while nothing has written a different value into the six reserved areas.
bool TestConversation::ReservedBytesIntact() const {
    const ConversationContext& c = buffers->context;
    auto intact = [](const unsigned char* bytes, size_t count) {
        return AllBytesAre(bytes, count, ReservedPattern);
    };
    return intact(c.reservedA, sizeof c.reservedA) && intact(c.reservedB, sizeof c.reservedB) &&
           intact(c.reservedC, sizeof c.reservedC) && intact(c.reservedD, sizeof c.reservedD) &&
           intact(c.reservedE, sizeof c.reservedE) && intact(c.reservedF, sizeof c.reservedF);
}

// Frees by way of ZqFree, so it is recorded like any other call. The pointer is then cleared, so a
// repeated Discard frees null.
void TestConversation::Discard() {
    ZqFree(buffers->context.connectorData);
    buffers->context.connectorData = nullptr;
}

namespace {

// What a host that records does, one function an operation. The exported
// operations below test the quiet flag once and come here only when it is
// off, so that a quiet call pays for none of it.
#define RECORDER [[gnu::cold, gnu::noinline]]

RECORDER void* RecordedMalloc(size_t size) {
    std::lock_guard lock(host.mutex);
    ++host.mallocCalls;
    void* block = AllocationFails(false) ? nullptr : NewBlock(size);
    // Kept after the allocation so that the record can show the block, which is null when the
    // allocation failed.
    Keep(OpMalloc, [&](HostCall& call) {
        SetCall(call, "ZqMalloc");
        call.numbers = {static_cast<int64_t>(size)};
        call.pointers = {block};
    });
    return block;
}

RECORDER int32_t RecordedFree(void* block) {
    std::lock_guard lock(host.mutex);
    // Kept before the lookup, so a check or a record exists for a wrong free too.
    Keep(OpFree, [&](HostCall& call) {
        SetCall(call, "ZqFree");
        call.pointers = {block};
    });
    // A null block succeeds whatever result is scripted.
    if (block == nullptr) return ZqOk;
    auto found = host.blocks.find(block);
    if (found == host.blocks.end()) {
        std::ostringstream fault;
        fault << "ZqFree(" << block
              << "): not a live block of this host (freed twice, or never allocated)";
        faultHandler(fault.str());
        // Reached only if the fault handler returns; the unknown block is left alone.
        return 22;
    }
    // Taken out of the list before it is freed, so that a reset does not free it again.
    host.blocks.erase(found);
    host.blockFree(block);
    return host.results[OpFree];
}

// Each directive's length modifier and conversion ("s", "lu", "*" for a
// star), or null when some "%" starts no complete directive. In a buffer kept
// by the thread: a check on every host call allocates nothing.
const std::vector<std::string>* FormatSignature(std::string_view format) {
    // The returned pointer refers to this vector, so the next call on the same thread overwrites
    // what it points at.
    thread_local std::vector<std::string> signature;
    signature.clear();
    size_t i = 0;
    // Reads a width or a precision. A star is listed because it takes an argument of its own,
    // digits are not: "%-*.*s" gives "*", "*", "s", while "%-8.3s" gives just "s".
    auto digitsOrStar = [&] {
        if (i < format.size() && format[i] == '*') {
            signature.emplace_back("*");
            ++i;
            return;
        }
        while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i]))) ++i;
    };
    while (i < format.size()) {
        if (format[i++] != '%') continue;
        // "%%" prints a percent sign and takes no argument, so it adds nothing to the signature.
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
        // The two-letter modifiers are tried first: in "%llu", taking "l" alone would leave a
        // second "l" where the conversion should be and reject the format. As it stands the entry
        // is "llu".
        for (std::string_view length : {"hh", "ll", "h", "l", "j", "z", "t", "L"}) {
            if (format.substr(i).starts_with(length)) {
                conversion = length;
                i += length.size();
                break;
            }
        }
        // Rejects a directive cut short, such as a final "%5", and any conversion not listed, so
        // "%f" counts as not well-formed here.
        if (i >= format.size() || std::strchr("diouxXcsp", format[i]) == nullptr) {
            return nullptr;
        }
        signature.push_back(conversion + format[i++]);
    }
    return &signature;
}

// A null format passes; only a text that cannot be parsed is a fault.
void CheckFormat(const char* what, const char* format) {
    if (format != nullptr && !FormatSignature(format)) {
        faultHandler(std::string(what) + " not well-formed: \"" + format + "\"");
    }
}

bool IsWithin(const void* data, uint32_t length, const char* start, uint32_t size) {
    // Tests size >= length before subtracting, as the unsigned difference would otherwise wrap.
    // With size 100 and length 20 an offset of 80 still fits and 81 does not.
    const auto* bytes = static_cast<const char*>(data);
    return start != nullptr && bytes >= start && size >= length &&
           bytes - start <= static_cast<std::ptrdiff_t>(size - length);
}

// ZqHexDump receives no context, so every registered conversation is tried. The limits are the
// received and sent lengths, not the capacities, so bytes beyond the current message do not count.
bool IsMessageBytes(const void* data, uint32_t length) {
    std::lock_guard lock(registryMutex);
    return std::any_of(registry.begin(), registry.end(), [&](const auto& entry) {
        const ConversationContext& c = entry.second->context;
        return IsWithin(data, length, c.receiveBuffer, c.receivedLength) ||
               IsWithin(data, length, c.sendBuffer, c.sendLength);
    });
}

void CheckDump(const char* heading, const void* data, uint32_t length) {
    const std::vector<std::string>* signature = FormatSignature(heading == nullptr ? "" : heading);
    // The heading needs exactly one directive with a plain x: "%x" and "%04x" pass, while "%lx",
    // "%d" and "%*x" do not, the last because its star is a second entry. A null heading is taken
    // as empty and fails too.
    if (signature == nullptr || signature->size() != 1 || (*signature)[0] != "x") {
        faultHandler("hex-dump heading without its one offset conversion: \"" +
                     std::string(heading == nullptr ? "" : heading) + "\"");
    }
    // An empty dump may come with any pointer, null included.
    if (length != 0 && !IsMessageBytes(data, length)) {
        faultHandler("hex dump of " + std::to_string(length) +
                     " bytes outside every received message and reply");
    }
}

// Needs a buffer with size above 0; both callers test the size first. It takes no lock itself.
void WriteTimestamp(char* buffer, uint32_t size) {
    switch (host.timestampMode) {
    case TimestampMode::Text:
        // Cuts to size - 1 characters and terminates, so the default text of 19 characters needs a
        // size of 20.
        std::snprintf(buffer, size, "%s", host.timestampText.c_str());
        break;
    case TimestampMode::Unterminated:
        std::memset(buffer, host.timestampFill, size);
        // At most size bytes of text go over the fill and no null is added, so a text that is
        // longer is cut at the buffer's end.
        std::memcpy(buffer, host.timestampText.data(),
                    std::min<size_t>(host.timestampText.size(), size));
        break;
    case TimestampMode::Untouched:
        break;
    }
}

RECORDER int32_t RecordedFormatTimestamp(time_t t, char* buffer, uint32_t size, int32_t style) {
    std::lock_guard lock(host.mutex);
    Keep(OpFormatTimestamp, [&](HostCall& call) {
        SetCall(call, "ZqFormatTimestamp");
        call.numbers = {static_cast<int64_t>(t), size, style};
    });
    if (buffer != nullptr && size != 0) WriteTimestamp(buffer, size);
    return host.results[OpFormatTimestamp];
}

RECORDER int32_t RecordedLogMsg(const char* format, va_list args) {
    std::lock_guard lock(host.mutex);
    ++host.logMessages;
    // Runs with the lock held, so a handler called from here must not lock the host.
    CheckFormat("log format", format);
    Keep(OpFormatAndLogMsg, [&](HostCall& call) {
        SetCall(call, "ZqFormatAndLogMsg", nullptr, {format});
        // Uses up args, which is in order because Keep calls the builder at most once.
        RenderInto(call.rendered, format, args);
    });
    return host.results[OpFormatAndLogMsg];
}

RECORDER const char* RecordedErrorDescription(int32_t code, char* buffer, uint32_t size) {
    std::lock_guard lock(host.mutex);
    Keep(OpSimpleErrorDescription, [&](HostCall& call) {
        SetCall(call, "ZqSimpleErrorDescription", nullptr, {}, {code, size});
        call.pointers = {buffer};
    });
    // Stored in the host so that the returned pointer outlives this call, until the next
    // description is asked for. Without a scripted text, code 7 gives "host error 7".
    host.errorDescriptionHeld =
        host.errorDescription.value_or("host error " + std::to_string(code));
    // Falls back to the held string also when there is no usable buffer to write to.
    if (!host.errorDescriptionInBuffer || buffer == nullptr || size == 0) {
        return host.errorDescriptionHeld.c_str();
    }
    std::snprintf(buffer, size, "%s", host.errorDescriptionHeld.c_str());
    return buffer;
}

RECORDER int32_t RecordedWriteV(const char* file, int32_t reserved, const char* format,
                                va_list args) {
    CheckFormat("trace format", format);
    if (reserved != 0) faultHandler("ZqFormatAndWriteV with reserved " + std::to_string(reserved));
    if (host.traceOutput.line != nullptr) {
        // Called without the lock, and it uses up args; the return below keeps them from being
        // rendered a second time.
        host.traceOutput.line(file, format, args);
        return host.results[OpFormatAndWriteV];
    }
    return Record(OpFormatAndWriteV, [&](HostCall& call) {
        SetCall(call, "ZqFormatAndWriteV", nullptr, {file, format});
        call.numbers = {reserved};
        RenderInto(call.rendered, format, args);
    });
}

RECORDER int32_t RecordedHexDump(const char* file, const char* heading, const void* data,
                                 uint32_t length) {
    // Checked before either branch, so dumps that go to a trace output meet the same rules as
    // recorded ones.
    CheckDump(heading, data, length);
    if (host.traceOutput.dump != nullptr) {
        host.traceOutput.dump(file, heading, data, length);
        return host.results[OpHexDump];
    }
    return Record(OpHexDump, [&](HostCall& call) {
        SetCall(call, "ZqHexDump", nullptr, {file, heading});
        call.numbers = {length};
        call.pointers = {data};
        // Copies the bytes, as the connector may overwrite its buffer before the test looks.
        if (data != nullptr) call.bytes.assign(static_cast<const char*>(data), length);
    });
}

RECORDER int32_t RecordedProtocol(ConversationContext* ctx, const char** name) {
    std::lock_guard lock(host.mutex);
    Keep(OpHttpGetProtocol, [&](HostCall& call) { SetCall(call, "ZqHttpGetProtocol", ctx); });
    int32_t result = host.results[OpHttpGetProtocol];
    // On a scripted error the caller's pointer keeps its value.
    if (result == ZqOk && name != nullptr) {
        *name = host.protocol ? host.protocol->c_str() : nullptr;
    }
    return result;
}

RECORDER int32_t RecordedObjectUri(ConversationContext* ctx, const char** uri) {
    std::function<void(ConversationContext*)> hook;
    int32_t result;
    {
        std::lock_guard lock(host.mutex);
        Keep(OpHttpGetObjectURI, [&](HostCall& call) { SetCall(call, "ZqHttpGetObjectURI", ctx); });
        // Written whatever the result is, and left untouched when no URI is scripted.
        if (host.objectUri && uri != nullptr) *uri = host.objectUri->c_str();
        hook = host.objectUriHook;
        result = host.results[OpHttpGetObjectURI];
    }
    // Runs from a copy with the lock released, so the hook may script the host or call its
    // operations.
    if (hook) hook(ctx);
    return result;
}

RECORDER int32_t RecordedContentOffset(ConversationContext* ctx, uint32_t* offset) {
    std::lock_guard lock(host.mutex);
    Keep(OpHttpGetContentOffset,
         [&](HostCall& call) { SetCall(call, "ZqHttpGetContentOffset", ctx); });
    // Without a scripted offset the caller's value stays, so the connector sees its own initial
    // value.
    if (host.contentOffset && offset != nullptr) *offset = *host.contentOffset;
    return host.results[OpHttpGetContentOffset];
}

// count < 0: ZqStrCmpCI.
RECORDER int32_t RecordedCompare(const char* a, const char* b, int64_t count) {
    // A uint32_t count widened to int64_t is never negative, so -1 cannot be mistaken for a real
    // count. The scripted result is dropped, because the comparison below decides.
    Record(count < 0 ? OpStrCmpCI : OpStrCmpCIN, [&](HostCall& call) {
        SetCall(call, count < 0 ? "ZqStrCmpCI" : "ZqStrCmpCIN", nullptr, {a, b});
        if (count >= 0) call.numbers = {count};
    });
    // Tested here because strcasecmp needs two strings: two nulls are equal, one null gives 1.
    if (a == nullptr || b == nullptr) return a == b ? 0 : 1;
    return count < 0 ? strcasecmp(a, b) : strncasecmp(a, b, static_cast<size_t>(count));
}

// The variadic arguments have been used by the time this runs, so the record takes its text from
// the buffer ZqSnprintf has just filled, cut as it was.
RECORDER int32_t RecordedSnprintf(const char* buffer, uint32_t size, const char* format) {
    return Record(OpSnprintf, [&](HostCall& call) {
        SetCall(call, "ZqSnprintf", nullptr, {format}, {size});
        if (buffer != nullptr && size > 0 && format != nullptr) call.rendered = buffer;
    });
}

// Serves the operations that take at most a context and one number. Passing data() as a C string
// works because each name in OpNames views a whole, null-terminated literal.
RECORDER int32_t RecordedContextCall(Op op, ConversationContext* ctx,
                                     std::optional<int64_t> number) {
    return Record(op, [&](HostCall& call) {
        SetCall(call, OpNames[op].data(), ctx);
        if (number) call.numbers = {*number};
    });
}

RECORDER int32_t RecordedEnlarge(ConversationContext* ctx, uint32_t size) {
    int32_t result = Record(OpEnlargeSendBuf, [&](HostCall& call) {
        SetCall(call, "ZqEnlargeSendBuf", ctx, {}, {size});
    });
    TestConversation::Buffers* buffers = BuffersOf(ctx);
    // A scripted failure or an unregistered context leaves the buffer alone.
    if (result != ZqOk || buffers == nullptr) return result;
    bool replace;
    {
        std::lock_guard lock(host.mutex);
        replace = host.enlargeReplaces;
    }
    // For capacity 100, a size of 40 changes nothing unless replacing, which moves the buffer at
    // capacity 100; a size of 150 grows it to 150.
    if (replace || size > buffers->sendCapacity || ctx->sendBuffer == nullptr) {
        GrowSendBuffer(*buffers, std::max(size, buffers->sendCapacity));
    }
    return result;
}

// The first characters first: most keys differ there, and a strcmp call on
// a text the fake holds costs more than one on the no-op host's literals did.
bool SameText(const std::string& held, const char* text) {
    return held[0] == text[0] && std::strcmp(held.c_str(), text) == 0;
}

// Takes no lock: the recording caller already holds it and the quiet caller goes without. The
// pointer is good only until the configuration changes.
const ConfigItem* FoundItem(const char* section, const char* key) {
    if (section == nullptr || key == nullptr) return nullptr;
    for (const ConfigItem& item : host.config) {
        if (SameText(item.section, section) && SameText(item.key, key)) return &item;
    }
    return nullptr;
}

RECORDER char* RecordedItemCopy(ConversationContext* ctx, const char* section, const char* key) {
    std::lock_guard lock(host.mutex);
    const ConfigItem* found = FoundItem(section, key);
    char* copy = nullptr;
    // A missing item is sorted out first and so does not use up the failure countdown.
    if (found != nullptr && !AllocationFails(true)) {
        // Comes from NewBlock and is listed as live, so the connector has to give it back through
        // ZqFree.
        copy = static_cast<char*>(NewBlock(found->value.size() + 1));
        if (copy != nullptr) std::memcpy(copy, found->value.c_str(), found->value.size() + 1);
    }
    Keep(OpGetContextStoreItemCopy, [&](HostCall& call) {
        SetCall(call, "ZqGetContextStoreItemCopy", ctx, {section, key});
        call.pointers = {copy};
    });
    return copy;
}

RECORDER int32_t RecordedConnect(const void* identity, const char* logPrefix, int32_t kind,
                                 AsyncActionCallback callback, int32_t reserved1, int32_t reserved2,
                                 int32_t reserved3) {
    std::lock_guard lock(host.mutex);
    Keep(OpBxrConnect, [&](HostCall& call) {
        SetCall(call, "ZqBxrConnect", nullptr, {logPrefix});
        call.numbers = {kind, reserved1, reserved2, reserved3};
        call.pointers = {identity, logPrefix};
        call.callback = callback;
    });
    // Kept whatever the result, so RegisteredCallback also returns one from a refused connect.
    host.callback = callback;
    return host.results[OpBxrConnect];
}

// The arguments in one record: with twelve of them, GCC loads the six on the
// stack before it tests the quiet flag.
struct SubmitArgs {
    // The fields follow the parameter order of ZqBxrSubmitRequest, which fills them by position;
    // swapping two of the same type would compile and mix up the arguments.
    uint32_t* tca;
    const void* identity;
    const char* logPrefix;
    int32_t kind;
    ConversationContext* ctx;
    int32_t reserved1;
    const char* data;
    uint32_t length;
    int32_t traceFlag;
    int32_t reserved2;
    int32_t reserved3;
    int32_t reserved4;
};

RECORDER int32_t RecordedSubmit(const SubmitArgs& args) {
    // The value returned by Record is not used, because a submit takes its result from the
    // RegionReply.
    Record(OpBxrSubmitRequest, [&](HostCall& call) {
        SetCall(call, "ZqBxrSubmitRequest", args.ctx, {args.logPrefix});
        call.numbers = {args.kind,      args.reserved1, args.length,   args.traceFlag,
                        args.reserved2, args.reserved3, args.reserved4};
        call.pointers = {args.tca, args.identity, args.logPrefix, args.data};
        if (args.data != nullptr) call.bytes.assign(args.data, args.length);
    });
    ConversationContext* ctx = args.ctx;
    uint32_t* tca = args.tca;
    std::function<void(ConversationContext*)> hook;
    RegionReply reply;
    {
        std::lock_guard lock(host.mutex);
        // Copied out under the lock before the hook runs, so what the hook scripts applies to the
        // next submit.
        hook = host.submitHook;
        reply = host.regionReply;
    }
    if (hook) hook(ctx);
    // Comes after the hook and may move the send buffer, so a pointer the hook took from the
    // context can be out of date.
    if (reply.reply && ctx != nullptr) PlaceReply(ctx, *reply.reply);
    if (reply.tca && tca != nullptr) *tca = *reply.tca;
    return reply.result;
}

RECORDER int32_t RecordedEnd(uint32_t tca, const void* identity, const char* logPrefix,
                             int32_t kind, ConversationContext* ctx, int32_t traceFlag,
                             int32_t reserved) {
    return Record(OpBxrEndConversation, [&](HostCall& call) {
        SetCall(call, "ZqBxrEndConversation", ctx, {logPrefix});
        call.numbers = {tca, kind, traceFlag, reserved};
        call.pointers = {identity, logPrefix};
    });
}

#undef RECORDER

// The one test of every operation; a quiet host serves one thread, so the
// flag is read without the lock.
bool Recording() {
    return !host.quiet;
}

}  // namespace

// Quiet, each operation does only what gives the connector its outputs: no
// hook runs, no allocation fails, and a null text where the connector never
// passes one is not tested for.
extern "C" {

void* ZqMalloc(size_t size) {
    if (Recording()) [[unlikely]]
        return RecordedMalloc(size);
    // Counted without the lock, which relies on a quiet host serving one thread.
    ++host.mallocCalls;
    return host.blockMalloc(size == 0 ? 1 : size);
}

int32_t ZqFree(void* block) {
    if (Recording()) [[unlikely]]
        return RecordedFree(block);
    // Null is passed on as well, for instance by a repeated Discard, so a replacement for
    // std::free has to accept it.
    host.blockFree(block);
    return host.results[OpFree];
}

int32_t ZqFormatTimestamp(time_t t, char* buffer, uint32_t size, int32_t style) {
    if (Recording()) [[unlikely]]
        return RecordedFormatTimestamp(t, buffer, size, style);
    // Only the size is tested: a quiet caller has to pass a real buffer with any size above 0.
    if (size != 0) WriteTimestamp(buffer, size);
    return host.results[OpFormatTimestamp];
}

int32_t ZqFormatAndLogMsg(const char* format, ...) {
    if (Recording()) [[unlikely]] {
        va_list args;
        va_start(args, format);
        // args are handed on only in this branch; a quiet call counts the message and never
        // renders it.
        int32_t result = RecordedLogMsg(format, args);
        va_end(args);
        return result;
    }
    ++host.logMessages;
    return host.results[OpFormatAndLogMsg];
}

const char* ZqSimpleErrorDescription(int32_t code, char* buffer, uint32_t size) {
    if (Recording()) [[unlikely]]
        return RecordedErrorDescription(code, buffer, size);
    // Returns a text the host holds and leaves the caller's buffer alone. The code is not worked
    // in, since building a string could allocate.
    return host.errorDescription ? host.errorDescription->c_str() : "host error";
}

int32_t ZqFormatAndWriteV(const char* file, int32_t reserved, const char* format, va_list args) {
    if (Recording()) [[unlikely]]
        return RecordedWriteV(file, reserved, format, args);
    // Gets args as they came, with no check of the format.
    if (host.traceOutput.line != nullptr) host.traceOutput.line(file, format, args);
    return host.results[OpFormatAndWriteV];
}

int32_t ZqHexDump(const char* file, const char* heading, const void* data, uint32_t length) {
    if (Recording()) [[unlikely]]
        return RecordedHexDump(file, heading, data, length);
    if (host.traceOutput.dump != nullptr) host.traceOutput.dump(file, heading, data, length);
    return host.results[OpHexDump];
}

// Quiet, the name is stored even when the scripted result is an error, and name must not be null.
// The three words are never written in either mode.
int32_t ZqHttpGetProtocol(ConversationContext* ctx, const char** name, uint32_t*, uint32_t*,
                          uint32_t*) {
    if (Recording()) [[unlikely]]
        return RecordedProtocol(ctx, name);
    *name = host.protocolName;
    return host.results[OpHttpGetProtocol];
}

int32_t ZqHttpGetObjectURI(ConversationContext* ctx, const char** uri) {
    if (Recording()) [[unlikely]]
        return RecordedObjectUri(ctx, uri);
    if (host.objectUri) *uri = host.objectUri->c_str();
    return host.results[OpHttpGetObjectURI];
}

int32_t ZqHttpGetContentOffset(ConversationContext* ctx, uint32_t* offset) {
    if (Recording()) [[unlikely]]
        return RecordedContentOffset(ctx, offset);
    if (host.contentOffset) *offset = *host.contentOffset;
    return host.results[OpHttpGetContentOffset];
}

int32_t ZqStrCmpCI(const char* a, const char* b) {
    if (Recording()) [[unlikely]]
        return RecordedCompare(a, b, -1);
    return strcasecmp(a, b);
}

int32_t ZqStrCmpCIN(const char* a, const char* b, uint32_t count) {
    if (Recording()) [[unlikely]]
        return RecordedCompare(a, b, count);
    return strncasecmp(a, b, count);
}

int32_t ZqSnprintf(char* buffer, uint32_t size, const char* format, ...) {
    // Formats before the mode is tested, because both modes owe the caller its buffer and the
    // recorder reads the finished text from it. The return value is the scripted result, not a
    // length.
    if (buffer != nullptr && size > 0 && format != nullptr) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(buffer, size, format, args);
        va_end(args);
    }
    if (Recording()) [[unlikely]]
        return RecordedSnprintf(buffer, size, format);
    return host.results[OpSnprintf];
}

int32_t ZqAuthorizeNewConversation(ConversationContext* ctx) {
    if (Recording()) [[unlikely]]
        return RecordedContextCall(OpAuthorizeNewConversation, ctx, {});
    return host.results[OpAuthorizeNewConversation];
}

int32_t ZqSetReceiveTimeout(ConversationContext* ctx, int32_t timeout) {
    if (Recording()) [[unlikely]]
        return RecordedContextCall(OpSetReceiveTimeout, ctx, timeout);
    return host.results[OpSetReceiveTimeout];
}

// Quiet, the buffer is neither grown nor moved, so a test gives the conversation enough capacity
// beforehand.
int32_t ZqEnlargeSendBuf(ConversationContext* ctx, uint32_t size) {
    if (Recording()) [[unlikely]]
        return RecordedEnlarge(ctx, size);
    return host.results[OpEnlargeSendBuf];
}

int32_t ZqSignalContext(ConversationContext* ctx, int32_t signal) {
    if (Recording()) [[unlikely]]
        return RecordedContextCall(OpSignalContext, ctx, signal);
    return host.results[OpSignalContext];
}

int32_t ZqThreadTidy(void) {
    if (Recording()) [[unlikely]]
        return RecordedContextCall(OpThreadTidy, nullptr, {});
    return host.results[OpThreadTidy];
}

char* ZqGetContextStoreItemCopy(ConversationContext* ctx, const char* section, const char* key) {
    if (Recording()) [[unlikely]]
        return RecordedItemCopy(ctx, section, key);
    const ConfigItem* found = FoundItem(section, key);
    if (found == nullptr) return nullptr;
    // Taken from the same allocator that ZqFree gives back to. It is neither listed as live nor
    // counted, and the added byte holds the terminator.
    auto* copy = static_cast<char*>(host.blockMalloc(found->value.size() + 1));
    if (copy != nullptr) std::memcpy(copy, found->value.c_str(), found->value.size() + 1);
    return copy;
}

int32_t ZqBxrConnect(const void* identity, const char* logPrefix, int32_t kind,
                     AsyncActionCallback callback, int32_t reserved1, int32_t reserved2,
                     int32_t reserved3) {
    if (Recording()) [[unlikely]] {
        return RecordedConnect(identity, logPrefix, kind, callback, reserved1, reserved2,
                               reserved3);
    }
    // Kept in quiet mode as well, so that a test can fetch it with RegisteredCallback and call it.
    host.callback = callback;
    return host.results[OpBxrConnect];
}

// A quiet host leaves the reply the caller placed.
int32_t ZqBxrSubmitRequest(uint32_t* tca, const void* identity, const char* logPrefix, int32_t kind,
                           ConversationContext* ctx, int32_t reserved1, const char* data,
                           uint32_t length, int32_t traceFlag, int32_t reserved2, int32_t reserved3,
                           int32_t reserved4) {
    if (Recording()) [[unlikely]] {
        return RecordedSubmit({tca, identity, logPrefix, kind, ctx, reserved1, data, length,
                               traceFlag, reserved2, reserved3, reserved4});
    }
    // The tca is not written either; of the whole RegionReply only the result counts here.
    return host.regionReply.result;
}

int32_t ZqBxrEndConversation(uint32_t tca, const void* identity, const char* logPrefix,
                             int32_t kind, ConversationContext* ctx, int32_t traceFlag,
                             int32_t reserved) {
    if (Recording()) [[unlikely]] {
        return RecordedEnd(tca, identity, logPrefix, kind, ctx, traceFlag, reserved);
    }
    return host.results[OpBxrEndConversation];
}

}  // extern "C"
