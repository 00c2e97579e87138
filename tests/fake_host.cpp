/*
 * Plays the host's C operations for tests: a test scripts results and data, runs the connector,
 * then reads back which operations were called and with what. The setters write one shared state
 * under its mutex, and the extern "C" operations record a HostCall there before they hand out the
 * scripted outputs and result. Contexts come from TestConversation, which registers its buffers in
 * a second, separately locked map, so that an operation given only a context pointer can find and
 * grow the storage behind it. A reset has to come before a test's scripting, because it restores
 * the defaults and frees the blocks still held; the fixture resets in SetUp and counts live blocks
 * in TearDown.
 */
#include "fake_host.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "connector/connector.h"

namespace {

// What ZqFormatTimestamp leaves in the caller's buffer: a terminated text, nothing at all, or a
// fill byte in every position with no null.
enum class TimestampMode { Text, Untouched, Unterminated };

// What a test scripts; a reset puts back these defaults.
struct Script {
    // Keyed by operation name; an operation without an entry returns 0. The transparent
    // std::less<> lets a string_view be looked up without building a string.
    std::map<std::string, int32_t, std::less<>> results;
    // Without a value, ZqHttpGetProtocol still succeeds but hands out a null name.
    std::optional<std::string> protocol = "WPX";
    // Without a value, the caller's pointer keeps what it held, where a missing protocol stores
    // null.
    std::optional<std::string> objectUri;
    std::optional<uint32_t> contentOffset;
    TimestampMode timestampMode = TimestampMode::Text;
    std::string timestampText = "2026-12-22 16:23:26";
    char timestampFill = 'x';
    std::optional<std::string> errorDescription;
    bool errorDescriptionInBuffer = true;
    std::map<std::pair<std::string, std::string>, std::string> config;
    RegionReply regionReply;
    std::function<void(ConversationContext*)> submitHook;
    std::function<void(ConversationContext*)> objectUriHook;
    // Makes a successful ZqEnlargeSendBuf move the buffer even when it is large enough, so that a
    // send pointer kept across the call no longer points at the live buffer.
    bool enlargeReplaces = false;
    // Allocations left until the one that fails; 0 means that none fails.
    uint32_t failCountdown = 0;
    bool failCountsItemCopies = false;
};

// The script, and what the fake recorded and handed out.
struct FakeHostState : Script {
    // Not recursive: a hook has to run after it is released, since the hook may call a setter or
    // an operation that locks it again.
    std::mutex mutex;
    std::vector<HostCall> calls;
    // Backs the pointer that ZqSimpleErrorDescription may return, so that pointer holds good only
    // until the next such call.
    std::string errorDescriptionHeld;
    // Each live block with the size asked for. The fake owns these until ZqFree takes them out or
    // a reset frees them.
    std::map<void*, size_t> blocks;
    size_t mallocCalls = 0;
    AsyncActionCallback callback = nullptr;

    ~FakeHostState() {
        for (auto& block : blocks) std::free(block.first);
    }
};

FakeHostState& Host() {
    static FakeHostState state;
    return state;
}

std::mutex registryMutex;
// Does not own the buffers: the constructor of TestConversation adds an entry and the destructor
// removes it before the buffers go.
std::map<const ConversationContext*, TestConversation::Buffers*> registry;

// Keeps a null argument apart from an empty one in the recorded call.
std::optional<std::string> TextOf(const char* text) {
    if (text == nullptr) return std::nullopt;
    return std::string(text);
}

HostCall NewCall(const char* op, const ConversationContext* ctx = nullptr,
                 std::vector<std::optional<std::string>> texts = {},
                 std::vector<int64_t> numbers = {}) {
    HostCall call;
    call.op = op;
    call.ctx = ctx;
    call.texts = std::move(texts);
    call.numbers = std::move(numbers);
    return call;
}

// Renders twice: once to measure, on a copy because vsnprintf uses up a va_list, and once to fill.
// The buffer has room for the terminator and is then cut: "%d" with 42 measures 2, allocates 3 and
// ends at size 2. The caller's args are used up afterwards.
std::string RenderedText(const char* format, va_list args) {
    if (format == nullptr) return {};
    va_list measure;
    va_copy(measure, args);
    int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0) return "<unrenderable format>";
    std::string text(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(length));
    return text;
}

