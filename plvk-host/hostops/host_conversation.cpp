#include "plvk-host/hostops/host_conversation.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "plvk-host/config/config.h"
#include "plvk-host/hostops/host_state.h"
#include "plvk-host/output/output.h"
#include "zq_host.h"

namespace plvk {

// HostConversationOf casts one pointer to the other, which holds only while the struct is standard
// layout and context stays its first member.
static_assert(std::is_standard_layout_v<HostConversation>,
              "a context pointer must convert to its HostConversation");

HostConversation* NewHostConversation(ConversationOwner* owner) {
    if (!HostAllocationAllowed()) return nullptr;
    auto* conversation = new (std::nothrow) HostConversation{};
    if (conversation == nullptr) return nullptr;
    conversation->side = new (std::nothrow) HostSide{};
    if (conversation->side != nullptr) conversation->side->region.reset(NewRegionSide());
    if (conversation->side == nullptr || !conversation->side->region) {
        delete conversation->side;
        delete conversation;
        return nullptr;
    }
    conversation->side->owner = owner;
    return conversation;
}

void FreeHostConversation(HostConversation* conversation) {
    if (conversation == nullptr) return;
    // Given back through ZqFree, not free, so that the count behind LiveBlocks drops with it.
    ZqFree(conversation->context.connectorData);
    delete conversation->side;
    delete conversation;
}

int32_t ReserveSendBuffer(ConversationContext* ctx, uint64_t size) {
    if (ctx == nullptr) return ZqNoContext;
    HostSide* side = HostConversationOf(ctx)->side;
    if (size >= UINT32_MAX) return ZqNoMemory;
    size_t needed = static_cast<size_t>(size) + 1;
    if (side->send.size() >= needed) return ZqOk;
    // Growth within the capacity allocates nothing, so it is not counted as an allocation. A size
    // of 100 needs 101 bytes; a buffer already that large returned above.
    if (needed > side->send.capacity() && !HostAllocationAllowed()) return ZqNoMemory;
    try {
        side->send.resize(needed);
    } catch (const std::exception&) {
        return ZqNoMemory;
    }
    ctx->sendBuffer = side->send.data();
    return ZqOk;
}

int32_t NoteReceivedMessage(ConversationContext* ctx, const FrameFields& fields,
                            size_t headerLength) {
    if (ctx == nullptr) return ZqNoContext;
    HostSide* side = HostConversationOf(ctx)->side;
    // Everything is cleared before the first return and before requestLine can move, so a failure
    // leaves no answer pointing at the previous message.
    side->objectUri = nullptr;
    side->protocolName = nullptr;
    side->contentOffset.reset();
    side->message = nullptr;
    side->messageLength = 0;
    side->fields = {};
    if (headerLength == 0 || ctx->receiveBuffer == nullptr) return ZqOk;
    side->contentOffset = static_cast<uint32_t>(headerLength);
    side->message = ctx->receiveBuffer;
    side->messageLength = ctx->receivedLength;
    side->fields = fields;
    // Without a protocol name the content offset is still answered, while the URI and protocol
    // queries report ZqNoRequestLine.
    if (fields.protocolName.empty()) return ZqOk;
    // Both texts share one block, each with its NUL: "/a" and "HTTP/1.1" need 2 + 1 + 8 + 1 = 12
    // bytes, and the name starts at offset 3.
    size_t needed = fields.uri.size() + 1 + fields.protocolName.size() + 1;
    // The buffer only grows, so that a conversation's requests of about the
    // same size do not touch the allocator.
    if (needed > side->requestLine.size()) {
        if (!HostAllocationAllowed()) return ZqNoMemory;
        try {
            side->requestLine.resize(std::max(needed, 2 * side->requestLine.size()));
        } catch (const std::exception&) {
            return ZqNoMemory;
        }
    }
    char* uri = side->requestLine.data();
    std::memcpy(uri, fields.uri.data(), fields.uri.size());
    uri[fields.uri.size()] = '\0';
    char* name = uri + fields.uri.size() + 1;
    std::memcpy(name, fields.protocolName.data(), fields.protocolName.size());
    name[fields.protocolName.size()] = '\0';
    side->objectUri = uri;
    side->protocolName = name;
    return ZqOk;
}

void ShrinkSendBuffer(ConversationContext* ctx, size_t size) {
    if (ctx == nullptr) return;
    HostSide* side = HostConversationOf(ctx)->side;
    if (side->send.size() <= size + 1) return;
    try {
        side->send.resize(size + 1);
        side->send.shrink_to_fit();
    } catch (const std::exception&) {
        // The larger block stays; it is given back at the conversation's end.
    }
    // shrink_to_fit may have moved the bytes, so the connector's pointer is taken anew.
    ctx->sendBuffer = side->send.data();
}

void SetTraceOverride(HostSide* side, std::optional<TraceOverride> override) {
    std::lock_guard lock(side->traceOverrideMutex);
    side->traceOverride = std::move(override);
}

std::optional<std::string> TraceItemFor(HostSide* side, std::string_view key) {
    if (side != nullptr) {
        std::lock_guard lock(side->traceOverrideMutex);
        if (const std::optional<TraceOverride>& override = side->traceOverride) {
            // The text is copied out before the lock is released, so a concurrent SetTraceOverride
            // cannot change it under the caller.
            if (key == "trace") return override->trace;
            if (key == "data-trace") return override->dataTrace;
            if (key == "file" && override->file) return override->file;
        }
    }
    std::shared_ptr<const HostConfig> config = CurrentConfig();
    const IniItem* item = FindIniItem(config->items, "Trace", key);
    if (item == nullptr) return std::nullopt;
    return item->value;
}

std::optional<std::string> TraceFileAnswer(HostSide* side) {
    if (side == nullptr) return TraceItemFor(nullptr, "file");
    std::optional<std::string> answer;
    std::shared_ptr<const TraceFileHold> hold;
    {
        std::lock_guard lock(side->traceOverrideMutex);
        if (side->traceOverride && side->traceOverride->file) {
            answer = side->traceOverride->file;
            hold = side->traceOverride->fileHold;
        }
    }
    if (!answer) answer = TraceItemFor(nullptr, "file");
    // Holds shift by one per answer: after files A, B and then the configuration's, answered is
    // null and replaced holds B, while A's hold is dropped. It comes after the lookup, so an
    // exception there leaves both as they were.
    side->replacedTraceFile = std::exchange(side->answeredTraceFile, std::move(hold));
    return answer;
}

void LogForConversation(const ConversationContext& ctx, const std::string& text) {
    WriteHostLogLine("plvk-host: [" + std::to_string(ctx.conversationId) + ":" + ctx.label1 + ":" +
                     ctx.label2 + "] " + text);
}

}  // namespace plvk
