// The region server's state of one conversation, which its HostSide carries
// (side->region) from the record's making to its freeing.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "plvk-host/config/region_settings.h"

namespace plvk {

class BackendClaim;
class BackendLink;

struct RegionSide {
    // The region conversation the requests run under, 0 for none. Written
    // only under the region server's lock, which ZqBxrEndConversation takes
    // from any thread; read without it on the conversation's own thread.
    std::atomic<uint32_t> handle{0};
    // Set at the first relayed request when the configuration names region
    // programs; the region server then chooses one for the conversation's
    // whole life and holds its place in claim, given back when the records
    // are freed.
    bool relaysToBackend = false;
    std::shared_ptr<BackendClaim> claim;
    // A connect to the claimed backend has succeeded once: a later failure
    // no longer moves the conversation to another backend.
    bool connected = false;
    // The backend of the region conversation in handle, or, while that is 0,
    // the one the next region conversation is to use; null for the echo
    // region, or when no backend could take the conversation. Only the
    // conversation's events touch it.
    std::shared_ptr<const RegionBackend> backend;
    // The connection to the backend, for the handle in linkHandle; the
    // conversation is ending once abandoned is set, and no exchange begins.
    // Only the conversation's loop touches these.
    std::shared_ptr<BackendLink> link;
    uint32_t linkHandle = 0;
    bool abandoned = false;
};

}  // namespace plvk