// Call under the host's lock.
int32_t ScriptedResult(FakeHostState& host, std::string_view op) {
    auto found = host.results.find(op);
    return found == host.results.end() ? 0 : found->second;
}

int32_t Record(HostCall call) {
    FakeHostState& host = Host();
    std::lock_guard lock(host.mutex);
    // Read before the call is moved into the list, because the lookup needs call.op.
    int32_t result = ScriptedResult(host, call.op);
    host.calls.push_back(std::move(call));
    return result;
}

// Call under the host's lock: true when this allocation is the one to fail.
bool AllocationFails(FakeHostState& host, bool itemCopy) {
    // An item copy that is not counted neither fails nor uses up the countdown.
    if (host.failCountdown == 0 || (itemCopy && !host.failCountsItemCopies)) return false;
    // From 2, the first counted allocation leaves 1 and succeeds and the second reaches 0 and
    // fails. Later ones stop at the test for 0 above, so just one fails for each scripting.
    return --host.failCountdown == 0;
}

void* NewBlock(FakeHostState& host, size_t size) {
    // malloc(0) may return null, which would look like a failure, so one byte is asked for while
    // the map keeps the size 0.
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block != nullptr) host.blocks[block] = size;
    return block;
}

// Null for a context that no TestConversation registered. The result is used after the lock is
// released, so the conversation has to outlive the operation.
TestConversation::Buffers* BuffersOf(const ConversationContext* ctx) {
    std::lock_guard lock(registryMutex);
    auto found = registry.find(ctx);
    return found == registry.end() ? nullptr : found->second;
}

}  // namespace

// The context given to the connector together with the storage its buffer pointers refer to. The
// send storage is one byte longer than sendCapacity.
struct TestConversation::Buffers {
    ConversationContext context;
    std::unique_ptr<char[]> receive;
    std::unique_ptr<char[]> send;
    uint32_t sendCapacity = 0;
};

namespace {

constexpr unsigned char ReservedPattern = 0xA5;

// Always allocates, even for an equal or smaller capacity, which is what lets callers force a
// move. Bytes not copied over hold 0xEE, so reading unwritten space gives a recognisable value.
void GrowSendBuffer(TestConversation::Buffers& buffers, uint32_t capacity) {
    auto replacement = std::make_unique<char[]>(size_t{capacity} + 1);
    std::memset(replacement.get(), 0xEE, size_t{capacity} + 1);
    // Old contents carry over only while the context still points at this storage. Going from
    // capacity 8 to 16 copies 9 bytes, going from 8 to 4 copies 5; the one more is the extra byte
    // past the capacity.
    if (buffers.send != nullptr && buffers.context.sendBuffer == buffers.send.get()) {
        std::memcpy(replacement.get(), buffers.send.get(),
                    std::min(buffers.sendCapacity, capacity) + size_t{1});
    }
    // Frees the old storage, so the context's pointer has to be set again below.
    buffers.send = std::move(replacement);
    buffers.sendCapacity = capacity;
    buffers.context.sendBuffer = buffers.send.get();
}

// Copies a reply into the context's send buffer and sets its length, growing the storage only when
// needed: with capacity 8, a reply of 5 bytes stays in place and one of 20 grows it to exactly 20.
// No terminator is written; sendLength alone marks the end.
void PlaceReply(ConversationContext* ctx, const std::string& reply) {
    TestConversation::Buffers* buffers = BuffersOf(ctx);
    if (buffers == nullptr) {
        // ADD_FAILURE marks the test as failed but lets it run on, hence the return.
        ADD_FAILURE() << "a region reply for a context that no TestConversation owns";
        return;
    }
    auto length = static_cast<uint32_t>(reply.size());
    if (ctx->sendBuffer == nullptr || length > buffers->sendCapacity) {
        GrowSendBuffer(*buffers, length);
    }
    std::memcpy(ctx->sendBuffer, reply.data(), length);
    ctx->sendLength = length;
}

bool AllBytesAre(const unsigned char* bytes, size_t count, unsigned char value) {
    return std::all_of(bytes, bytes + count, [value](unsigned char b) { return b == value; });
}

// Stops at the first difference, at a terminator both share, or after count characters. "AB"
// against "abc" matches twice and then returns 0 - 'c', which is negative.
int CompareIgnoringCase(const char* a, const char* b, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        // tolower is undefined for negative values other than EOF, which a plain char above 127
        // could give, hence the cast.
        int left = std::tolower(static_cast<unsigned char>(a[i]));
        int right = std::tolower(static_cast<unsigned char>(b[i]));
        if (left != right) return left - right;
        if (left == 0) return 0;
    }
    return 0;
}

}  // namespace

