// The region server: the built-in echo region and its conversation handles.
#include "plvk-host/regions/region_server.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "plvk-host/fiber/fiber.h"
#include "plvk-host/hostops/host_conversation.h"
#include "plvk-host/hostops/host_state.h"
#include "plvk-host/regions/backend_pool.h"
#include "plvk-host/regions/echo_region.h"
#include "plvk-host/regions/region_backend.h"
#include "plvk-host/regions/region_side.h"
#include "zq_host.h"

namespace plvk {

namespace {

std::atomic<AsyncActionCallback> regionCallback{nullptr};

// One open handle: the side whose requests run under it, null once that
// conversation is gone, and where they go. The connection itself is the
// side's, touched only by its loop, so that a request takes no lock.
struct RegionConversation {
    HostSide* side = nullptr;
    std::shared_ptr<const RegionBackend> backend;  // null: the echo region
};

// An entry's side holds the entry's handle in its regionHandle, and a side
// is named by at most that one entry. Taken when a region conversation
// begins and ends, never per request.
std::mutex regionMutex;
std::map<uint32_t, RegionConversation> openRegionConversations;
uint32_t lastHandle = 0;

// Under regionMutex: the entry of handle no longer names a side.
void UntieHandle(uint32_t handle) {
    auto open = openRegionConversations.find(handle);
    if (open != openRegionConversations.end()) open->second.side = nullptr;
}

// Under regionMutex: open becomes side's handle, whichever side held it or
// whichever handle side held before.
void TieHandle(std::map<uint32_t, RegionConversation>::iterator open, HostSide* side) {
    uint32_t before = side->region->handle.load();
    if (before != 0 && before != open->first) UntieHandle(before);
    RegionConversation& conversation = open->second;
    if (conversation.side != nullptr && conversation.side != side)
        conversation.side->region->handle.store(0);
    conversation.side = side;
    side->region->backend = conversation.backend;
    side->region->handle.store(open->first);
}

// The handle the request runs under: the caller's while it is open, else a
// new one. A conversation's own open handle is known without the lock.
uint32_t RegionHandleFor(HostSide* side, uint32_t held) {
    if (held != 0 && side->region->handle.load(std::memory_order_relaxed) == held) return held;
    std::lock_guard lock(regionMutex);
    auto open = held == 0 ? openRegionConversations.end() : openRegionConversations.find(held);
    if (open == openRegionConversations.end()) {
        do {
            ++lastHandle;
        } while (lastHandle == 0 || openRegionConversations.count(lastHandle) != 0);
        open = openRegionConversations.emplace(lastHandle, RegionConversation{}).first;
        // A new region conversation goes where its side was told to send it.
        open->second.backend = side->region->backend;
    }
    TieHandle(open, side);
    return open->first;
}

// The received message is read from what framing recorded; other bytes a
// caller hands over are read here.
std::optional<EchoReply> ReplyTo(const HostSide& side, const char* data, uint32_t length) {
    if (data != nullptr && data == side.message && length == side.messageLength) {
        uint32_t offset = *side.contentOffset;
        return EchoReplyTo(side.fields, std::string_view(data + offset, length - offset));
    }
    return EchoReplyTo(data, length);
}

// Under regionMutex: the region conversation of handle is over.
void EraseHandle(std::map<uint32_t, RegionConversation>::iterator open) {
    if (open->second.side != nullptr) open->second.side->region->handle.store(0);
    openRegionConversations.erase(open);
}

void EndHandle(uint32_t handle) {
    std::lock_guard lock(regionMutex);
    auto open = openRegionConversations.find(handle);
    if (open != openRegionConversations.end()) EraseHandle(open);
}

// On the side's loop: its connection closes, and whatever waits on it ends.
void DropLink(HostSide& side) {
    std::shared_ptr<BackendLink> link = side.region->link;
    side.region->link.reset();
    side.region->linkHandle = 0;
    if (link) link->Abandon();
}

// The side's connection for handle: the one it keeps, or a new one made on
// the fiber's loop, null without memory. A connection of an earlier handle
// is closed: nothing of it may reach a later region conversation.
std::shared_ptr<BackendLink> LinkFor(HostSide& side, uint32_t handle, Fiber& fiber, bool& made) {
    made = false;
    if (side.region->link && side.region->linkHandle == handle) return side.region->link;
    DropLink(side);
    auto link = std::make_shared<BackendLink>(fiber.Loop());
    side.region->link = link;
    side.region->linkHandle = handle;
    made = true;
    return link;
}

BackendClaim* ClaimOf(const HostSide& side) {
    return side.region->claim.get();
}

// The side's place on a backend, taken once: at its first relayed request.
void ClaimBackend(HostSide& side) {
    std::shared_ptr<BackendClaim> claim = RegionBackendPool().Claim();
    side.region->backend = claim ? claim->Backend() : nullptr;
    side.region->claim = std::move(claim);
}

void CountFailure(const HostSide& side, RegionFailure failure) {
    if (BackendClaim* claim = ClaimOf(side))
        claim->Entry().failures[static_cast<int>(failure)].fetch_add(1, std::memory_order_relaxed);
}

// The conversation, and its region conversation of handle, go to claim's
// backend from here on.
void MoveToBackend(HostSide& side, uint32_t handle, std::shared_ptr<BackendClaim> claim) {
    side.region->backend = claim->Backend();
    side.region->claim = std::move(claim);
    std::lock_guard lock(regionMutex);
    auto open = openRegionConversations.find(handle);
    if (open != openRegionConversations.end()) open->second.backend = side.region->backend;
}

// Connects link to the side's backend. While the conversation has never
// connected, a backend that fails gives way to the next one that may take
// it, each tried once: nothing has been sent, so nothing is sent twice. A
// connect the host itself had no resources for fails the request alone: the
// backend is neither blamed nor passed over, as the next would fare no better.
RegionOutcome ConnectForConversation(uint32_t handle, HostSide& side, BackendLink& link,
                                     const ConversationContext& ctx) {
    BackendPool& pool = RegionBackendPool();
    std::vector<const BackendEntry*> tried;
    for (;;) {
        BackendClaim& claim = *ClaimOf(side);
        RegionOutcome outcome = ConnectToRegion(*side.region->backend, link);
        if (outcome.code == ZqOk) {
            pool.NoteConnected(claim.Entry());
            side.region->connected = true;
            return outcome;
        }
        if (outcome.failure != RegionFailure::Unavailable) return outcome;
        pool.NoteConnectFailed(claim.Entry());
        if (side.region->connected) return outcome;
        tried.push_back(&claim.Entry());
        // Down ones failed of late; trying them would only delay the answer.
        std::shared_ptr<BackendClaim> next = pool.Claim(tried, false);
        if (!next) return outcome;
        CountFailure(side, RegionFailure::Unavailable);
        LogForConversation(ctx, "region " + side.region->backend->text + ": " + outcome.detail +
                                    "; trying " + next->Backend()->text);
        MoveToBackend(side, handle, std::move(next));
    }
}

// What a relayed request's exchange came to, the side's connection kept or
// dropped behind it.
RegionOutcome ExchangeOnLink(uint32_t handle, HostSide& side, ConversationContext* ctx,
                             const char* data, uint32_t length) {
    if (side.region->abandoned) return {ZqClosing, std::nullopt, {}};
    if (side.region->backend == nullptr)
        return {ZqRegionUnavailable, RegionFailure::Unavailable,
                "no backend takes new conversations: every one is draining"};
    Fiber* fiber = Fiber::Current();
    if (fiber == nullptr)
        return {ZqRegionUnavailable, RegionFailure::Unavailable,
                "not called from a conversation's event"};
    bool made = false;
    std::shared_ptr<BackendLink> link = LinkFor(side, handle, *fiber, made);
    RegionOutcome outcome;
    if (made) outcome = ConnectForConversation(handle, side, *link, *ctx);
    if (outcome.code == ZqOk)
        outcome = ExchangeWithRegion(*link, *side.region->backend, ctx, data, length);
    // Behind a close the region is done with the connection.
    if (outcome.code != ZqOk) DropLink(side);
    return outcome;
}

// The request goes to the handle's backend on the connection the side
// keeps, opened at its first request. A failure drops the connection and
// ends the region conversation, so that nothing of a broken exchange can
// reach a later request.
[[gnu::noinline]] int32_t SubmitToBackend(uint32_t handle, HostSide& side, ConversationContext* ctx,
                                          const char* data, uint32_t length) {
    ctx->sendLength = 0;
    RegionOutcome outcome = ExchangeOnLink(handle, side, ctx, data, length);
    if (outcome.code == ZqOk || outcome.code == ZqReplyThenClose) return outcome.code;
    EndHandle(handle);
    ctx->sendLength = 0;
    // Abandoned: the conversation is ending, and says why itself.
    if (outcome.code == ZqClosing) return ZqClosing;
    if (outcome.failure) CountFailure(side, *outcome.failure);
    std::string where = side.region->backend ? "region " + side.region->backend->text : "region";
    LogForConversation(*ctx, where + ": " + outcome.detail);
    return outcome.code;
}

}  // namespace

RegionSide* NewRegionSide() {
    return new (std::nothrow) RegionSide{};
}

void RegionSideFree::operator()(RegionSide* region) const noexcept {
    delete region;
}

void RelayToBackends(HostSide* side, bool relays) {
    side->region->relaysToBackend = relays;
}

std::optional<std::string_view> BackendTextOf(const HostSide& side) {
    if (!side.region->relaysToBackend) return "echo";
    if (side.region->backend) return std::string_view(side.region->backend->text);
    return std::nullopt;
}

AsyncActionCallback RegionCallback() {
    return regionCallback.load();
}

std::vector<uint32_t> OpenRegionConversations() {
    std::lock_guard lock(regionMutex);
    std::vector<uint32_t> handles;
    handles.reserve(openRegionConversations.size());
    for (const auto& entry : openRegionConversations) handles.push_back(entry.first);
    return handles;
}

size_t OpenRegionConversationCount() {
    std::lock_guard lock(regionMutex);
    return openRegionConversations.size();
}

void FreeConversationRecords(HostConversation* conversation) {
    if (conversation == nullptr) return;
    // Only the conversation's own thread ties a handle to its side, and it is
    // the one freeing it now.
    HostSide* side = conversation->side;
    if (side != nullptr && side->region->handle.load() != 0) {
        std::lock_guard lock(regionMutex);
        uint32_t handle = side->region->handle.load();
        if (handle != 0) UntieHandle(handle);
        side->region->handle.store(0);
    }
    // Its backend counts it no more.
    if (side != nullptr) side->region->claim.reset();
    FreeHostConversation(conversation);
}

void EndRegionExchanges(HostSide* side) {
    side->region->abandoned = true;
    DropLink(*side);
}

extern "C" {

int32_t ZqBxrConnect(const void* identity, const char* logPrefix, int32_t kind,
                     AsyncActionCallback callback, int32_t reserved1, int32_t reserved2,
                     int32_t reserved3) {
    if (callback == nullptr) return ZqBadArgument;
    regionCallback.store(callback);
    return ZqOk;
}

int32_t ZqBxrSubmitRequest(uint32_t* tca, const void* identity, const char* logPrefix, int32_t kind,
                           ConversationContext* ctx, int32_t reserved1, const char* data,
                           uint32_t length, int32_t traceFlag, int32_t reserved2, int32_t reserved3,
                           int32_t reserved4) {
    if (ctx == nullptr) return ZqNoContext;
    if (tca == nullptr || (data == nullptr && length != 0)) return ZqBadArgument;
    try {
        HostSide* side = HostConversationOf(ctx)->side;
        if (side->region->relaysToBackend && !side->region->claim && !side->region->abandoned)
            ClaimBackend(*side);
        *tca = RegionHandleFor(side, *tca);
        if (side->region->relaysToBackend) return SubmitToBackend(*tca, *side, ctx, data, length);
        std::optional<EchoReply> reply = ReplyTo(*side, data, length);
        if (!reply) return ZqBadRegionRequest;
        size_t replyLength = EchoReplyLength(*reply);
        int32_t reserved = ReserveSendBuffer(ctx, replyLength);
        if (reserved != ZqOk) return reserved;
        // The request is the received message, never the send buffer, so the
        // reply goes straight into place.
        WriteEchoReply(*reply, ctx->sendBuffer);
        ctx->sendLength = static_cast<uint32_t>(replyLength);
        return reply->closeAfter ? ZqReplyThenClose : ZqOk;
    } catch (const std::exception&) {
        return ZqNoMemory;
    }
}

int32_t ZqBxrEndConversation(uint32_t tca, const void* identity, const char* logPrefix,
                             int32_t kind, ConversationContext* ctx, int32_t traceFlag,
                             int32_t reserved) {
    if (tca == 0) return ZqNoRegionConversation;
    {
        std::lock_guard lock(regionMutex);
        auto open = openRegionConversations.find(tca);
        if (open == openRegionConversations.end()) return ZqNoRegionConversation;
        EraseHandle(open);
    }
    // Its connection, touched only by its conversation's loop, closes there:
    // at the side's next request, which finds it of another handle, or at
    // the conversation's end.
    return ZqOk;
}

}  // extern "C"

}  // namespace plvk
