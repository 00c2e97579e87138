// A region program the host relays to over TCP or a Unix socket: where it
// is, and one blocking exchange with it. A region thread runs these; every
// wait is bounded by the backend's timeouts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "plvk-host/config/region_settings.h"
#include "plvk-host/output/metrics.h"
#include "plvk-host/wire/framing.h"
#include "zq_host.h"

// An open connection to a region program; closed when destroyed.
class BackendConnection {
public:
    explicit BackendConnection(int fd) : fd_(fd) {}
    BackendConnection(const BackendConnection&) = delete;
    BackendConnection& operator=(const BackendConnection&) = delete;
    ~BackendConnection();
    int Fd() const {
        return fd_;
    }

private:
    int fd_;
};

struct RegionOutcome {
    int32_t code = 0;  // ZqOk, ZqReplyThenClose or a failure's code
    std::optional<RegionFailure> failure;
    std::string detail;  // for the host log, when code is a failure
};

// A connection within the backend's connect timeout, in connection.
RegionOutcome ConnectToRegion(const RegionBackend& backend,
                              std::unique_ptr<BackendConnection>& connection);

// Writes the request and reads one reply into ctx's send buffer, setting
// sendLength only when the reply is whole and sound; ZqReplyThenClose for a
// reply that carries "Connection: close".
RegionOutcome ExchangeWithRegion(BackendConnection& connection, const RegionBackend& backend,
                                 ConversationContext* ctx, const char* request, size_t length);

// The host is stopping: every wait on a region ends now, and every later
// connect or exchange fails at once.
void AbortRegionExchanges();

// The fault of a reply framed in the first got bytes of reply, or nullopt
// for one that is whole and sound. Apart from the socket, so that it can be
// fuzzed.
std::optional<RegionOutcome> RegionReplyProblem(const FrameResult& frame, const char* reply,
                                                size_t got);

// The room the next read of a reply that frames as NeedMore reads into.
size_t RegionReplyRoom(const FrameResult& frame, size_t got, size_t room, size_t maxHeaderBytes);

// Whether line is "WPX/D.D NNN[ TEXT]".
bool IsRegionStatusLine(std::string_view line);