// Ends every block the fake still holds, so pointers kept from before the reset are dead.
void ResetFakeHost() {
    FakeHostState& host = Host();
    std::lock_guard lock(host.mutex);
    for (auto& block : host.blocks) std::free(block.first);
    host.blocks.clear();
    host.calls.clear();
    // Assigns the Script part alone: the mutex cannot be assigned and is held here, and the
    // recorded state is cleared field by field.
    static_cast<Script&>(host) = Script{};
    host.mallocCalls = 0;
    host.callback = nullptr;
}

// The name is matched as text by the operation. ZqMalloc, ZqSimpleErrorDescription,
// ZqGetContextStoreItemCopy, the two comparisons and ZqBxrSubmitRequest do not return what is
// scripted here; the last takes its result from the RegionReply.
void SetResult(std::string_view op, int32_t result) {
    std::lock_guard lock(Host().mutex);
    Host().results[std::string(op)] = result;
}

// ZqHttpGetProtocol hands out a pointer into the stored string, so a change here can invalidate a
// name the connector already holds.
void SetProtocol(std::optional<std::string> name) {
    std::lock_guard lock(Host().mutex);
    Host().protocol = std::move(name);
}

void SetObjectUri(std::optional<std::string> uri) {
    std::lock_guard lock(Host().mutex);
    Host().objectUri = std::move(uri);
}

void SetContentOffset(std::optional<uint32_t> offset) {
    std::lock_guard lock(Host().mutex);
    Host().contentOffset = offset;
}

void SetTimestampText(std::string text) {
    std::lock_guard lock(Host().mutex);
    Host().timestampMode = TimestampMode::Text;
    Host().timestampText = std::move(text);
}

void SetTimestampUntouched() {
    std::lock_guard lock(Host().mutex);
    Host().timestampMode = TimestampMode::Untouched;
}

void SetTimestampUnterminated(char fill) {
    std::lock_guard lock(Host().mutex);
    Host().timestampMode = TimestampMode::Unterminated;
    Host().timestampFill = fill;
}

// Without a text, the description is built from the code: 7 gives "host error 7". With inBuffer
// false the caller's buffer stays untouched and the fake's own string is returned.
void SetErrorDescription(std::optional<std::string> text, bool inBuffer) {
    std::lock_guard lock(Host().mutex);
    Host().errorDescription = std::move(text);
    Host().errorDescriptionInBuffer = inBuffer;
}

// Without a value the item is removed and lookups return null; an empty value stays an item and
// yields an empty copy.
void SetConfigItem(std::string_view section, std::string_view key,
                   std::optional<std::string> value) {
    std::lock_guard lock(Host().mutex);
    auto name = std::make_pair(std::string(section), std::string(key));
    if (value) {
        Host().config[name] = *value;
    } else {
        Host().config.erase(name);
    }
}

