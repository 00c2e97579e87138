// The least module a host can load: it accepts every event.
#include <zq_host.h>

extern "C" __attribute__((visibility("default"))) int32_t ConnectorMain(uint32_t event,
                                                                        ConversationContext* ctx) {
    return 0;
}
