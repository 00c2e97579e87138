// The region server's side of the host operations (ZqBxr*): the callback a
// module registered, the region conversations open, and what ends them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "plvk-host/hostops/host_conversation.h"
#include "zq_host.h"

namespace plvk {

// The callback of the last ZqBxrConnect, or null.
AsyncActionCallback RegionCallback();

// Region conversations opened by ZqBxrSubmitRequest and not yet ended.
std::vector<uint32_t> OpenRegionConversations();
size_t OpenRegionConversationCount();

// Unties the conversation from its region conversation, which stays open
// until ended, then releases the record (FreeHostConversation).
void FreeConversationRecords(HostConversation* conversation);

// At the conversation's first request, before its event 0: whether its
// requests go to the configuration's region programs rather than the echo
// region, for its whole life.
void RelayToBackends(HostSide* side, bool relays);

// The backend that takes the conversation's requests, as the log names it:
// "echo" for the echo region, nullopt when none could take them.
std::optional<std::string_view> BackendTextOf(const HostSide& side);

// From the conversation's loop, as it ends: an exchange waiting on a
// backend ends at once and its submit returns ZqClosing, the connection
// closes, and no later submit begins one.
void EndRegionExchanges(HostSide* side);

}  // namespace plvk