void SetRegionReply(RegionReply reply) {
    std::lock_guard lock(Host().mutex);
    Host().regionReply = std::move(reply);
}

// The hook runs without the host's lock and before the scripted reply is placed, so it sees the
// send buffer as the connector left it.
void OnSubmitRequest(std::function<void(ConversationContext*)> hook) {
    std::lock_guard lock(Host().mutex);
    Host().submitHook = std::move(hook);
}

void OnObjectUri(std::function<void(ConversationContext*)> hook) {
    std::lock_guard lock(Host().mutex);
    Host().objectUriHook = std::move(hook);
}

// The replace flag matters only with result 0, because a failed enlargement returns before it
// touches the buffer.
void SetEnlargeSendBuf(int32_t result, bool replace) {
    std::lock_guard lock(Host().mutex);
    Host().results["ZqEnlargeSendBuf"] = result;
    Host().enlargeReplaces = replace;
}

// Counts from this call on: 1 fails the next allocation, and 0 cancels a failure still pending.
void FailAllocation(uint32_t nth, bool countItemCopies) {
    std::lock_guard lock(Host().mutex);
    Host().failCountdown = nth;
    Host().failCountsItemCopies = countItemCopies;
}

std::vector<HostCall> Calls() {
    std::lock_guard lock(Host().mutex);
    return Host().calls;
}

// Filters the copy that Calls returns, so moving out of it leaves the record whole.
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
    std::lock_guard lock(Host().mutex);
    return Host().calls.size();
}

void ClearCalls() {
    std::lock_guard lock(Host().mutex);
    Host().calls.clear();
}

std::vector<std::string> LogLines() {
    std::vector<std::string> lines;
    for (const HostCall& call : CallsOf("ZqFormatAndLogMsg")) lines.push_back(call.rendered);
    return lines;
}

// Relies on the order in which ZqFormatAndWriteV records its texts: file first, then format. A
// null format becomes an empty string, a null file stays absent.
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

// The bytes are those copied at the time of the call; the pointer is just the address passed and
// may no longer be valid.
std::vector<HexDump> HexDumps() {
    std::vector<HexDump> dumps;
    for (const HostCall& call : CallsOf("ZqHexDump")) {
        dumps.push_back({call.texts[0], call.texts[1].value_or(""), call.bytes,
                         static_cast<uint32_t>(call.numbers[0]), call.pointers[0]});
    }
    return dumps;
}

AsyncActionCallback RegisteredCallback() {
    std::lock_guard lock(Host().mutex);
    return Host().callback;
}

// Covers item copies as well as ZqMalloc blocks, since both come from NewBlock.
size_t LiveBlocks() {
    std::lock_guard lock(Host().mutex);
    return Host().blocks.size();
}

// Counts failed ZqMalloc calls too, but no item copies. ClearCalls leaves it alone; only a reset
// returns it to 0.
size_t MallocCalls() {
    std::lock_guard lock(Host().mutex);
    return Host().mallocCalls;
}

TestConversation::TestConversation(int32_t id, std::string_view label1, std::string_view label2,
                                   uint32_t sendCapacity)
    : buffers(std::make_unique<Buffers>()) {
    ConversationContext& context = buffers->context;
    // The whole context gets the pattern first and the known fields are set after it, so the
    // reserved areas keep the pattern that ReservedBytesIntact looks for.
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
    GrowSendBuffer(*buffers, sendCapacity);
    // Registered last, so that a lookup finds a conversation whose send buffer is already in
    // place.
    std::lock_guard lock(registryMutex);
    registry[&context] = buffers.get();
}

// Unregisters before the members are destroyed. connectorData is not released here; that is left
// to the connector or to Discard.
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

