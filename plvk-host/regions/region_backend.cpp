#include "plvk-host/regions/region_backend.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "plvk-host/base/error_text.h"
#include "plvk-host/base/text.h"
#include "plvk-host/hostops/host_conversation.h"
#include "plvk-host/wire/framing.h"
#include "zq_host.h"

namespace {

using Clock = std::chrono::steady_clock;

// The first read of a reply; a longer one grows to what its header says.
constexpr size_t InitialReply = 4096;

// Readable for good once the host stops, so that every wait on a region
// ends with it.
int abortPipe[2] = {-1, -1};
std::once_flag abortPipeOnce;

int AbortFd() {
    std::call_once(abortPipeOnce, [] {
        if (::pipe2(abortPipe, O_CLOEXEC | O_NONBLOCK) != 0) abortPipe[0] = abortPipe[1] = -1;
    });
    return abortPipe[0];
}

enum class Wait { Ready, TimedOut, Aborted };

Wait WaitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return Wait::TimedOut;
        pollfd entries[2] = {{fd, events, 0}, {AbortFd(), POLLIN, 0}};
        int ready = ::poll(entries, entries[1].fd < 0 ? 1 : 2,
                           static_cast<int>(std::min<int64_t>(left, 60000)));
        if (ready < 0 && errno != EINTR) return Wait::Aborted;
        if (ready <= 0) continue;
        if (entries[1].revents != 0) return Wait::Aborted;
        return Wait::Ready;
    }
}

// Set with the pipe, so that an exchange learns of the stop without a call.
std::atomic<bool> aborted{false};

bool Aborted() {
    return aborted.load(std::memory_order_acquire);
}

RegionOutcome Failed(int32_t code, RegionFailure failure, std::string detail) {
    return {code, failure, std::move(detail)};
}

RegionOutcome Unavailable(std::string detail) {
    return Failed(ZqRegionUnavailable, RegionFailure::Unavailable, std::move(detail));
}

RegionOutcome Stopping() {
    return Unavailable("the host is stopping");
}

// A connect begun on a non-blocking socket, seen through to its end.
int ConnectError(int fd, const sockaddr* address, socklen_t length, Clock::time_point deadline,
                 bool& timedOut) {
    if (::connect(fd, address, length) == 0) return 0;
    if (errno != EINPROGRESS && errno != EINTR) return errno;
    Wait wait = WaitFor(fd, POLLOUT, deadline);
    if (wait == Wait::TimedOut) timedOut = true;
    if (wait != Wait::Ready) return ETIMEDOUT;
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
    return error;
}

RegionOutcome ConnectUnix(const RegionBackend& backend,
                          std::unique_ptr<BackendConnection>& connection,
                          Clock::time_point deadline) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (backend.path.size() >= sizeof address.sun_path)
        return Unavailable("connect failed: path too long");
    std::memcpy(address.sun_path, backend.path.data(), backend.path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Unavailable("connect failed: " + ErrorText(errno));
    auto owned = std::make_unique<BackendConnection>(fd);
    bool timedOut = false;
    int error = ConnectError(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address,
                             deadline, timedOut);
    if (timedOut)
        return Unavailable("connect timed out after " + SecondsText(backend.connectTimeout));
    if (error != 0) return Unavailable("connect failed: " + ErrorText(error));
    connection = std::move(owned);
    return {};
}

// Each address the name resolves to in turn, until one connects or the
// connect timeout is spent.
RegionOutcome ConnectTcp(const RegionBackend& backend,
                         std::unique_ptr<BackendConnection>& connection,
                         Clock::time_point deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    int resolved = ::getaddrinfo(backend.host.c_str(), backend.port.c_str(), &hints, &found);
    if (resolved != 0)
        return Unavailable("connect failed: cannot resolve " + backend.host + ": " +
                           ::gai_strerror(resolved));
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, ::freeaddrinfo);
    int lastError = ENOENT;
    for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
        int fd = ::socket(at->ai_family, at->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          at->ai_protocol);
        if (fd < 0) {
            lastError = errno;
            continue;
        }
        auto owned = std::make_unique<BackendConnection>(fd);
        bool timedOut = false;
        int error = ConnectError(fd, at->ai_addr, at->ai_addrlen, deadline, timedOut);
        if (timedOut)
            return Unavailable("connect timed out after " + SecondsText(backend.connectTimeout));
        if (error == 0) {
            int on = 1;
            // A request goes out whole in one write; nothing is gained by waiting.
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            connection = std::move(owned);
            return {};
        }
        if (Aborted()) return Stopping();
        lastError = error;
    }
    return Unavailable("connect failed: " + ErrorText(lastError));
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

RegionOutcome BadReply(std::string what) {
    return Failed(ZqBadRegionReply, RegionFailure::BadReply, "bad reply: " + std::move(what));
}

bool PeerGone(int error) {
    return error == EPIPE || error == ECONNRESET || error == ENOTCONN;
}

// A kept connection must be silent between exchanges: a byte there is not a
// reply to anything, and an end means the region let the conversation go.
std::optional<RegionOutcome> ProblemBeforeRequest(int fd) {
    char byte = 0;
    ssize_t got = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got > 0) return BadReply("bytes before the request");
    if (got == 0) return Closed(false);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::nullopt;
    return Closed(false);
}

