// A region program the host relays to over TCP or a Unix socket: one
// connection to it on the loop of the conversation that uses it, and the
// exchanges over that connection. Every wait runs on a fiber of that loop
// and is bounded by the backend's timeouts; none blocks the loop.
#pragma once

#include <asio/generic/stream_protocol.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "plvk-host/config/region_settings.h"
#include "plvk-host/fiber/fiber.h"
#include "plvk-host/fiber/fiber_wait.h"
#include "plvk-host/net/transport.h"
#include "plvk-host/output/metrics.h"
#include "plvk-host/wire/framing.h"
#include "zq_host.h"

namespace plvk {

struct RegionOutcome {
    int32_t code = 0;  // ZqOk, ZqReplyThenClose, ZqClosing (abandoned) or a failure's code
    std::optional<RegionFailure> failure;
    std::string detail;  // for the host log, when code is a failure
};

// How a worker loop takes a connected backend socket onto its ring, where it
// has one: a transport the socket is released to, or null with the socket
// left to asio's reactor. The host sets it before its loops run; unset, every
// link stays with asio.
using BackendRing = std::unique_ptr<Transport> (*)(asio::generic::stream_protocol::socket& socket);
void SetBackendRing(BackendRing ring);

// One connection to a region program, held by one conversation (through a
// shared_ptr, which its pending handlers share) and used only on its loop. Between exchanges a read
// stays pending on it, so that bytes the region sends unasked, or its close, are seen without a
// system call per request; that read also takes the start of the next reply. Connected, it
// goes on its loop's ring where the loop has one (BackendRing), the waits then ending by
// the transport's events rather than asio's handlers.
class BackendLink final : public std::enable_shared_from_this<BackendLink>,
                          private TransportEvents {
public:
    using Clock = std::chrono::steady_clock;

    // Not yet connected.
    explicit BackendLink(asio::io_context& loop);
    // Over a connected stream socket of the given family (socket pairs in tests).
    BackendLink(asio::io_context& loop, int family, int fd);
    BackendLink(const BackendLink&) = delete;
    BackendLink& operator=(const BackendLink&) = delete;
    ~BackendLink();

    // The conversation no longer wants the exchange: the wait running now
    // ends at once, and the exchange returns ZqClosing; so does every later one.
    void Abandon();
    bool Abandoned() const {
        return abandoned_;
    }
    // The region closed the idle connection or sent on it unasked: the next
    // exchange fails without a byte of its request sent.
    bool SpoiledWhileIdle() const {
        return unasked_ || closedWhileIdle_;
    }

private:
    friend RegionOutcome ConnectToRegion(const RegionBackend&, BackendLink&);
    friend RegionOutcome ExchangeWithRegion(BackendLink&, const RegionBackend&,
                                            ConversationContext*, const char*, size_t);
    friend class LinkExchange;

    // The start of a reply, or what came unasked, lands here first.
    static constexpr size_t HeadBytes = 512;

    void SetDeadline(Clock::time_point at);
    void ClearDeadline() {
        deadline_ = Clock::time_point::max();
    }
    void ArmTimer(Clock::time_point at);
    void WatchWhileIdle();
    void OnHeadRead(const asio::error_code& error, size_t count);
    // Every wait of the socket ends at once, with operation_aborted.
    void CancelWaits();
    // Onto the loop's ring, where it has one; before the first exchange.
    void TakeToRing();
    Transport::Events Events() {
        return {shared_from_this(), static_cast<TransportEvents*>(this)};
    }
    void OnReadable(const asio::error_code&) override {}
    void OnRead(const asio::error_code& error, size_t count) override;
    void OnWritten(const asio::error_code& error, size_t count) override;
    void OnLingerEnded() override {}

    asio::generic::stream_protocol::socket socket_;
    // The connection once on the ring; socket_ is then closed.
    std::unique_ptr<Transport> ring_;
    // Who waits for the ring's read into the reply or its write, and what came.
    Fiber* ringWaiter_ = nullptr;
    IoResult ringResult_;
    // One timer for the link's deadlines, set again only when a deadline
    // comes before the time it is set for.
    asio::steady_timer timer_;
    // The pause between connects to a Unix socket whose backlog is full.
    asio::steady_timer pause_;
    Clock::time_point deadline_ = Clock::time_point::max();
    Clock::time_point timerAt_ = Clock::time_point::max();
    bool timedOut_ = false;
    bool abandoned_ = false;
    // The pending read into head_, and who waits for it: null while idle.
    bool headPending_ = false;
    Fiber* headWaiter_ = nullptr;
    asio::error_code headError_;
    size_t headCount_ = 0;
    // What the pending read saw while no exchange ran.
    bool unasked_ = false;
    bool closedWhileIdle_ = false;
    // No request has been written on the connection yet.
    bool fresh_ = true;
    char head_[HeadBytes];
};

// On a fiber of link's loop: connects within the backend's connect timeout.
RegionOutcome ConnectToRegion(const RegionBackend& backend, BackendLink& link);

// On a fiber of link's loop: writes the request and reads one reply into
// ctx's send buffer, setting sendLength only when the reply is whole and
// sound; ZqReplyThenClose for a reply that carries "Connection: close".
// The send buffer grows only as the reply's bytes arrive.
RegionOutcome ExchangeWithRegion(BackendLink& link, const RegionBackend& backend,
                                 ConversationContext* ctx, const char* request, size_t length);

// The fault of a reply framed in the first got bytes of reply, or nullopt
// for one that is whole and sound. Apart from the socket, so that it can be
// fuzzed.
std::optional<RegionOutcome> RegionReplyProblem(const FrameResult& frame, const char* reply,
                                                size_t got);

// The room the next read of a reply that frames as NeedMore reads into: the
// reply grows with what has come, never at once to what its header claims.
size_t RegionReplyRoom(const FrameResult& frame, size_t got, size_t room, size_t maxHeaderBytes);

// Whether line is "WPX/D.D NNN[ TEXT]".
bool IsRegionStatusLine(std::string_view line);

}  // namespace plvk