// Zeroes both fields first so that no earlier label shows through. A longer label is cut, and one
// that fills its field leaves no terminator.
void TestConversation::SetLabels(std::string_view label1, std::string_view label2) {
    ConversationContext& context = buffers->context;
    std::memset(context.label1, 0, sizeof context.label1);
    std::memset(context.label2, 0, sizeof context.label2);
    std::memcpy(context.label1, label1.data(), std::min(label1.size(), sizeof context.label1));
    std::memcpy(context.label2, label2.data(), std::min(label2.size(), sizeof context.label2));
}

// The storage is exactly as long as the message, with no terminator, so a read past the end leaves
// the allocation. contentLength is set apart from the message size, so a test can announce more
// than has arrived.
void TestConversation::Receive(std::string_view message, uint32_t contentLength) {
    buffers->receive = std::make_unique<char[]>(message.size());
    std::memcpy(buffers->receive.get(), message.data(), message.size());
    buffers->context.receiveBuffer = buffers->receive.get();
    buffers->context.receivedLength = static_cast<uint32_t>(message.size());
    buffers->context.contentLength = contentLength;
}

// receivedLength stays as it was, which gives the connector a null buffer with a length.
void TestConversation::ClearReceiveBuffer() {
    buffers->receive.reset();
    buffers->context.receiveBuffer = nullptr;
}

void TestConversation::SetReply(std::string_view reply) {
    PlaceReply(&buffers->context, std::string(reply));
}

// sendLength stays; the zero capacity makes the next reply or enlargement allocate anew.
void TestConversation::ClearSendBuffer() {
    buffers->send.reset();
    buffers->sendCapacity = 0;
    buffers->context.sendBuffer = nullptr;
}

void TestConversation::ReplaceSendBuffer(uint32_t capacity) {
    GrowSendBuffer(*buffers, capacity);
}

uint32_t TestConversation::SendCapacity() const {
    return buffers->sendCapacity;
}

bool TestConversation::ReservedBytesIntact() const {
    const ConversationContext& c = buffers->context;
    auto intact = [](const unsigned char* bytes, size_t count) {
        return AllBytesAre(bytes, count, ReservedPattern);
    };
    return intact(c.reservedA, sizeof c.reservedA) && intact(c.reservedB, sizeof c.reservedB) &&
           intact(c.reservedC, sizeof c.reservedC) && intact(c.reservedD, sizeof c.reservedD) &&
           intact(c.reservedE, sizeof c.reservedE) && intact(c.reservedF, sizeof c.reservedF);
}

// Goes through ZqFree, so the call is recorded and the block leaves the live count. Clearing the
// pointer makes a second Discard a free of null instead of a repeated free.
void TestConversation::Discard() {
    ZqFree(buffers->context.connectorData);
    buffers->context.connectorData = nullptr;
}

std::string TracedLine(const std::string& text) {
    return "Palvik connector:  [26:L1:L2] " + text;
}

// The two stores lie outside the fake's state, so ResetFakeHost does not reach them and they are
// put back to zero here.
void FakeHostTest::SetUp() {
    ResetFakeHost();
    SharedStore(RegionConnected, int32_t{0});
    SharedStore(SettingsStamp, std::time_t{0});
}

// A test that means to leave blocks sets expectedLiveBlocks; the next reset frees them.
void FakeHostTest::TearDown() {
    EXPECT_EQ(LiveBlocks(), expectedLiveBlocks) << "host blocks still live after the test";
}

