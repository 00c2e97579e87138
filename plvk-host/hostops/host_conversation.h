// The host's record of one conversation: the context shared with the
// connector, first, so that a context pointer leads back to it, then the
// host's own side.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "plvk-host/output/output.h"
#include "plvk-host/wire/framing.h"
#include "zq_host.h"

namespace plvk {

// What the host operations ask of whoever runs the conversation.
class ConversationOwner {
public:
    // Called during the conversation's own events.
    virtual void SetReceiveTimeout(int32_t seconds) = 0;
    // May be called from any thread.
    virtual void RequestClose() = 0;

protected:
    ~ConversationOwner() = default;
};

// [Trace] items the context store answers for one conversation in place of
// the configuration's; allmax stays the configuration's. A file of nullopt
// leaves the configuration's file.
struct TraceOverride {
    std::string trace;
    std::string dataTrace;
    std::optional<std::string> file;
    // Keeps file open while the override lasts, when a control client named it.
    std::shared_ptr<const TraceFileHold> fileHold = nullptr;
};

// Defined by the region server (regions/region_side.h), which alone reads
// it; the record only carries it.
struct RegionSide;
// Null without memory.
RegionSide* NewRegionSide();
struct RegionSideFree {
    void operator()(RegionSide* region) const noexcept;
};

struct HostSide {
    ConversationOwner* owner = nullptr;
    // Taken only by the context store's reads of [Trace] items, which the
    // connector makes after a settings event, and by the control socket.
    std::mutex traceOverrideMutex;
    std::optional<TraceOverride> traceOverride;
    // The held trace file of the name the connector was last answered for
    // [Trace] file, and of the name before, under which its AsyncAction may
    // write on another thread until the event that took the new name returns;
    // null for the configuration's file. Only the conversation's events touch them.
    std::shared_ptr<const TraceFileHold> answeredTraceFile;
    std::shared_ptr<const TraceFileHold> replacedTraceFile;
    // What the message queries hand out, taken once when a message is framed:
    // the URI and protocol name point into requestLine, each NUL-terminated,
    // and stay until the next message.
    std::vector<char> requestLine;
    const char* objectUri = nullptr;
    const char* protocolName = nullptr;
    std::optional<uint32_t> contentOffset;
    // The message those answers came from and what framing read in its
    // header, for the echo region; the views point into the message.
    const char* message = nullptr;
    uint32_t messageLength = 0;
    FrameFields fields;
    // The region server's state of the conversation, made with the record.
    std::unique_ptr<RegionSide, RegionSideFree> region;
    // The send buffer; its size is the capacity sendBuffer points to.
    std::vector<char> send;
};

struct HostConversation {
    ConversationContext context;
    HostSide* side;
};

// A zeroed record with an empty send buffer, or null without memory.
HostConversation* NewHostConversation(ConversationOwner* owner);
// Releases the record, and the connector's record in connectorData with ZqFree;
// one with a region conversation goes through FreeConversationRecords.
void FreeHostConversation(HostConversation* conversation);

void SetTraceOverride(HostSide* side, std::optional<TraceOverride> override);
// What the context store answers for [Trace] key of this conversation now:
// its override or the configuration's item; nullopt when there is none.
std::optional<std::string> TraceItemFor(HostSide* side, std::string_view key);
// The same for file, as the connector asks: keeps the file it names open for it.
std::optional<std::string> TraceFileAnswer(HostSide* side);

inline HostConversation* HostConversationOf(ConversationContext* ctx) {
    return reinterpret_cast<HostConversation*>(ctx);
}

// One host-log line about the conversation: "plvk-host: [ID:LABEL1:LABEL2] text".
void LogForConversation(const ConversationContext& ctx, const std::string& text);

// Takes what the message queries and the echo region answer from the
// message in receiveBuffer (receivedLength bytes) as framing read it: its
// header is headerLength bytes, 0 when it has none; ZqNoMemory when its
// request line could not be kept.
int32_t NoteReceivedMessage(ConversationContext* ctx, const FrameFields& fields,
                            size_t headerLength);

// 0 when sendBuffer holds at least size bytes and one spare byte behind them,
// its contents kept; ZqNoMemory when it could not grow.
int32_t ReserveSendBuffer(ConversationContext* ctx, uint64_t size);

// Gives the send buffer's memory back down to size bytes (and the spare one)
// when it holds more; its first size bytes are kept.
void ShrinkSendBuffer(ConversationContext* ctx, size_t size);

}  // namespace plvk
