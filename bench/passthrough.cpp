// plvk-passthrough: a module that relays each request to the region and does
// nothing else, so that a load run against it measures the host alone and a
// run against tonq-plvk the connector's cost on top.

#include "zq_host.h"

namespace {

struct PassthroughData {
    uint32_t tca;
    int32_t submitted;
};

const unsigned char RegionIdentity[54] = {0x00, 0x04};
const char LogPrefix[] = "Passthrough: ";
constexpr int32_t RegionKind = 8;

int32_t AsyncAction(AsyncRequest*) {
    return 0;
}

// The conversation's record, made at its first event 0; null without memory.
PassthroughData* DataOf(ConversationContext* ctx) {
    if (ctx->connectorData != nullptr) return static_cast<PassthroughData*>(ctx->connectorData);
    auto* data = static_cast<PassthroughData*>(ZqMalloc(sizeof(PassthroughData)));
    if (data == nullptr) return nullptr;
    *data = PassthroughData{0, 0};
    ctx->connectorData = data;
    return data;
}

int32_t Relay(ConversationContext* ctx, PassthroughData* data) {
    int32_t result = ZqBxrSubmitRequest(&data->tca, RegionIdentity, LogPrefix, RegionKind, ctx, 0,
                                        ctx->receiveBuffer, ctx->receivedLength, 0, 0, 0, 0);
    data->submitted = 1;
    if (result != 5) return result;
    ctx->state = ZqStateClosing;
    return 0;
}

int32_t Converse(ConversationContext* ctx) {
    if (ctx == nullptr) return 6;
    PassthroughData* data = DataOf(ctx);
    if (data == nullptr) return 7;
    if (ctx->state == ZqStateNewConversation) return ZqAuthorizeNewConversation(ctx);
    if (ctx->state == ZqStateRequestReady) return Relay(ctx, data);
    return 0;
}

int32_t End(ConversationContext* ctx) {
    if (ctx == nullptr || ctx->connectorData == nullptr) return 0;
    auto* data = static_cast<PassthroughData*>(ctx->connectorData);
    if (data->submitted == 0) return 0;
    data->submitted = 0;
    return ZqBxrEndConversation(data->tca, RegionIdentity, LogPrefix, RegionKind, ctx, 0, 0);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t ConnectorMain(uint32_t event,
                                                                        ConversationContext* ctx) {
    switch (event) {
    case 0:
        return Converse(ctx);
    case 1:
        return ZqBxrConnect(RegionIdentity, LogPrefix, RegionKind, AsyncAction, 0, 0, 0);
    case 5:
        return End(ctx);
    default:
        return 0;
    }
}