extern "C" {

void* ZqMalloc(size_t size) {
    FakeHostState& host = Host();
    std::lock_guard lock(host.mutex);
    ++host.mallocCalls;
    // A scripted failure is decided before anything is allocated, and the record below then shows
    // a null block.
    void* block = AllocationFails(host, false) ? nullptr : NewBlock(host, size);
    HostCall call = NewCall("ZqMalloc");
    call.numbers = {static_cast<int64_t>(size)};
    call.pointers = {block};
    host.calls.push_back(std::move(call));
    return block;
}

int32_t ZqFree(void* block) {
    FakeHostState& host = Host();
    std::lock_guard lock(host.mutex);
    HostCall call = NewCall("ZqFree");
    call.pointers = {block};
    // Recorded before the block is looked up, so that a wrong free still shows among the calls.
    host.calls.push_back(std::move(call));
    // Freeing null returns 0 whatever result is scripted.
    if (block == nullptr) return 0;
    auto found = host.blocks.find(block);
    // An unknown address is reported and never reaches std::free, which would corrupt the heap.
    if (found == host.blocks.end()) {
        ADD_FAILURE() << "ZqFree(" << block
                      << "): not a live block of this host (freed twice, or never allocated)";
        return 22;
    }
    // The entry has to go with the block, or the next reset would free it again.
    host.blocks.erase(found);
    std::free(block);
    return ScriptedResult(host, "ZqFree");
}

int32_t ZqFormatTimestamp(time_t t, char* buffer, uint32_t size, int32_t style) {
    FakeHostState& host = Host();
    std::lock_guard lock(host.mutex);
    HostCall call = NewCall("ZqFormatTimestamp");
    call.numbers = {static_cast<int64_t>(t), size, style};
    host.calls.push_back(std::move(call));
    if (buffer == nullptr || size == 0) return ScriptedResult(host, "ZqFormatTimestamp");
    switch (host.timestampMode) {
    case TimestampMode::Text:
        // snprintf cuts to fit and terminates: the default text has 19 characters and needs 20
        // bytes, and with a size of 10 only "2026-12-2" arrives.
        std::snprintf(buffer, size, "%s", host.timestampText.c_str());
        break;
    case TimestampMode::Unterminated:
        // Fills all size bytes, so a caller that does not terminate the buffer itself would read
        // on past its end.
        std::memset(buffer, host.timestampFill, size);
        break;
    case TimestampMode::Untouched:
        break;
    }
    return ScriptedResult(host, "ZqFormatTimestamp");
}

int32_t ZqFormatAndLogMsg(const char* format, ...) {
    va_list args;
    va_start(args, format);
    HostCall call = NewCall("ZqFormatAndLogMsg", nullptr, {TextOf(format)});
    // Rendered during the call, because the arguments do not outlive it.
    call.rendered = RenderedText(format, args);
    va_end(args);
    return Record(std::move(call));
}

const char* ZqSimpleErrorDescription(int32_t code, char* buffer, uint32_t size) {
    FakeHostState& host = Host();
    std::lock_guard lock(host.mutex);
    HostCall call = NewCall("ZqSimpleErrorDescription");
    call.numbers = {code, size};
    host.calls.push_back(std::move(call));
    host.errorDescriptionHeld =
        host.errorDescription.value_or("host error " + std::to_string(code));
    if (!host.errorDescriptionInBuffer || buffer == nullptr || size == 0) {
        return host.errorDescriptionHeld.c_str();
    }
    std::snprintf(buffer, size, "%s", host.errorDescriptionHeld.c_str());
    return buffer;
}

int32_t ZqFormatAndWriteV(const char* file, int32_t reserved, const char* format, va_list args) {
    HostCall call = NewCall("ZqFormatAndWriteV", nullptr, {TextOf(file), TextOf(format)});
    call.numbers = {reserved};
    call.rendered = RenderedText(format, args);
    return Record(std::move(call));
}

int32_t ZqHexDump(const char* file, const char* heading, const void* data, uint32_t length) {
    HostCall call = NewCall("ZqHexDump", nullptr, {TextOf(file), TextOf(heading)});
    call.numbers = {length};
    call.pointers = {data};
    // Copied because the caller may change its buffer afterwards. With null data the bytes stay
    // empty while the recorded length is still the one passed.
    if (data != nullptr) call.bytes.assign(static_cast<const char*>(data), length);
    return Record(std::move(call));
}

// The name is written only when the scripted result is 0, and the three words are never written.
int32_t ZqHttpGetProtocol(ConversationContext* ctx, const char** name, uint32_t* word1,
                          uint32_t* word2, uint32_t* word3) {
    FakeHostState& host = Host();
    std::lock_guard lock(host.mutex);
    host.calls.push_back(NewCall("ZqHttpGetProtocol", ctx));
    int32_t result = ScriptedResult(host, "ZqHttpGetProtocol");
    if (result == 0 && name != nullptr) {
        *name = host.protocol ? host.protocol->c_str() : nullptr;
    }
    return result;
}

// Unlike the protocol, the URI is written even when the scripted result is an error.
int32_t ZqHttpGetObjectURI(ConversationContext* ctx, const char** uri) {
    FakeHostState& host = Host();
    std::function<void(ConversationContext*)> hook;
    int32_t result;
    {
        std::lock_guard lock(host.mutex);
        host.calls.push_back(NewCall("ZqHttpGetObjectURI", ctx));
        if (host.objectUri && uri != nullptr) *uri = host.objectUri->c_str();
        hook = host.objectUriHook;
        result = ScriptedResult(host, "ZqHttpGetObjectURI");
    }
    // Runs a copy of the hook with the lock released, so the hook may itself call the fake.
    if (hook) hook(ctx);
    return result;
}

int32_t ZqHttpGetContentOffset(ConversationContext* ctx, uint32_t* offset) {
    FakeHostState& host = Host();
    std::lock_guard lock(host.mutex);
    host.calls.push_back(NewCall("ZqHttpGetContentOffset", ctx));
    if (host.contentOffset && offset != nullptr) *offset = *host.contentOffset;
    return ScriptedResult(host, "ZqHttpGetContentOffset");
}

// The call is recorded but its scripted result is dropped: the comparison is real. Two nulls are
// equal, and one null gives 1 on either side.
int32_t ZqStrCmpCI(const char* a, const char* b) {
    Record(NewCall("ZqStrCmpCI", nullptr, {TextOf(a), TextOf(b)}));
    if (a == nullptr || b == nullptr) return a == b ? 0 : 1;
    return CompareIgnoringCase(a, b, SIZE_MAX);
}

int32_t ZqStrCmpCIN(const char* a, const char* b, uint32_t count) {
    HostCall call = NewCall("ZqStrCmpCIN", nullptr, {TextOf(a), TextOf(b)});
    call.numbers = {count};
    Record(std::move(call));
    if (a == nullptr || b == nullptr) return a == b ? 0 : 1;
    return CompareIgnoringCase(a, b, count);
}

// Returns the scripted result, not a length. The record keeps what fitted into the buffer, so a
// cut text is recorded as cut.
int32_t ZqSnprintf(char* buffer, uint32_t size, const char* format, ...) {
    HostCall call = NewCall("ZqSnprintf", nullptr, {TextOf(format)});
    call.numbers = {size};
    if (buffer != nullptr && size > 0 && format != nullptr) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(buffer, size, format, args);
        va_end(args);
        call.rendered = buffer;
    }
    return Record(std::move(call));
}

