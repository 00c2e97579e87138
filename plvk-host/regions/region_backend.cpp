#include "plvk-host/regions/region_backend.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <asio/connect.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "plvk-host/base/error_text.h"
#include "plvk-host/base/text.h"
#include "plvk-host/fiber/fiber_wait.h"
#include "plvk-host/hostops/host_conversation.h"
#include "plvk-host/wire/framing.h"
#include "zq_host.h"

namespace plvk {

namespace {

using Clock = std::chrono::steady_clock;
using Endpoint = asio::generic::stream_protocol::endpoint;

// The first room of a reply beyond its head; a longer one grows as it comes.
constexpr size_t InitialReply = 4096;
// A Unix socket whose backlog is full refuses at once; the connect is tried
// again this often until the connect timeout.
constexpr std::chrono::milliseconds UnixRetry{10};

std::atomic<BackendRing> backendRing{nullptr};

RegionOutcome Failed(int32_t code, RegionFailure failure, std::string detail) {
    return {code, failure, std::move(detail)};
}

RegionOutcome Unavailable(std::string detail) {
    return Failed(ZqRegionUnavailable, RegionFailure::Unavailable, std::move(detail));
}

// Carries no failure cause: the conversation gave up, the backend did not fail.
RegionOutcome Abandoned() {
    return {ZqClosing, std::nullopt, "abandoned"};
}

RegionOutcome Closed(bool midReply) {
    return Failed(
        ZqRegionClosed, RegionFailure::Closed,
        midReply ? "closed the connection mid-reply" : "closed the connection before replying");
}

RegionOutcome NoReplyInTime(const RegionBackend& backend) {
    return Failed(ZqRegionTimedOut, RegionFailure::Timeout,
                  "no reply within " + SecondsText(backend.replyTimeout));
}

// The host out of descriptors, buffers or memory for the socket: its own
// limit, which says nothing of the backend.
bool HostShortOf(const asio::error_code& error) {
    if (error.category() != asio::system_category()) return false;
    int value = error.value();
    return value == EMFILE || value == ENFILE || value == ENOBUFS || value == ENOMEM;
}

RegionOutcome HostShort(const std::string& what) {
    return Failed(ZqRegionUnavailable, RegionFailure::HostResources,
                  what + " (the host's own limit; the backend is not blamed)");
}

RegionOutcome ConnectTimedOut(const RegionBackend& backend) {
    return Unavailable("connect timed out after " + SecondsText(backend.connectTimeout));
}

RegionOutcome BadReply(std::string what) {
    return Failed(ZqBadRegionReply, RegionFailure::BadReply, "bad reply: " + std::move(what));
}

// Send errors that mean the other end has gone; they are reported as a plain close, without the
// system's error text.
bool PeerGone(const asio::error_code& error) {
    return error == asio::error::broken_pipe || error == asio::error::connection_reset ||
           error == asio::error::not_connected;
}

// Whether what framing refused was over a limit rather than malformed.
bool OverLimit(FrameStatus status) {
    return status == FrameStatus::HeaderTooLong || status == FrameStatus::ContentTooLong;
}

Endpoint UnixEndpoint(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The last byte of sun_path stays zero as the terminator. ConnectToRegion refuses a path that
    // would be cut here.
    std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
    return {&address, sizeof address};
}

}  // namespace

// The steps of one connect or exchange on the current fiber, each bounded by
// the link's deadline and ended at once by Abandon.
class LinkExchange {
public:
    LinkExchange(BackendLink& link, Fiber& fiber) : link_(link), fiber_(fiber) {}

    // True when the wait was cut short, by the deadline or by Abandon.
    bool Cut() const {
        return link_.abandoned_ || link_.timedOut_;
    }

    // Start gets a resumer to pass as the completion handler of one asio operation, and the fiber
    // goes on when that operation completes. A cancelled operation completes too, with an error,
    // which is how Abandon and the deadline wake the fiber.
    template <class Start>
    IoResult Await(Start&& start) {
        return AwaitIo(fiber_, std::forward<Start>(start));
    }

