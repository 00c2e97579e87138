// The one fake of the host: every Zq operation of host/zq_host.h, for the
// connector's unit tests, and for the micro-benchmark.
//
// Every call is recorded in order (HostCall) and answers with harmless
// defaults that a test changes only where it matters:
//   - every int32_t result is ZqOk unless SetResult(op, code) scripts another
//     (ZqBxrSubmitRequest's comes with SetRegionReply);
//   - ZqHttpGetProtocol gives "WPX" (SetProtocol: another name, or null);
//     ZqHttpGetObjectURI and ZqHttpGetContentOffset store nothing until
//     SetObjectUri / SetContentOffset;
//   - ZqFormatTimestamp writes TimestampText (SetTimestampText), or leaves the
//     buffer untouched (SetTimestampUntouched), or fills it wholly with no NUL
//     (SetTimestampUnterminated: a text, then a fill);
//   - ZqSimpleErrorDescription gives "host error <code>" (SetErrorDescription);
//   - ZqGetContextStoreItemCopy copies the item set with SetConfigItem, or
//     gives null;
//   - ZqBxrSubmitRequest places SetRegionReply's bytes in the send buffer and
//     sets *tca when asked; OnSubmitRequest runs a test's hook inside the call;
//   - OnObjectUri runs a test's hook inside ZqHttpGetObjectURI, after the URI
//     is stored (a host changing the context between two connector reads);
//   - ZqEnlargeSendBuf grows the buffer of a TestConversation when needed, or
//     always replaces it when SetEnlargeSendBuf(ZqOk, true);
//   - ZqMalloc and item copies come from one counted allocator; FailAllocation
//     makes the Nth allocation from now yield null. ZqFree of a pointer the
//     fake did not hand out is a fault (a double free shows so);
//   - a log or trace format that is not well-formed, a hex-dump heading
//     without its one offset conversion, and a dump of bytes outside the
//     received message or the reply of a TestConversation are faults too.
// The record: Calls, CallsOf, CallNames, and the rendered output LogLines,
// TraceLines, HexDumps. ClearCalls forgets the record but not the blocks.
// All of it is guarded by one mutex, so threads may call in at once.
//
// SetChecking turns the record off for a fuzz target: every call still does
// all the rest (blocks tracked, faults reported, hooks run, allocations
// failed), and hands itself to the check OnCall set for its operation, if
// any, instead of the record. SetQuiet turns the record off for a benchmark:
// no call is kept, no lock taken, no block tracked, and each operation does
// only what gives the connector its outputs. OnTraceOutput hands trace lines
// and hex dumps to a sink instead of the record, in every mode.
//
// TestConversation owns a ConversationContext and its buffers (conversation 26,
// labels L1 and L2, room for 256 reply bytes by default).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zq_host.h"

struct CtrData;

// One call of a host operation, arguments in the order they were passed.
struct HostCall {
    std::string op;                                 // "ZqHexDump", ...
    const ConversationContext* ctx = nullptr;       // the context argument, if any
    std::vector<std::optional<std::string>> texts;  // text arguments; nullopt for null
    std::vector<int64_t> numbers;                   // integer arguments
    std::vector<const void*> pointers;              // other pointers; a returned block last
    AsyncActionCallback callback = nullptr;         // ZqBxrConnect's callback
    std::string bytes;                              // copied data (dump, submitted message)
    std::string rendered;                           // the text a printf-style call produced
};

struct TraceLine {
    std::optional<std::string> file;
    std::string format;  // the format as the host received it
    std::string text;    // the line it rendered
};

struct HexDump {
    std::optional<std::string> file;
    std::string heading;
    std::string bytes;  // the count bytes at data
    uint32_t count = 0;
    const void* data = nullptr;
};

struct RegionReply {
    int32_t result = 0;
    std::optional<std::string> reply;  // placed in sendBuffer, sendLength set
    std::optional<uint32_t> tca;       // stored through the tca pointer
};

void ResetFakeHost();

