/*
 * Creates and frees the host's conversations and keeps the buffers behind a ConversationContext.
 * The context sits inside a HostConversation, whose HostSide owns the send buffer and a copy of
 * the request line; the functions reach both from the bare context pointer. Where the send buffer
 * may move, the context's pointer is set again, so callers must read sendBuffer anew after
 * reserving or shrinking. Growth asks HostAllocationAllowed first, and a refusal is reported as
 * ZqNoMemory.
 */
#include "devhost/conversation.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <type_traits>

#include "devhost/host_codes.h"
#include "devhost/host_state.h"
#include "devhost/message.h"

static_assert(std::is_standard_layout_v<HostConversation>,
              "a context pointer must convert to its HostConversation");

HostConversation* NewHostConversation(ConversationOwner* owner) {
    if (!HostAllocationAllowed()) return nullptr;
    auto* conversation = new (std::nothrow) HostConversation{};
    if (conversation == nullptr) return nullptr;
    conversation->side = new (std::nothrow) HostSide{};
    if (conversation->side == nullptr) {
        delete conversation;
        return nullptr;
    }
    conversation->side->owner = owner;
    return conversation;
}

void FreeHostConversation(HostConversation* conversation) {
    if (conversation == nullptr) return;
    ZqFree(conversation->context.connectorData);
    delete conversation->side;
    delete conversation;
}

HostConversation* HostConversationOf(ConversationContext* ctx) {
    // Valid only for a context inside a HostConversation, of which it must be the first member.
    return reinterpret_cast<HostConversation*>(ctx);
}

int32_t ReserveSendBuffer(ConversationContext* ctx, uint64_t size) {
    if (ctx == nullptr) return ZqNoContext;
    HostSide* side = HostConversationOf(ctx)->side;
    if (size >= UINT32_MAX) return ZqNoMemory;
    // One byte more than asked for: size 54 reserves 55. The limit above keeps the sum within 32
    // bits.
    size_t needed = static_cast<size_t>(size) + 1;
    if (side->send.size() >= needed) return ZqOk;
    // Asked only when the block must grow; resizing within the capacity allocates nothing.
    if (needed > side->send.capacity() && !HostAllocationAllowed()) return ZqNoMemory;
    try {
        side->send.resize(needed);
    } catch (const std::exception&) {
        return ZqNoMemory;
    }
    ctx->sendBuffer = side->send.data();
    return ZqOk;
}

int32_t NoteReceivedMessage(ConversationContext* ctx, const FrameFields& fields, size_t headerLength) {
    if (ctx == nullptr) return ZqNoContext;
    HostSide* side = HostConversationOf(ctx)->side;
    // Cleared first, so that a message without a request line does not show the previous one's.
    side->objectUri = nullptr;
    side->protocolName = nullptr;
    side->contentOffset.reset();
    if (headerLength != 0) side->contentOffset = static_cast<uint32_t>(headerLength);
    std::optional<RequestLine> line = RequestLineOf(ctx->receiveBuffer, ctx->receivedLength);
    if (!line) return ZqOk;
    // Both texts share one block, each with its NUL: "/a" and "WPX/1.0" take 3 + 8 = 11 bytes.
    size_t needed = line->uri.size() + 1 + line->protocolName.size() + 1;
    if (needed > side->requestLine.capacity()) {
        if (!HostAllocationAllowed()) return ZqNoMemory;
        try {
            side->requestLine.reserve(std::max(needed, 2 * side->requestLine.capacity()));
        } catch (const std::exception&) {
            return ZqNoMemory;
        }
    }
    side->requestLine.resize(needed);
    char* uri = side->requestLine.data();
    std::memcpy(uri, line->uri.data(), line->uri.size());
    uri[line->uri.size()] = '\0';
    char* name = uri + line->uri.size() + 1;
    std::memcpy(name, line->protocolName.data(), line->protocolName.size());
    name[line->protocolName.size()] = '\0';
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
    // Set on both paths: the block may have moved, and after a failure data() still gives the old
    // one.
    ctx->sendBuffer = side->send.data();
}