    asio::error_code Connect(const Endpoint& endpoint) {
        asio::error_code error;
        // Drops what an earlier address left behind. The socket is opened anew because the next
        // address may be of another family, such as IPv6 after IPv4.
        link_.socket_.close(error);
        link_.socket_.open(asio::generic::stream_protocol(endpoint.protocol()), error);
        if (error) return error;
        IoResult connected =
            Await([&](FiberResumer resume) { link_.socket_.async_connect(endpoint, resume); });
        return connected.error;
    }

    // A Unix socket connects at once or refuses at once (EAGAIN while its
    // backlog is full), so the call is made here rather than waited on.
    asio::error_code ConnectUnix(const Endpoint& endpoint) {
        asio::error_code error;
        link_.socket_.close(error);
        link_.socket_.open(asio::generic::stream_protocol(AF_UNIX, 0), error);
        if (error) return error;
        // Without this a full backlog would make the connect below block the whole loop instead of
        // returning EAGAIN.
        link_.socket_.non_blocking(true, error);
        for (;;) {
            if (::connect(link_.socket_.native_handle(), endpoint.data(), endpoint.size()) == 0)
                return {};
            // EINTR alone is tried again here; EAGAIN goes back to ConnectToRegion, which pauses
            // between tries.
            if (errno != EINTR) return {errno, asio::system_category()};
        }
    }

    // May end early, when Abandon or the deadline cancels pause_, so a caller must look at the
    // link's flags afterwards.
    void Pause(std::chrono::milliseconds pause) {
        link_.pause_.expires_after(pause);
        Await([&](FiberResumer resume) { link_.pause_.async_wait(resume); });
    }

    // A TCP backend's address: numeric always, names being resolved
    // beforehand, on the control loop, into backends of their addresses.
    static std::optional<RegionOutcome> Addresses(const RegionBackend& backend,
                                                  std::vector<Endpoint>& endpoints) {
        asio::error_code error;
        std::optional<uint64_t> port = DigitsValue(backend.port, 65535);
        asio::ip::address numeric = asio::ip::make_address(backend.host, error);
        if (error || !port)
            return Unavailable("connect failed: " + backend.host + " is not resolved yet");
        endpoints.emplace_back(asio::ip::tcp::endpoint(numeric, static_cast<uint16_t>(*port)));
        return std::nullopt;
    }

    // Writes the whole request: what the socket takes now, then the rest
    // as it drains. On the ring, what it takes goes as a send whose bytes it
    // keeps; a send that fails later shows in the reply's read.
    asio::error_code Write(const char* request, size_t length) {
        asio::error_code error;
        if (Transport* ring = link_.ring_.get()) {
            size_t taken = ring->WriteNow(request, length, error);
            if (error != asio::error::would_block) return error;
            ring->WriteRest(request + taken, length - taken, link_.Events());
            return AwaitRing().error;
        }
        size_t sent = 0;
        while (sent < length) {
            sent += link_.socket_.write_some(asio::buffer(request + sent, length - sent), error);
            if (error == asio::error::interrupted) continue;
            if (error) break;
        }
        if (error != asio::error::would_block && error != asio::error::try_again) return error;
        IoResult rest = Await([&](FiberResumer resume) {
            asio::async_write(link_.socket_, asio::buffer(request + sent, length - sent), resume);
        });
        return rest.error;
    }

    // The head read, pending since the last exchange or started now.
    IoResult Head() {
        // At most one head read may be pending. A second one would compete with it for the reply's
        // first bytes and write into the same head_.
        if (!link_.headPending_) link_.WatchWhileIdle();
        // Set before suspending, so that OnHeadRead hands the result to this fiber rather than
        // treating it as unasked. It cannot run in between, since both are on the link's loop.
        // Clearing it afterwards makes the next read an idle one again.
        link_.headWaiter_ = &fiber_;
        fiber_.Suspend();
        link_.headWaiter_ = nullptr;
        return {link_.headError_, link_.headCount_};
    }

    IoResult ReadInto(char* data, size_t size) {
        if (Transport* ring = link_.ring_.get()) {
            // What the ring has already received is taken without a wait.
            asio::error_code error;
            size_t count = ring->ReadNow(data, size, error);
            if (error != asio::error::would_block) return {error, count};
            ring->ReadSome(data, size, link_.Events());
            return AwaitRing();
        }
        return Await([&](FiberResumer resume) {
            link_.socket_.async_read_some(asio::buffer(data, size), resume);
        });
    }

