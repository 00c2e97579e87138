// Host-wide counts and registrations, kept by the host operations and read by
// the server and at shutdown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zq_host.h"

namespace plvk {

// False for the one allocation through the host allocator (ZqMalloc and the
// context-store copies, send and request-line buffer growth, conversation
// records) that PLVK_HOST_FAIL_ALLOCATION=N names: the Nth since start-up.
// A test knob; without it every allocation is allowed.
bool HostAllocationAllowed();

// Blocks from ZqMalloc and context-store copies not yet released.
int64_t LiveBlocks();

uint64_t ThreadTidyCount();

// Conversations the server holds open; ZqAuthorizeNewConversation compares
// it with max-conversations.
void AddLiveConversations(int64_t delta);
int64_t LiveConversations();

}  // namespace plvk
