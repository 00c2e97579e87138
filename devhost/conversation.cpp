#include "devhost/conversation.h"

#include <new>
#include <type_traits>

#include "devhost/host_codes.h"

static_assert(std::is_standard_layout_v<HostConversation>,
              "a context pointer must convert to its HostConversation");

HostConversation* NewHostConversation(ConversationOwner* owner) {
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
    return reinterpret_cast<HostConversation*>(ctx);
}

int32_t ReserveSendBuffer(ConversationContext* ctx, uint64_t size) {
    if (ctx == nullptr) return ZqNoContext;
    HostSide* side = HostConversationOf(ctx)->side;
    if (size >= UINT32_MAX) return ZqNoMemory;
    size_t needed = static_cast<size_t>(size) + 1;
    if (side->send.size() >= needed) return ZqOk;
    try {
        side->send.resize(needed);
    } catch (const std::exception&) {
        return ZqNoMemory;
    }
    ctx->sendBuffer = side->send.data();
    return ZqOk;
}
