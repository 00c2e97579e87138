// The region server: the built-in echo region and its conversation handles.
#include <atomic>
#include <mutex>
#include <set>

#include "devhost/conversation.h"
#include "devhost/echo_region.h"
#include "devhost/host_codes.h"
#include "devhost/host_state.h"

namespace {

// Atomic because ZqBxrConnect may store it while another thread reads it through RegionCallback;
// the callback registered last wins.
std::atomic<AsyncActionCallback> regionCallback{nullptr};

// Guards the open set and lastHandle together, so that two threads are never given the same new
// handle.
std::mutex regionMutex;
std::set<uint32_t> openRegionConversations;
uint32_t lastHandle = 0;

// The handle the request runs under: the caller's while it is open, else a
// new one.
uint32_t RegionHandleFor(uint32_t held) {
    std::lock_guard lock(regionMutex);
    if (held != 0 && openRegionConversations.count(held) != 0) return held;
    // Skips 0, which stands for no conversation, and handles still open. After 4294967295 the
    // counter wraps to 0, and the next candidate is 1.
    do {
        ++lastHandle;
    } while (lastHandle == 0 || openRegionConversations.count(lastHandle) != 0);
    openRegionConversations.insert(lastHandle);
    return lastHandle;
}

}  // namespace

AsyncActionCallback RegionCallback() { return regionCallback.load(); }

// A copy in ascending order, taken under the lock; Server::Run logs from it what was left open.
std::vector<uint32_t> OpenRegionConversations() {
    std::lock_guard lock(regionMutex);
    return {openRegionConversations.begin(), openRegionConversations.end()};
}

extern "C" {

int32_t ZqBxrConnect(const void* identity, const char* logPrefix, int32_t kind, AsyncActionCallback callback,
                     int32_t reserved1, int32_t reserved2, int32_t reserved3) {
    if (callback == nullptr) return ZqBadArgument;
    regionCallback.store(callback);
    return ZqOk;
}

int32_t ZqBxrSubmitRequest(uint32_t* tca, const void* identity, const char* logPrefix, int32_t kind,
                           ConversationContext* ctx, int32_t reserved1, const char* data, uint32_t length,
                           int32_t traceFlag, int32_t reserved2, int32_t reserved3, int32_t reserved4) {
    if (ctx == nullptr) return ZqNoContext;
    if (tca == nullptr || (data == nullptr && length != 0)) return ZqBadArgument;
    try {
        *tca = RegionHandleFor(*tca);
        // The handle is already in *tca here, so a caller whose request fails from this point on
        // still has an open conversation to end.
        std::optional<EchoReply> reply = EchoReplyTo(data, length);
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

int32_t ZqBxrEndConversation(uint32_t tca, const void* identity, const char* logPrefix, int32_t kind,
                             ConversationContext* ctx, int32_t traceFlag, int32_t reserved) {
    if (tca == 0) return ZqNoRegionConversation;
    std::lock_guard lock(regionMutex);
    // erase gives 1 only for a handle still open: ending one twice returns ZqOk and then
    // ZqNoRegionConversation.
    return openRegionConversations.erase(tca) == 1 ? ZqOk : ZqNoRegionConversation;
}

}  // extern "C"