int32_t ZqAuthorizeNewConversation(ConversationContext* ctx) {
    return Record(NewCall("ZqAuthorizeNewConversation", ctx));
}

int32_t ZqSetReceiveTimeout(ConversationContext* ctx, int32_t timeout) {
    return Record(NewCall("ZqSetReceiveTimeout", ctx, {}, {timeout}));
}

int32_t ZqEnlargeSendBuf(ConversationContext* ctx, uint32_t size) {
    int32_t result = Record(NewCall("ZqEnlargeSendBuf", ctx, {}, {size}));
    TestConversation::Buffers* buffers = BuffersOf(ctx);
    if (result != 0 || buffers == nullptr) return result;
    bool replace;
    {
        std::lock_guard lock(Host().mutex);
        replace = Host().enlargeReplaces;
    }
    // With capacity 100, a size of 60 leaves the buffer alone, or moves it at capacity 100 when
    // replacing; a size of 200 grows it to 200. The capacity never shrinks here.
    if (replace || size > buffers->sendCapacity || ctx->sendBuffer == nullptr) {
        GrowSendBuffer(*buffers, std::max(size, buffers->sendCapacity));
    }
    return result;
}

int32_t ZqSignalContext(ConversationContext* ctx, int32_t signal) {
    return Record(NewCall("ZqSignalContext", ctx, {}, {signal}));
}