void SetResult(std::string_view op, int32_t result);
void SetProtocol(std::optional<std::string> name);
void SetObjectUri(std::optional<std::string> uri);
void SetContentOffset(std::optional<uint32_t> offset);
void SetTimestampText(std::string text);
void SetTimestampUntouched();
// text holds no NUL.
void SetTimestampUnterminated(char fill, std::string text = {});
// inBuffer false: the text is handed out from the host's own storage.
void SetErrorDescription(std::optional<std::string> text, bool inBuffer = true);
// nullopt removes the item.
void SetConfigItem(std::string_view section, std::string_view key,
                   std::optional<std::string> value);
void SetRegionReply(RegionReply reply);
void OnSubmitRequest(std::function<void(ConversationContext*)> hook);
void OnObjectUri(std::function<void(ConversationContext*)> hook);
void SetEnlargeSendBuf(int32_t result, bool replace);
// What a fault the fake sees (a foreign free) is reported to; the default
// prints it and aborts.
void SetFaultHandler(void (*handler)(const std::string& fault));

// No record, but everything else; a reset turns it off again.
void SetChecking();
// While checking, each call of op is built for check alone, which must not
// call the host; null removes it.
void OnCall(std::string_view op, void (*check)(const HostCall&));
// No record, no lock, no block tracking; a reset turns it off again.
void SetQuiet();
// blockFree releases what blockMalloc gave; a reset puts back malloc and free.
void SetAllocator(void* (*blockMalloc)(size_t), void (*blockFree)(void*));
struct TraceOutput {
    void (*line)(const char* file, const char* format, va_list args);
    void (*dump)(const char* file, const char* heading, const void* data, uint32_t length);
};
// Trace lines and hex dumps go to output, not into the record; {} undoes it.
void OnTraceOutput(TraceOutput output);

// The nth allocation from now (1: the next) yields null; 0 turns it off.
// Item copies count only with countItemCopies; a failed copy reads as a
// missing item.
void FailAllocation(uint32_t nth, bool countItemCopies = false);

std::vector<HostCall> Calls();
std::vector<HostCall> CallsOf(std::string_view op);
std::vector<std::string> CallNames();
size_t CallCount();
void ClearCalls();
std::vector<std::string> LogLines();
std::vector<TraceLine> TraceLines();
// The rendered text of each trace line, in order.
std::vector<std::string> TraceTexts();
std::vector<HexDump> HexDumps();
// The callback of the last ZqBxrConnect.
AsyncActionCallback RegisteredCallback();

// Blocks handed out and not yet freed (ZqMalloc blocks and item copies).
size_t LiveBlocks();
// ZqMalloc calls and host log lines since the reset, quiet or not.
size_t MallocCalls();
size_t LogMessageCount();

// A context as the host builds one, with a receive buffer of exactly the
// message's size and a send buffer of capacity bytes plus one spare byte.
// Reserved host bytes hold a pattern that ReservedBytesIntact checks.
class TestConversation {
public:
    explicit TestConversation(int32_t id = 26, std::string_view label1 = "L1",
                              std::string_view label2 = "L2", uint32_t sendCapacity = 256);
    ~TestConversation();
    TestConversation(const TestConversation&) = delete;
    TestConversation& operator=(const TestConversation&) = delete;

    ConversationContext* Ctx() const;
    CtrData* Data() const;

    // Cut to the field; a text as long as the field is held without a NUL.
    void SetLabels(std::string_view label1, std::string_view label2);
    void Receive(std::string_view message, uint32_t contentLength = 0);
    void ClearReceiveBuffer();
    // Writes the reply and sendLength, growing the buffer when it is short.
    void SetReply(std::string_view reply);
    void ClearSendBuffer();
    // A new buffer of capacity (+1 spare) bytes, old contents copied, the rest
    // filled with 0xEE; the old buffer is released.
    void ReplaceSendBuffer(uint32_t capacity);
    uint32_t SendCapacity() const;
    bool ReservedBytesIntact() const;
    // What a host does at the very end: the connector's record is released.
    void Discard();

    struct Buffers;

private:
    std::unique_ptr<Buffers> buffers;
};
