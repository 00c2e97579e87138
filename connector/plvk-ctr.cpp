// The module's entry point: the host's events, and the module-wide data.
#include <cstring>

#include "connector/connector.h"

#define PLVK_REVISION "1.0"

// Kept in the binary for `what`/`strings`; nothing reads it.
[[gnu::used]] constinit const char Identification[] =
    "@(#)plvk-ctr revision " PLVK_REVISION " built " __DATE__ " " __TIME__;

constinit int32_t RegionConnected = 0;
constinit std::time_t SettingsStamp = 0;

// The identity proper, then the prototype body once, directly behind it.
// clang-format off
constinit const unsigned char RegionIdentity[RegionIdentitySize] = {
    0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
    'p', 'r', 'o', 't', 'o', 't', 'y', 'p', 'e',
};
// clang-format on
constinit const unsigned char PrototypeHeader[8] = {0x01, 0x00, 0x01, 0x00, 0x12, 0x00, 0x04, 0x00};
constinit const char LogPrefix[] = "Palvik connector: ";

constexpr uint32_t PrototypeMessageSize = 54;
static_assert(sizeof PrototypeHeader + (RegionIdentitySize - 8) == PrototypeMessageSize);

namespace {

int32_t ConnectRegion() {
    int32_t result = ZqBxrConnect(RegionIdentity, LogPrefix, RegionKind, AsyncAction, 0, 0, 0);
    if (result == ZqOk) {
        SharedStore(RegionConnected, int32_t{1});
    }
    return result;
}

int32_t WritePrototypeMessage(ConversationContext* ctx) {
    if (ctx == nullptr) {
        return ZqOk;
    }
    int32_t result = ZqEnlargeSendBuf(ctx, PrototypeMessageSize);
    if (result != ZqOk) {
        return result;
    }
    // The enlargement may have moved the buffer: read the pointer only now.
    char* buffer = ctx->sendBuffer;
    if (buffer == nullptr) {
        return ZqOk;
    }
    std::memcpy(buffer, PrototypeHeader, sizeof PrototypeHeader);
    std::memcpy(buffer + sizeof PrototypeHeader, RegionIdentity + 8, RegionIdentitySize - 8);
    return ZqOk;
}

int32_t MoveSettingsStamp() {
    SharedStore(SettingsStamp, std::time(nullptr));
    return ZqOk;
}

}  // namespace

extern "C" [[gnu::visibility("default")]] int32_t ConnectorMain(uint32_t event,
                                                                ConversationContext* ctx) {
    // Every request comes through event 0: test it first.
    if (event == 0) {
        return ConversationEvent(ctx);
    }
    switch (event) {
    case 1:
        return ConnectRegion();
    case 3:
        return WritePrototypeMessage(ctx);
    case 4:
    case 6:
        return MoveSettingsStamp();
    case 5:
        return ctx == nullptr ? 0 : EndConversation(ctx);
    default:
        return ZqOk;
    }
}