int32_t ZqThreadTidy(void) {
    return Record(NewCall("ZqThreadTidy"));
}

char* ZqGetContextStoreItemCopy(ConversationContext* ctx, const char* section, const char* key) {
    FakeHostState& host = Host();
    std::lock_guard lock(host.mutex);
    HostCall call = NewCall("ZqGetContextStoreItemCopy", ctx, {TextOf(section), TextOf(key)});
    char* copy = nullptr;
    auto found = host.config.end();
    if (section != nullptr && key != nullptr) found = host.config.find({section, key});
    // AllocationFails is reached only for an item that exists, so a missing item does not use up
    // the countdown. The caller frees the copy with ZqFree.
    if (found != host.config.end() && !AllocationFails(host, true)) {
        copy = static_cast<char*>(NewBlock(host, found->second.size() + 1));
        if (copy != nullptr) std::memcpy(copy, found->second.c_str(), found->second.size() + 1);
    }
    call.pointers = {copy};
    host.calls.push_back(std::move(call));
    return copy;
}

int32_t ZqBxrConnect(const void* identity, const char* logPrefix, int32_t kind,
                     AsyncActionCallback callback, int32_t reserved1, int32_t reserved2,
                     int32_t reserved3) {
    FakeHostState& host = Host();
    std::lock_guard lock(host.mutex);
    HostCall call = NewCall("ZqBxrConnect", nullptr, {TextOf(logPrefix)});
    call.numbers = {kind, reserved1, reserved2, reserved3};
    call.pointers = {identity, logPrefix};
    call.callback = callback;
    host.calls.push_back(std::move(call));
    // Kept even when the scripted result is an error.
    host.callback = callback;
    return ScriptedResult(host, "ZqBxrConnect");
}

int32_t ZqBxrSubmitRequest(uint32_t* tca, const void* identity, const char* logPrefix, int32_t kind,
                           ConversationContext* ctx, int32_t reserved1, const char* data,
                           uint32_t length, int32_t traceFlag, int32_t reserved2, int32_t reserved3,
                           int32_t reserved4) {
    HostCall call = NewCall("ZqBxrSubmitRequest", ctx, {TextOf(logPrefix)});
    call.numbers = {kind, reserved1, length, traceFlag, reserved2, reserved3, reserved4};
    call.pointers = {tca, identity, logPrefix, data};
    if (data != nullptr) call.bytes.assign(data, length);
    Record(std::move(call));
    std::function<void(ConversationContext*)> hook;
    RegionReply reply;
    {
        std::lock_guard lock(Host().mutex);
        hook = Host().submitHook;
        reply = Host().regionReply;
    }
    // The order counts: the hook first, then the reply, which may move the send buffer, and last
    // the tca. The state was copied out under the lock, so the hook's own scripting takes effect
    // from the next submit.
    if (hook) hook(ctx);
    if (reply.reply && ctx != nullptr) PlaceReply(ctx, *reply.reply);
    if (reply.tca && tca != nullptr) *tca = *reply.tca;
    return reply.result;
}

int32_t ZqBxrEndConversation(uint32_t tca, const void* identity, const char* logPrefix,
                             int32_t kind, ConversationContext* ctx, int32_t traceFlag,
                             int32_t reserved) {
    HostCall call = NewCall("ZqBxrEndConversation", ctx, {TextOf(logPrefix)});
    call.numbers = {tca, kind, traceFlag, reserved};
    call.pointers = {identity, logPrefix};
    return Record(std::move(call));
}

}  // extern "C"