    // The failure of a send the ring took, if one failed.
    asio::error_code SendError() {
        asio::error_code error;
        if (Transport* ring = link_.ring_.get()) ring->WriteNow(nullptr, 0, error);
        return error;
    }

private:
    // The transport never calls back within the call that began the wait.
    IoResult AwaitRing() {
        link_.ringWaiter_ = &fiber_;
        fiber_.Suspend();
        link_.ringWaiter_ = nullptr;
        return link_.ringResult_;
    }

    BackendLink& link_;
    Fiber& fiber_;
};

void SetBackendRing(BackendRing ring) {
    backendRing.store(ring);
}

BackendLink::BackendLink(asio::io_context& loop) : socket_(loop), timer_(loop), pause_(loop) {}

BackendLink::BackendLink(asio::io_context& loop, int family, int fd)
    : socket_(loop, asio::generic::stream_protocol(family, 0), fd), timer_(loop), pause_(loop) {
    asio::error_code ignored;
    socket_.non_blocking(true, ignored);
}

BackendLink::~BackendLink() = default;

void BackendLink::Abandon() {
    abandoned_ = true;
    CancelWaits();
    pause_.cancel();
}

void BackendLink::CancelWaits() {
    if (ring_) {
        ring_->Cancel();
        return;
    }
    asio::error_code ignored;
    socket_.cancel(ignored);
}

void BackendLink::TakeToRing() {
    BackendRing ring = backendRing.load(std::memory_order_relaxed);
    if (ring != nullptr && !ring_) ring_ = ring(socket_);
}

// With the timer set for 10 s from now, a deadline at 30 s leaves it alone, and its handler moves
// it on when it goes off. A deadline at 5 s sets it again at once. An idle timer has timerAt_ at
// max, so the next deadline arms it.
void BackendLink::SetDeadline(Clock::time_point at) {
    deadline_ = at;
    timedOut_ = false;
    if (at < timerAt_) ArmTimer(at);
}

// The timer goes off at the earliest deadline it was set for; a deadline
// moved later since is waited for again from there.
void BackendLink::ArmTimer(Clock::time_point at) {
    timerAt_ = at;
    timer_.expires_at(at);
    timer_.async_wait([weak = weak_from_this()](const asio::error_code& error) {
        if (error == asio::error::operation_aborted) return;
        std::shared_ptr<BackendLink> link = weak.lock();
        if (!link) return;
        link->timerAt_ = Clock::time_point::max();
        if (link->deadline_ == Clock::time_point::max()) return;
        if (Clock::now() < link->deadline_) {
            link->ArmTimer(link->deadline_);
            return;
        }
        link->timedOut_ = true;
        link->deadline_ = Clock::time_point::max();
        link->CancelWaits();
        link->pause_.cancel();
    });
}

void BackendLink::WatchWhileIdle() {
    headPending_ = true;
    if (ring_) {
        ring_->ReadSome(head_, HeadBytes, Events());
        return;
    }
    socket_.async_read_some(asio::buffer(head_), [self = shared_from_this()](
                                                     const asio::error_code& error, size_t count) {
        self->OnHeadRead(error, count);
    });
}

void BackendLink::OnHeadRead(const asio::error_code& error, size_t count) {
    headPending_ = false;
    if (Fiber* waiter = headWaiter_) {
        // The result must be stored before Resume, because Head reads it as soon as the fiber
        // runs.
        headError_ = error;
        headCount_ = count;
        waiter->Resume();
        return;
    }
    // Nothing was asked: whatever came is not a reply to anything.
    if (error == asio::error::operation_aborted) return;
    // No further read is started in either case. The flag stays set, and the next
    // ExchangeWithRegion returns a failure before writing anything.
    if (!error && count > 0) {
        unasked_ = true;
    } else {
        closedWhileIdle_ = true;
    }
}

// The ring's read ends the head's wait while one is pending, else the
// fiber's read into the reply.
void BackendLink::OnRead(const asio::error_code& error, size_t count) {
    if (headPending_) {
        OnHeadRead(error, count);
        return;
    }
    OnWritten(error, count);
}

void BackendLink::OnWritten(const asio::error_code& error, size_t count) {
    Fiber* waiter = ringWaiter_;
    if (waiter == nullptr) return;
    ringResult_ = {error, count};
    waiter->Resume();
}

RegionOutcome ConnectToRegion(const RegionBackend& backend, BackendLink& link) {
    Fiber* fiber = Fiber::Current();
    if (fiber == nullptr) return Unavailable("connect failed: not on a conversation's fiber");
    if (link.abandoned_) return Abandoned();
    LinkExchange exchange(link, *fiber);
    link.SetDeadline(Clock::now() + backend.connectTimeout);
    RegionOutcome outcome = [&]() -> RegionOutcome {
        if (backend.kind == RegionBackend::Kind::Unix) {
            if (backend.path.size() >= sizeof(sockaddr_un{}.sun_path))
                return Unavailable("connect failed: path too long");
            Endpoint endpoint = UnixEndpoint(backend.path);
            for (;;) {
                asio::error_code error = exchange.ConnectUnix(endpoint);
                if (!error) return {};
                if (HostShortOf(error)) return HostShort("connect failed: " + error.message());
                if (error != asio::error::would_block && error != asio::error::try_again)
                    return Unavailable("connect failed: " + error.message());
                exchange.Pause(UnixRetry);
                if (link.abandoned_) return Abandoned();
                if (link.timedOut_) return ConnectTimedOut(backend);
            }
        }
        std::vector<Endpoint> endpoints;
        if (std::optional<RegionOutcome> problem = LinkExchange::Addresses(backend, endpoints))
            return *problem;
        asio::error_code lastError = asio::error::host_not_found;
        for (const Endpoint& endpoint : endpoints) {
            asio::error_code error = exchange.Connect(endpoint);
            if (link.abandoned_) return Abandoned();
            if (link.timedOut_) return ConnectTimedOut(backend);
            if (!error) {
                // A request goes out whole in one write; nothing is gained by waiting.
                link.socket_.set_option(asio::ip::tcp::no_delay(true), error);
                return {};
            }
            // The next address would fare no better.
            if (HostShortOf(error)) return HostShort("connect failed: " + error.message());
            lastError = error;
        }
        return Unavailable("connect failed: " + lastError.message());
    }();
    link.ClearDeadline();
    if (outcome.code == ZqOk) {
        asio::error_code ignored;
        link.socket_.non_blocking(true, ignored);
    }
    return outcome;
}

RegionOutcome ExchangeWithRegion(BackendLink& link, const RegionBackend& backend,
                                 ConversationContext* ctx, const char* request, size_t length) {
    ctx->sendLength = 0;
    Fiber* fiber = Fiber::Current();
    if (fiber == nullptr) return Unavailable("not on a conversation's fiber");
    if (link.abandoned_) return Abandoned();
    if (link.unasked_) return BadReply("bytes before the request");
    if (link.closedWhileIdle_) return Closed(false);
    LinkExchange exchange(link, *fiber);
    // A new connection has had no read pending: what waits on it now came unasked.
    if (link.fresh_) {
        link.fresh_ = false;
        char byte = 0;
        ssize_t got = ::recv(link.socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (got > 0) return BadReply("bytes before the request");
        if (got == 0) return Closed(false);
        link.TakeToRing();
    }
    link.SetDeadline(Clock::now() + backend.replyTimeout);
    RegionOutcome outcome = [&]() -> RegionOutcome {
        asio::error_code error = exchange.Write(request, length);
        if (link.abandoned_) return Abandoned();
        if (link.timedOut_) return NoReplyInTime(backend);
        if (error) {
            if (PeerGone(error)) return Closed(false);
            return Failed(ZqRegionClosed, RegionFailure::Closed, "send failed: " + error.message());
        }
        const FrameLimits limits{backend.maxHeaderBytes, backend.maxReplyBytes, false};
        IoResult head = exchange.Head();
        if (link.abandoned_) return Abandoned();
        if (link.timedOut_) return NoReplyInTime(backend);
        if (head.error) {
            error = exchange.SendError();
            if (error && !PeerGone(error))
                return Failed(ZqRegionClosed, RegionFailure::Closed,
                              "send failed: " + error.message());
            return Closed(false);
        }
        size_t got = head.count;
        size_t room = std::max(got, std::min(InitialReply, backend.maxHeaderBytes));
        if (ReserveSendBuffer(ctx, room) != ZqOk)
            return {ZqNoMemory, std::nullopt, "no memory for the reply"};
        std::memcpy(ctx->sendBuffer, link.head_, got);
        size_t scanned = 0;
        for (;;) {
            FrameResult frame = FrameMessage(ctx->sendBuffer, got, limits, scanned);
            if (frame.status != FrameStatus::NeedMore) {
                if (std::optional<RegionOutcome> problem =
                        RegionReplyProblem(frame, ctx->sendBuffer, got))
                    return *problem;
                ctx->sendLength = static_cast<uint32_t>(frame.messageLength);
                return {frame.fields.connectionClose ? ZqReplyThenClose : ZqOk, std::nullopt, {}};
            }
            room = RegionReplyRoom(frame, got, room, backend.maxHeaderBytes);
            if (ReserveSendBuffer(ctx, room) != ZqOk)
                return {ZqNoMemory, std::nullopt, "no memory for the reply"};
            IoResult more = exchange.ReadInto(ctx->sendBuffer + got, room - got);
            if (link.abandoned_) return Abandoned();
            if (link.timedOut_) return NoReplyInTime(backend);
            if (more.error) return Closed(got != 0);
            got += more.count;
        }
    }();
    link.ClearDeadline();
    if (outcome.code == ZqOk && !link.abandoned_) link.WatchWhileIdle();
    if (outcome.code != ZqOk && outcome.code != ZqReplyThenClose) ctx->sendLength = 0;
    return outcome;
}

// Expects a frame that is finished, well or badly; one that still needs more would come out as a
// bad reply.
std::optional<RegionOutcome> RegionReplyProblem(const FrameResult& frame, const char* reply,
                                                size_t got) {
    if (OverLimit(frame.status))
        return Failed(ZqRegionReplyTooLarge, RegionFailure::TooLarge,
                      std::string("reply too large: ") + FrameErrorText(frame.status));
    if (frame.status != FrameStatus::Complete) return BadReply(FrameErrorText(frame.status));
    // One request gets one reply: with a message of 120 bytes and 125 received, the five extra
    // would otherwise be lost or taken for the start of the next reply.
    if (got > frame.messageLength) return BadReply("bytes beyond the reply");
    // Framing let no bare CR through: the first CR ends the status line.
    const void* lineEnd = std::memchr(reply, '\r', frame.headerLength);
    size_t lineLength = static_cast<size_t>(static_cast<const char*>(lineEnd) - reply);
    if (!IsRegionStatusLine(std::string_view(reply, lineLength)))
        return BadReply("bad status line");
    return std::nullopt;
}

// The room returned is a total size for the buffer, including the got bytes already in it.
size_t RegionReplyRoom(const FrameResult& frame, size_t got, size_t room, size_t maxHeaderBytes) {
    if (frame.headerLength != 0) {
        // Twice what has come at most, so that a header's claim commits no
        // memory the region has not sent.
        size_t whole = frame.headerLength + frame.contentLength;
        // With a 100-byte header, 10000 bytes of content and room 4096, the room stays until it is
        // full, then becomes 8192, then 10100. Room larger than the whole reply is kept, which
        // lets bytes beyond it show up in the same read.
        return got < room ? room : std::min(whole, 2 * room);
    }
    // The header's end has not come yet, so its limit caps the growth: 4096 doubles to 8192, or
    // stops at 6000 if that is the limit.
    if (got == room) return std::min(2 * room, maxHeaderBytes);
    return room;
}

bool IsRegionStatusLine(std::string_view line) {
    // "WPX/1.0 200" is 11 characters, the shortest line accepted. Checking the size first keeps
    // the fixed indexes below within the line.
    if (line.size() < 11 || !line.starts_with("WPX/")) return false;
    if (!IsDigit(line[4]) || line[5] != '.' || !IsDigit(line[6]) || line[7] != ' ') return false;
    if (!IsDigit(line[8]) || !IsDigit(line[9]) || !IsDigit(line[10])) return false;
    if (line.size() == 11) return true;
    // Also refuses a fourth digit, as in "WPX/1.0 2000".
    if (line[11] != ' ') return false;
    return std::none_of(line.begin() + 12, line.end(), [](char c) {
        // Compared as unsigned, so that bytes from 0x80 up pass as text; as negative chars they
        // would count as control characters. An empty text after the space passes too.
        auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7f;
    });
}

}  // namespace plvk