std::optional<RegionOutcome> WriteRequest(int fd, const RegionBackend& backend, const char* request,
                                          size_t length, Clock::time_point deadline) {
    size_t sent = 0;
    while (sent < length) {
        ssize_t wrote = ::send(fd, request + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (wrote > 0) {
            sent += static_cast<size_t>(wrote);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            if (PeerGone(errno)) return Closed(false);
            return Failed(ZqRegionClosed, RegionFailure::Closed,
                          "send failed: " + ErrorText(errno));
        }
        Wait wait = WaitFor(fd, POLLOUT, deadline);
        if (wait == Wait::TimedOut) return NoReplyInTime(backend);
        if (wait == Wait::Aborted) return Stopping();
    }
    return std::nullopt;
}

// Whether what framing refused was over a limit rather than malformed.
bool OverLimit(FrameStatus status) {
    return status == FrameStatus::HeaderTooLong || status == FrameStatus::ContentTooLong;
}

}  // namespace

BackendConnection::~BackendConnection() {
    ::close(fd_);
}

RegionOutcome ConnectToRegion(const RegionBackend& backend,
                              std::unique_ptr<BackendConnection>& connection) {
    if (Aborted()) return Stopping();
    Clock::time_point deadline = Clock::now() + backend.connectTimeout;
    if (backend.kind == RegionBackend::Kind::Unix)
        return ConnectUnix(backend, connection, deadline);
    return ConnectTcp(backend, connection, deadline);
}

RegionOutcome ExchangeWithRegion(BackendConnection& connection, const RegionBackend& backend,
                                 ConversationContext* ctx, const char* request, size_t length) {
    ctx->sendLength = 0;
    if (Aborted()) return Stopping();
    int fd = connection.Fd();
    if (std::optional<RegionOutcome> problem = ProblemBeforeRequest(fd)) return *problem;
    Clock::time_point deadline = Clock::now() + backend.replyTimeout;
    if (std::optional<RegionOutcome> problem = WriteRequest(fd, backend, request, length, deadline))
        return *problem;
    const FrameLimits limits{backend.maxHeaderBytes, backend.maxReplyBytes};
    size_t got = 0;
    size_t scanned = 0;
    size_t room = std::min(InitialReply, backend.maxHeaderBytes);
    for (;;) {
        if (ReserveSendBuffer(ctx, room) != ZqOk)
            return {ZqNoMemory, std::nullopt, "no memory for the reply"};
        ssize_t read = ::recv(fd, ctx->sendBuffer + got, room - got, MSG_DONTWAIT);
        if (read == 0) return Closed(got != 0);
        if (read < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return Closed(got != 0);
            Wait wait = WaitFor(fd, POLLIN, deadline);
            if (wait == Wait::TimedOut) return NoReplyInTime(backend);
            if (wait == Wait::Aborted) return Stopping();
            continue;
        }
        got += static_cast<size_t>(read);
        FrameResult frame = FrameMessage(ctx->sendBuffer, got, limits, scanned);
        if (frame.status == FrameStatus::NeedMore) {
            room = RegionReplyRoom(frame, got, room, backend.maxHeaderBytes);
            continue;
        }
        if (std::optional<RegionOutcome> problem = RegionReplyProblem(frame, ctx->sendBuffer, got))
            return *problem;
        ctx->sendLength = static_cast<uint32_t>(frame.messageLength);
        return {frame.fields.connectionClose ? ZqReplyThenClose : ZqOk, std::nullopt, {}};
    }
}

void AbortRegionExchanges() {
    aborted.store(true, std::memory_order_release);
    AbortFd();
    if (abortPipe[1] < 0) return;
    char byte = 1;
    static_cast<void>(::write(abortPipe[1], &byte, 1));
}

std::optional<RegionOutcome> RegionReplyProblem(const FrameResult& frame, const char* reply,
                                                size_t got) {
    if (OverLimit(frame.status))
        return Failed(ZqRegionReplyTooLarge, RegionFailure::TooLarge,
                      std::string("reply too large: ") + FrameErrorText(frame.status));
    if (frame.status != FrameStatus::Complete) return BadReply(FrameErrorText(frame.status));
    if (got > frame.messageLength) return BadReply("bytes beyond the reply");
    std::string_view header(reply, frame.headerLength);
    if (!IsRegionStatusLine(header.substr(0, header.find("\r\n"))))
        return BadReply("bad status line");
    return std::nullopt;
}

size_t RegionReplyRoom(const FrameResult& frame, size_t got, size_t room, size_t maxHeaderBytes) {
    // The rest of a reply whose header has ended, exactly; else more room
    // for the header, up to its limit.
    if (frame.headerLength != 0) return frame.headerLength + frame.contentLength;
    if (got == room) return std::min(2 * room, maxHeaderBytes);
    return room;
}

bool IsRegionStatusLine(std::string_view line) {
    if (line.size() < 11 || !line.starts_with("WPX/")) return false;
    if (!IsDigit(line[4]) || line[5] != '.' || !IsDigit(line[6]) || line[7] != ' ') return false;
    if (!IsDigit(line[8]) || !IsDigit(line[9]) || !IsDigit(line[10])) return false;
    if (line.size() == 11) return true;
    if (line[11] != ' ') return false;
    return std::none_of(line.begin() + 12, line.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7f;
    });
}
