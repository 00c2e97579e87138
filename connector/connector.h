// The connector's own declarations: module-wide data, the per-conversation
// record, and the functions of the entry point, conversation and trace code.
// Nothing here is exported from the module but ConnectorMain.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

#include "host/items.h"
#include "zq_host.h"

// Hidden in the declarations too, not only where defined: the module's code
// then reaches its own data directly instead of through the GOT.
#pragma GCC visibility push(hidden)

// ---- Module-wide data -------------------------------------------------------

// Shared words: written by events 1, 4 and 6, read by every conversation.
// Always touched through SharedLoad/SharedStore.
extern constinit int32_t RegionConnected;
extern constinit std::time_t SettingsStamp;

inline constexpr uint32_t RegionIdentitySize = 54;
extern const unsigned char RegionIdentity[RegionIdentitySize];
extern const char LogPrefix[];
extern const unsigned char PrototypeHeader[8];

// The number every region-server call passes after LogPrefix.
inline constexpr int32_t RegionKind = 8;

// ---- Shared words -----------------------------------------------------------

// A single word read or written whole by more than one thread; nothing else is
// ordered against it. The connector keeps no thread-local state: while one
// conversation's ZqBxrSubmitRequest waits, the host may run other
// conversations' events on the same thread.
template <class T>
T SharedLoad(T& word) {
    return std::atomic_ref<T>(word).load(std::memory_order_relaxed);
}
template <class T>
void SharedStore(T& word, T value) {
    std::atomic_ref<T>(word).store(value, std::memory_order_relaxed);
}

// ---- Connector data ---------------------------------------------------------

inline constexpr uint16_t CtrDataMagic = 0xB1E5;

// The connector's record for one conversation, behind connectorData.
// shutdownRequested, trace and traceFile are also touched by AsyncAction on
// another thread: always whole words, through std::atomic_ref.
struct CtrData {
    uint16_t magic;
    int32_t regionConversationOpen;
    int32_t threadTidyNeeded;
    uint32_t tca;
    int32_t shutdownRequested;
    std::time_t settingsStamp;
    int32_t trace;
    int32_t dataTrace;
    uint32_t allMax;
    char* traceFile;
    // Threads other than the conversation's own that may be reading traceFile
    // right now; a replaced name is freed only once this is 0.
    uint32_t traceFileReaders;
};

extern const CtrData CtrDataTemplate;

// ZqOk with a new record in ctx->connectorData; ZqNoContext without ctx, ZqNoMemory
// without memory.
int32_t CreateCtrData(ConversationContext* ctx);

// The record in connectorData, published by CreateCtrData; may be null.
inline CtrData* ConnectorData(const ConversationContext* ctx) {
    auto& slot = const_cast<void*&>(ctx->connectorData);
    return static_cast<CtrData*>(std::atomic_ref<void*>(slot).load(std::memory_order_acquire));
}
// The record when it carries CtrDataMagic, else null.
inline CtrData* ValidCtrData(const ConversationContext* ctx) {
    CtrData* data = ConnectorData(ctx);
    return data != nullptr && data->magic == CtrDataMagic ? data : nullptr;
}

// The conversation's trace file name, null for the host's default output.
const char* TraceFileName(CtrData* data);
// Puts replacement in place of the held name and returns the old one (or
// null) once no reader on another thread can still be using it.
char* SwapTraceFile(CtrData* data, char* replacement);

// Held by a thread other than the conversation's own while it uses traceFile.
struct TraceFileReadGuard {
    explicit TraceFileReadGuard(CtrData* record);
    ~TraceFileReadGuard();
    TraceFileReadGuard(const TraceFileReadGuard&) = delete;
    TraceFileReadGuard& operator=(const TraceFileReadGuard&) = delete;
    CtrData* data;
};

// ---- Conversation code ------------------------------------------------------

// Event 0: ZqNotConnected while not connected to the region server, CreateCtrData's
// failure, else ProcessConversation's result.
int32_t ConversationEvent(ConversationContext* ctx);
int32_t ProcessConversation(ConversationContext* ctx);
int32_t EndConversation(ConversationContext* ctx);
extern "C" int32_t AsyncAction(AsyncRequest* request);

// The two words of a reply line that the "returning" trace line shows.
struct ReplyWords {
    char first[10];
    char second[20];
};
ReplyWords ReplyWordsOf(ConversationContext* ctx);

// ---- Trace code -------------------------------------------------------------

int32_t ReadTraceSettings(ConversationContext* ctx);
int32_t TraceMessage(ConversationContext* ctx, const char* format, ...) ZQ_PRINTF(2, 3);
int32_t TraceData(ConversationContext* ctx, int32_t direction);

// allmax as a 32-bit unsigned number on every word size: true with *value
// set, false when anything but the number's end stands after it.
bool AllMaxFromText(const char* text, uint32_t* value);

#pragma GCC visibility pop
