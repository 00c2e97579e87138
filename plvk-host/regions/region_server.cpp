// The region server: the built-in echo region and its conversation handles.
#include "plvk-host/regions/region_server.h"

#include <sys/socket.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "plvk-host/hostops/host_conversation.h"
#include "plvk-host/hostops/host_state.h"
#include "plvk-host/regions/echo_region.h"
#include "plvk-host/regions/region_backend.h"
#include "zq_host.h"

namespace {

std::atomic<AsyncActionCallback> regionCallback{nullptr};

// One open handle: the side whose requests run under it, null once that
// conversation is gone, and where they go.
struct RegionConversation {
    HostSide* side = nullptr;
    std::shared_ptr<const RegionBackend> backend;  // null: the echo region
    // Null before the first exchange, and while one runs with it.
    std::unique_ptr<BackendConnection> connection;
    // The connection of the exchange running now, -1 for none.
    int busyFd = -1;
};

// An entry's side holds the entry's handle in its regionHandle, and a side
// is named by at most that one entry.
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
    uint32_t before = side->regionHandle.load();
    if (before != 0 && before != open->first) UntieHandle(before);
    RegionConversation& conversation = open->second;
    if (conversation.side != nullptr && conversation.side != side)
        conversation.side->regionHandle.store(0);
    conversation.side = side;
    side->regionBackend = conversation.backend;
    side->regionHandle.store(open->first);
}

// The handle the request runs under: the caller's while it is open, else a
// new one. A conversation's own open handle is known without the lock.
uint32_t RegionHandleFor(HostSide* side, uint32_t held) {
    if (held != 0 && side->regionHandle.load(std::memory_order_relaxed) == held) return held;
    std::lock_guard lock(regionMutex);
    auto open = held == 0 ? openRegionConversations.end() : openRegionConversations.find(held);
    if (open == openRegionConversations.end()) {
        do {
            ++lastHandle;
        } while (lastHandle == 0 || openRegionConversations.count(lastHandle) != 0);
        open = openRegionConversations.emplace(lastHandle, RegionConversation{}).first;
        // A new region conversation goes where its side was told to send it.
        open->second.backend = side->regionBackend;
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
    if (open->second.side != nullptr) open->second.side->regionHandle.store(0);
    openRegionConversations.erase(open);
}

// Under regionMutex: the exchange running on open's connection, fd, can be
// cut short from now on; false when the conversation has already given it
// up. AbandonRegionExchange sets the flag before it takes the lock, so one of
// the two always sees the other.
bool MarkBusy(std::map<uint32_t, RegionConversation>::iterator open, const HostSide& side, int fd) {
    open->second.busyFd = fd;
    return !side.regionAbandoned.load();
}

// The request goes to the handle's backend on the connection the handle
// keeps, opened at its first request. A failure drops the connection and
// ends the region conversation, so that nothing of a broken exchange can
// reach a later request.
[[gnu::noinline, gnu::cold]] int32_t SubmitToBackend(uint32_t handle, const RegionBackend& backend,
                                                     ConversationContext* ctx, const char* data,
                                                     uint32_t length) {
    const HostSide& side = *HostConversationOf(ctx)->side;
    std::unique_ptr<BackendConnection> connection;
    bool abandoned = false;
    {
        std::lock_guard lock(regionMutex);
        auto open = openRegionConversations.find(handle);
        if (open != openRegionConversations.end()) {
            connection = std::move(open->second.connection);
            if (connection) abandoned = !MarkBusy(open, side, connection->Fd());
        }
    }
    RegionOutcome outcome;
    if (!connection) {
        outcome = ConnectToRegion(backend, connection);
        if (outcome.code == ZqOk) {
            CountRegionConnection();
            std::lock_guard lock(regionMutex);
            auto open = openRegionConversations.find(handle);
            if (open != openRegionConversations.end())
                abandoned = !MarkBusy(open, side, connection->Fd());
        }
    }
    if (outcome.code == ZqOk && !abandoned)
        outcome = ExchangeWithRegion(*connection, backend, ctx, data, length);
    std::unique_lock lock(regionMutex);
    auto open = openRegionConversations.find(handle);
    if (open != openRegionConversations.end()) open->second.busyFd = -1;
    abandoned = abandoned || side.regionAbandoned.load();
    bool failed = abandoned || (outcome.code != ZqOk && outcome.code != ZqReplyThenClose);
    if (open != openRegionConversations.end()) {
        if (failed) {
            EraseHandle(open);
        } else if (outcome.code == ZqOk && !open->second.connection) {
            // Kept for the next request; behind a close, the region is done with it.
            open->second.connection = std::move(connection);
        }
    }
    lock.unlock();
    // Closed only now that no one can cut it short any more.
    connection.reset();
    if (!failed) return outcome.code;
    ctx->sendLength = 0;
    if (abandoned) {
        LogForConversation(*ctx,
                           "region " + backend.text + ": exchange abandoned: the client left");
        return ZqClosing;
    }
    if (outcome.failure) CountRegionFailure(*outcome.failure);
    LogForConversation(*ctx, "region " + backend.text + ": " + outcome.detail);
    return outcome.code;
}

}  // namespace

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
    if (side != nullptr && side->regionHandle.load() != 0) {
        std::lock_guard lock(regionMutex);
        uint32_t handle = side->regionHandle.load();
        if (handle != 0) UntieHandle(handle);
        side->regionHandle.store(0);
    }
    FreeHostConversation(conversation);
}

void AbandonRegionExchange(HostSide* side) {
    side->regionAbandoned.store(true);
    uint32_t handle = side->regionHandle.load();
    if (handle == 0) return;
    std::lock_guard lock(regionMutex);
    auto open = openRegionConversations.find(handle);
    // The exchange's wait ends at once, as if the region had gone.
    if (open != openRegionConversations.end() && open->second.busyFd >= 0)
        ::shutdown(open->second.busyFd, SHUT_RDWR);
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
        *tca = RegionHandleFor(side, *tca);
        if (side->regionBackend != nullptr)
            return SubmitToBackend(*tca, *side->regionBackend, ctx, data, length);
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
    std::unique_lock lock(regionMutex);
    auto open = openRegionConversations.find(tca);
    if (open == openRegionConversations.end()) return ZqNoRegionConversation;
    // The backend connection closes outside the lock.
    std::unique_ptr<BackendConnection> connection = std::move(open->second.connection);
    EraseHandle(open);
    lock.unlock();
    return ZqOk;
}

}  // extern "C"
