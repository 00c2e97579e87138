/*
 * Runs a conversation's socket through its loop's io_uring ring. UringTransport takes the
 * conversation's calls; UringConn holds the descriptor, the buffers and the state of the
 * operations given to the kernel. Received bytes go to a waiting reader's memory or into input,
 * and replies leave from sending while queued collects those that come meanwhile. Completions call
 * the waiting events directly, but a result known already inside a call is posted. The conn can
 * outlive its transport: the destructor orphans it, and it deletes itself once inflight is zero,
 * because completions still carry its address.
 */
#include "plvk-host/net/uring_transport.h"

#include <fcntl.h>
#include <liburing.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/post.hpp>
#include <cerrno>
#include <cstring>

#include "plvk-host/base/endpoint.h"
#include "plvk-host/base/on_loop.h"
#include "plvk-host/config/config.h"

namespace plvk {

namespace {

// Unread input beyond this stops the receive until the conversation reads
// it down to half: a client that sends faster than its conversation reads
// is held back by its own socket buffer, not by the host's memory.
constexpr size_t PauseAbove = 262144;
// Replies taken beyond this wait for the client: the conversation's send
// timeout runs from there.
constexpr size_t SendBound = 262144;
// An input buffer beyond this goes back once read empty.
constexpr size_t KeptInput = 65536;

asio::error_code ErrorOf(int32_t result) {
    // A completion carries a failure as a negated errno: -32 becomes system error 32.
    return {-result, asio::system_category()};
}

// The transport's socket when the ring was handed another kind: never
// opened. Out of line, as GCC takes the moved-from socket's unset reactor
// data for a read of uninitialised memory.
[[gnu::noinline]] asio::ip::tcp::socket Unopened(asio::io_context& loop) {
    return asio::ip::tcp::socket(loop);
}

}  // namespace

UringConn::UringConn(UringLoop& owner, int socket)
    : loop(&owner), context(&owner.Loop()), fd(socket) {
    // The loop's list lets its shutdown reach this conn through LoopEnded, even after the
    // transport has gone.
    owner.Attach(this);
}

// Pass calls this with the low bits of user_data as kind. The handlers may delete this, so no
// member is touched after them.
void UringConn::OnCompletion(unsigned kind, int32_t result, uint32_t flags) {
    switch (kind) {
    case Recv:
        OnRecv(result, flags);
        break;
    case Send:
        OnSend(result);
        break;
    default:
        OnCloseTimer();
        break;
    }
}

void UringConn::ArmRecv() {
    // At most one receive is out at a time, so callers may ask freely. readError is final: once
    // the input has ended or failed, no receive is armed again.
    if (recvArmed || rearmQueued || recvPaused || fd < 0 || loop == nullptr || readError) return;
    io_uring_sqe* sqe = loop->Sqe();
    // A single receive completes without IORING_CQE_F_MORE, so OnRecv arms the next one itself
    // after each completion.
    if (recvOnce) {
        io_uring_prep_recv(sqe, fd, nullptr, 0, 0);
    } else {
        io_uring_prep_recv_multishot(sqe, fd, nullptr, 0, 0);
    }
    // No address is given: the kernel picks a buffer from the group when bytes come, so an idle
    // conversation ties up none.
    sqe->flags |= IOSQE_BUFFER_SELECT;
    sqe->buf_group = loop->BufferGroup();
    io_uring_sqe_set_data64(sqe, Tag(Recv));
    recvArmed = true;
    // One count stands for the whole multishot receive, however many completions it gives; the one
    // without IORING_CQE_F_MORE takes it back.
    ++inflight;
}

void UringConn::Rearm() {
    rearmQueued = false;
    // OnRecv counted the queued rearm so that this conn would live while the loop's list pointed
    // to it. ArmRecv takes a count of its own.
    --inflight;
    if (orphaned) {
        FreeIfDone();
        return;
    }
    ArmRecv();
}

void UringConn::OnRecv(int32_t result, uint32_t flags) {
    bool more = (flags & IORING_CQE_F_MORE) != 0;
    if (!more) {
        recvArmed = false;
        --inflight;
    }
    if (result > 0 && (flags & IORING_CQE_F_BUFFER) != 0) {
        // The buffer's id sits in the upper 16 bits: flags of 0x00050003 mean buffer 5, with more
        // completions to come.
        auto id = static_cast<uint16_t>(flags >> IORING_CQE_BUFFER_SHIFT);
        if (!orphaned && fd >= 0 && !lingering && !closeAfterSends)
            Received(loop->Buffer(id), static_cast<size_t>(result));
        // The buffer goes back even when its bytes are dropped, or the ring would run out of them.
        // Received has copied what it needs by now.
        loop->Recycle(id);
    }
    if (orphaned || fd < 0 || closeAfterSends) {
        FreeIfDone();
        return;
    }
    // The receive has ended, and result says why. Zero is the client's end, and missing buffers
    // put the rearm off until buffers have gone back. After bytes or a cancel the receive is
    // simply armed again, which ArmRecv declines while recvPaused is set.
    if (!more) {
        if (result == 0) {
            readError = asio::error::eof;
        } else if (result == -ENOBUFS) {
            rearmQueued = true;
            ++inflight;
            loop->RearmLater(this);
        } else if (result < 0 && result != -ECANCELED) {
            readError = ErrorOf(result);
        } else {
            ArmRecv();
        }
    } else if (!lingering && !recvPaused && input.size() - inHead > PauseAbove) {
        // The receive stays armed until its last completion, so more bytes may still come. If the
        // conversation reads down far enough before then, TakeInput clears recvPaused but cannot
        // arm yet; the ECANCELED completion above does it.
        recvPaused = true;
        io_uring_sqe* sqe = loop->Sqe();
        io_uring_prep_cancel64(sqe, Tag(Recv), 0);
        // Pass skips completions whose user_data is 0, so the cancel's own needs no place in
        // inflight.
        io_uring_sqe_set_data64(sqe, 0);
    }
    Deliver();
}

// A waiting read takes what fits straight from the buffer, as a recv would;
// only the rest is kept for later reads.
void UringConn::Received(const char* bytes, size_t count) {
    // Direct copying needs an empty input, or new bytes would overtake older ones. With room for
    // 1000, a buffer of 4096 gives the reader 1000 and leaves 3096 for input.
    if (reader && input.size() == inHead && readDirect < readSize) {
        size_t direct = std::min(count, readSize - readDirect);
        std::memcpy(readData + readDirect, bytes, direct);
        readDirect += direct;
        bytes += direct;
        count -= direct;
    }
    if (count == 0) return;
    // Read bytes are cut off once they make up half of input, so a move copies no more than was
    // already read: with 60 of 100 read, 40 move.
    if (inHead != 0 && inHead >= input.size() / 2) {
        input.erase(0, inHead);
        inHead = 0;
    }
    input.append(bytes, count);
}

// What the conversation waits for, once there is something for it; last
// in every completion, as the call may end the conversation.
void UringConn::Deliver() {
    // A lingering conversation has no use for bytes; it waits for the end or a failure, which
    // readError records.
    if (lingering) {
        if (!readError || !lingerer) return;
        Events events = std::move(lingerer);
        events->OnLingerEnded();
        return;
    }
    if (input.size() == inHead && !readError && readDirect == 0) return;
    if (reader) {
        // The member is emptied before the call, so that a read begun inside OnRead can set reader
        // anew.
        Events events = std::move(reader);
        size_t count = readDirect;
        readDirect = 0;
        if (input.size() != inHead) count += TakeInput(readData + count, readSize - count);
        // Bytes go before an error: with a count, the error stays in readError for the next read
        // to report.
        events->OnRead(count != 0 ? asio::error_code() : readError, count);
        return;
    }
    if (readable) {
        Events events = std::move(readable);
        events->OnReadable({});
    }
}

size_t UringConn::TakeInput(char* data, size_t size) {
    size_t count = std::min(size, input.size() - inHead);
    std::memcpy(data, input.data() + inHead, count);
    // Reading moves inHead and leaves the bytes in place; both start over once everything is
    // taken.
    inHead += count;
    if (inHead == input.size()) {
        input.clear();
        inHead = 0;
        if (input.capacity() > KeptInput) input.shrink_to_fit();
    }
    // Pausing above 262144 and going on at 131072 leaves a gap, so that small reads near the limit
    // do not cancel and arm the receive over and over.
    if (recvPaused && input.size() - inHead <= PauseAbove / 2) {
        recvPaused = false;
        ArmRecv();
    }
    return count;
}

void UringConn::SubmitSend() {
    // One send at a time keeps the replies in order. While it is out, new bytes go to queued,
    // since growing sending could move memory the kernel is reading.
    if (sendArmed || fd < 0 || loop == nullptr || sending.size() == sendingDone) return;
    io_uring_sqe* sqe = loop->Sqe();
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE result instead of a SIGPIPE
    // for the process.
    io_uring_prep_send(sqe, fd, sending.data() + sendingDone, sending.size() - sendingDone,
                       MSG_NOSIGNAL);
    io_uring_sqe_set_data64(sqe, Tag(Send));
    sendArmed = true;
    ++inflight;
}

void UringConn::OnSend(int32_t result) {
    sendArmed = false;
    --inflight;
    if (fd < 0) {
        FreeIfDone();
        return;
    }
    if (result == -EAGAIN || result == -EINTR) {
        SubmitSend();
        return;
    }
    if (result < 0) {
        // writeError stays set, so later calls of WriteNow and WriteRest fail at once. What was
        // waiting behind the failed send is dropped.
        writeError = ErrorOf(result);
        if (closeAfterSends) {
            CloseNow();
            FreeIfDone();
            return;
        }
        sending.clear();
        queued.clear();
        sendingDone = 0;
        if (!writer) return;
        Events events = std::move(writer);
        events->OnWritten(writeError, 0);
        return;
    }
    // A send may take only part: with 6000 of 10000 bytes gone, SubmitSend sends the last 4000
    // from sendingDone.
    sendingDone += static_cast<size_t>(result);
    if (sendingDone < sending.size()) {
        SubmitSend();
        return;
    }
    sending.clear();
    sendingDone = 0;
    if (!queued.empty()) {
        // The swap gives queued the emptied string, whose memory serves the next replies. The
        // writer is told only after queued has gone out too.
        sending.swap(queued);
        SubmitSend();
        return;
    }
    if (closeAfterSends) {
        CloseNow();
        FreeIfDone();
        return;
    }
    if (sending.capacity() > KeptInput) sending.shrink_to_fit();
    if (queued.capacity() > KeptInput) queued.shrink_to_fit();
    // Linger left the shutdown to this point: any earlier, it would have cut off replies still
    // held here.
    if (shutdownAfterSends) {
        shutdownAfterSends = false;
        ShutdownSending();
    }
    if (!writer) return;
    Events events = std::move(writer);
    // The length WriteRest was given, not result: the last send may also have carried bytes
    // WriteNow took, or just a tail.
    events->OnWritten({}, writerLength);
}

void UringConn::ShutdownSending() const {
    if (fd >= 0) ::shutdown(fd, SHUT_WR);
}

void UringConn::Post(Events events, void (*call)(TransportEvents&, const asio::error_code&, size_t),
                     const asio::error_code& error, size_t count) const {
    // Ends the current pass after its round, so that the posted call runs before more is reaped.
    // The call holds the events and not this conn, which may be gone by then.
    loop->Woke();
    asio::post(*context,
               [events = std::move(events), call, error, count] { call(*events, error, count); });
}

namespace {

// This and the next three fit an event to the one signature Post takes, leaving out what the event
// does not use.
void CallOnRead(TransportEvents& events, const asio::error_code& error, size_t count) {
    events.OnRead(error, count);
}
void CallOnReadable(TransportEvents& events, const asio::error_code& error, size_t) {
    events.OnReadable(error);
}
void CallOnWritten(TransportEvents& events, const asio::error_code& error, size_t count) {
    events.OnWritten(error, count);
}
void CallOnLingerEnded(TransportEvents& events, const asio::error_code&, size_t) {
    events.OnLingerEnded();
}

}  // namespace

// As close(2) on a socket whose buffer still holds a reply: the reply goes
// first. A client that takes none is closed on at the send timeout.
void UringConn::CloseAfterSends() {
    // From here OnRecv drops what comes, and OnSend closes the socket once the last byte has gone
    // or a send has failed.
    closeAfterSends = true;
    if (recvArmed) {
        io_uring_sqe* sqe = loop->Sqe();
        io_uring_prep_cancel64(sqe, Tag(Recv), 0);
        io_uring_sqe_set_data64(sqe, 0);
    }
    // The SQE holds just the address of closeWait, which the kernel reads when the entry is
    // submitted, usually after this call has returned.
    closeWait.tv_sec = static_cast<int64_t>(CurrentConfig()->settings.sendTimeoutSeconds);
    io_uring_sqe* sqe = loop->Sqe();
    // A count of 0 makes this a pure timeout, which other completions do not end.
    io_uring_prep_timeout(sqe, &closeWait, 0, 0);
    io_uring_sqe_set_data64(sqe, Tag(CloseTimer));
    closeTimerArmed = true;
    ++inflight;
}

void UringConn::OnCloseTimer() {
    closeTimerArmed = false;
    --inflight;
    // A removed timer completes here too. CloseNow has then set fd to -1, and all that remains is
    // to give back the count.
    if (fd >= 0 && closeAfterSends) CloseNow();
    FreeIfDone();
}

void UringConn::CloseNow() {
    if (fd < 0) return;
    // The timer counts in inflight, so without the removal an orphan would stay in memory until
    // the send timeout ran out.
    if (closeTimerArmed && loop != nullptr) {
        io_uring_sqe* sqe = loop->Sqe();
        io_uring_prep_timeout_remove(sqe, Tag(CloseTimer), 0);
        io_uring_sqe_set_data64(sqe, 0);
    }
    if (recvArmed && loop != nullptr) {
        io_uring_sqe* sqe = loop->Sqe();
        // The cancel finds the receive by its user_data, not its descriptor, so it may reach the
        // kernel after the close below.
        io_uring_prep_cancel64(sqe, Tag(Recv), 0);
        io_uring_sqe_set_data64(sqe, 0);
    }
    // The kernel's operations hold the socket until they complete; shutdown
    // ends them.
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    fd = -1;
    sending.clear();
    queued.clear();
    sendingDone = 0;
    input.clear();
    inHead = 0;
}

void UringConn::Orphan() {
    reader.reset();
    readable.reset();
    writer.reset();
    lingerer.reset();
    // After a Close with replies unsent the socket stays open without its transport, and the last
    // send or the timer closes it. The waits above are dropped without a call.
    if (!closeAfterSends) CloseNow();
    orphaned = true;
    FreeIfDone();
}

void UringConn::FreeIfDone() {
    // inflight counts the receive, the send, the close timer and a queued rearm, each of which
    // leads back to this address. As this may delete the conn, callers return right after it.
    if (!orphaned || inflight != 0 || rearmQueued) return;
    if (loop != nullptr) loop->Detach(this);
    delete this;
}

void UringConn::LoopEnded() {
    // With loop null, ArmRecv and SubmitSend do nothing. The counts go to zero because no
    // completion will come to take them back.
    loop = nullptr;
    inflight = 0;
    recvArmed = sendArmed = rearmQueued = false;
    if (orphaned) {
        // No Detach is needed: the loop's shutdown has already read next and drops the whole list
        // afterwards.
        delete this;
        return;
    }
    // The waits' owners may go with them, and this conn with its transport.
    Events gone[] = {std::move(reader), std::move(readable), std::move(writer),
                     std::move(lingerer)};
    (void)gone;
}

UringTransport::UringTransport(UringLoop& loop, asio::ip::tcp::socket socket)
    : Transport(std::move(socket)) {
    asio::error_code ignored;
    // Out of asio's reactor: its readiness is the ring's to see.
    int fd = Socket().release(ignored);
    // The conn is not deleted by the transport, only orphaned. The base's socket is empty from
    // here on, so the overrides work on the conn's fd.
    conn_ = new UringConn(loop, fd);
}

UringTransport::UringTransport(UringLoop& loop, asio::generic::stream_protocol::socket socket)
    : Transport(Unopened(loop.Loop())) {
    asio::error_code ignored;
    int fd = socket.release(ignored);
    // Blocking, as SetUp leaves a client's: the ring waits for the socket.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) != 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    conn_ = new UringConn(loop, fd);
    int family = AF_UNSPEC;
    socklen_t length = sizeof family;
    ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &family, &length);
    // Set before a receive is armed, since ArmRecv chooses by it. If getsockopt fails, family
    // stays AF_UNSPEC and the receive is multishot.
    conn_->recvOnce = family == AF_UNIX;
}

UringTransport::~UringTransport() {
    conn_->Orphan();
}

void UringTransport::SetUp(std::string& local, const std::string& fallback) {
    int fd = conn_->fd;
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // The ring waits for the socket itself: a send SQE on a blocking socket
    // is armed on poll, never answered with EAGAIN.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) != 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    asio::ip::tcp::endpoint localEnd;
    socklen_t length = static_cast<socklen_t>(localEnd.capacity());
    if (::getsockname(fd, localEnd.data(), &length) != 0) {
        local = fallback;
        return;
    }
    // getsockname wrote into the endpoint's own storage; resize tells asio how much of it counts,
    // 16 bytes for IPv4 and 28 for IPv6.
    localEnd.resize(length);
    local = EndpointText(localEnd);
}

size_t UringTransport::ReadNow(char* data, size_t size, asio::error_code& error) {
    UringConn& conn = *conn_;
    error.clear();
    // Kept input goes before anything else, which preserves the order of bytes and lets an end or
    // failure be heard after them.
    if (size_t count = conn.TakeInput(data, size)) return count;
    if (conn.readError) {
        error = conn.readError;
    } else if (conn.fd < 0) {
        error = asio::error::bad_descriptor;
    } else if (!conn.recvArmed && !conn.rearmQueued) {
        // No receive holds bytes the socket has not yet given: the socket's
        // own are next.
        for (;;) {
            ssize_t got = ::recv(conn.fd, data, size, MSG_DONTWAIT);
            if (got > 0) return static_cast<size_t>(got);
            if (got == 0) {
                // Kept in readError, so that later reads report the same end and no receive is
                // armed after it.
                conn.readError = asio::error::eof;
            } else if (errno == EINTR) {
                continue;
            } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
                conn.readError = asio::error_code(errno, asio::system_category());
            }
            break;
        }
        error = conn.readError ? conn.readError : asio::error::would_block;
    } else {
        // An armed receive may already hold earlier bytes in the ring; reading the socket directly
        // could overtake them.
        error = asio::error::would_block;
    }
    return 0;
}

size_t UringTransport::WriteNow(const char* data, size_t length, asio::error_code& error) {
    UringConn& conn = *conn_;
    error.clear();
    if (conn.writeError) {
        error = conn.writeError;
        return 0;
    }
    if (conn.fd < 0) {
        error = asio::error::bad_descriptor;
        return 0;
    }
    // Like a socket's send buffer: what lies beyond waits for the client,
    // under the conversation's send timeout.
    size_t unsent = conn.Unsent();
    // With 200000 bytes unsent and a length of 100000, 62144 are taken and error is would_block.
    // Taken means copied here, not sent: a later failure shows in writeError.
    size_t taken = unsent >= SendBound ? 0 : std::min(length, SendBound - unsent);
    if (taken < length) error = asio::error::would_block;
    if (taken == 0) return 0;
    if (!conn.sendArmed && conn.sending.empty()) {
        conn.sending.assign(data, taken);
        conn.SubmitSend();
    } else {
        conn.queued.append(data, taken);
    }
    return taken;
}

void UringTransport::WaitReadable(Events events) {
    PLVK_ON_LOOP(Loop());
    UringConn& conn = *conn_;
    // An end or failure counts as readable too. OnReadable gets no error; the read that follows
    // reports it.
    if (conn.input.size() != conn.inHead || conn.readError) {
        conn.Post(std::move(events), CallOnReadable, {}, 0);
        return;
    }
    conn.readable = std::move(events);
    conn.ArmRecv();
}

void UringTransport::ReadSome(char* data, size_t size, Events events) {
    PLVK_ON_LOOP(Loop());
    UringConn& conn = *conn_;
    if (conn.input.size() != conn.inHead || conn.readError) {
        // The bytes are copied now and just the news of them is posted.
        size_t count = conn.TakeInput(data, size);
        conn.Post(std::move(events), CallOnRead, count != 0 ? asio::error_code() : conn.readError,
                  count);
        return;
    }
    conn.reader = std::move(events);
    // Received writes here straight from a completion, so the memory must stay valid until OnRead
    // or a cancel.
    conn.readData = data;
    conn.readSize = size;
    conn.readDirect = 0;
    conn.ArmRecv();
}

void UringTransport::WriteRest(const char* data, size_t length, Events events) {
    PLVK_ON_LOOP(Loop());
    UringConn& conn = *conn_;
    if (conn.writeError || conn.fd < 0) {
        conn.Post(std::move(events), CallOnWritten,
                  conn.writeError ? conn.writeError : asio::error::bad_descriptor, 0);
        return;
    }
    // The whole rest is copied, whatever SendBound says, so data need not outlive this call.
    if (!conn.sendArmed && conn.sending.empty()) {
        conn.sending.assign(data, length);
        conn.SubmitSend();
    } else {
        conn.queued.append(data, length);
    }
    // Setting the writer after SubmitSend loses nothing, as completions are handled in a pass and
    // not inside this call.
    conn.writer = std::move(events);
    conn.writerLength = length;
}

void UringTransport::Cancel() {
    UringConn& conn = *conn_;
    // Bytes the socket took before the cancel may wait unreaped in the
    // ring: a pass goes before the waits' ends, so that a read after them
    // finds what was received (a stop answers every request received).
    if ((conn.reader || conn.readable) && conn.recvArmed && conn.loop != nullptr) {
        // Outside a pass, Sqe sees that one is in the loop's queue ahead of the ends posted below.
        // The nop's own completion is skipped.
        io_uring_sqe* sqe = conn.loop->Sqe();
        io_uring_prep_nop(sqe);
        io_uring_sqe_set_data64(sqe, 0);
    }
    // Emptying reader also stops Received from writing to its memory. The receive stays armed, and
    // what it still brings is kept in input.
    if (conn.reader)
        conn.Post(std::move(conn.reader), CallOnRead, asio::error::operation_aborted, 0);
    if (conn.readable)
        conn.Post(std::move(conn.readable), CallOnReadable, asio::error::operation_aborted, 0);
    // Only the wait ends: bytes already taken still go out.
    if (conn.writer)
        conn.Post(std::move(conn.writer), CallOnWritten, asio::error::operation_aborted, 0);
}

bool UringTransport::Unread() {
    UringConn& conn = *conn_;
    if (conn.input.size() != conn.inHead) return true;
    int pending = 0;
    return conn.fd >= 0 && ::ioctl(conn.fd, FIONREAD, &pending) == 0 && pending > 0;
}

bool UringTransport::PeerClosed() {
    UringConn& conn = *conn_;
    if (conn.readError || conn.fd < 0) return true;
    if (conn.input.size() != conn.inHead) return false;
    char byte = 0;
    for (;;) {
        ssize_t got = ::recv(conn.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        // A peek of 0 is the client's end, and 1 an unread byte. Below, EAGAIN means open but
        // quiet, and other errors count as closed.
        if (got >= 0) return got == 0;
        if (errno == EINTR) continue;
        return errno != EAGAIN && errno != EWOULDBLOCK;
    }
}

// The replies already taken go out before the host's side ends.
void UringTransport::Linger(Events events) {
    Cancel();
    UringConn& conn = *conn_;
    conn.lingering = true;
    conn.input.clear();
    conn.inHead = 0;
    // Left set, it would make ArmRecv refuse, and the client's end would not be seen.
    conn.recvPaused = false;
    if (conn.Unsent() == 0) {
        conn.ShutdownSending();
    } else {
        conn.shutdownAfterSends = true;
    }
    if (conn.readError || conn.fd < 0) {
        conn.Post(std::move(events), CallOnLingerEnded, {}, 0);
        return;
    }
    conn.lingerer = std::move(events);
    conn.ArmRecv();
}

void UringTransport::Close() {
    Cancel();
    UringConn& conn = *conn_;
    if (conn.lingerer) conn.Post(std::move(conn.lingerer), CallOnLingerEnded, {}, 0);
    // Replies still unsent leave the closing to OnSend or the timer. Another Close meanwhile
    // changes nothing.
    if (conn.Unsent() != 0 && !conn.writeError && conn.fd >= 0 && conn.loop != nullptr &&
        !conn.closeAfterSends) {
        conn.CloseAfterSends();
        return;
    }
    if (!conn.closeAfterSends) conn.CloseNow();
}

std::unique_ptr<Transport> UringTransportOver(asio::generic::stream_protocol::socket& socket) {
    // On a null return the socket has not been moved from, so the caller can still use it another
    // way.
    if (!socket.is_open() || !UseUring(CurrentConfig()->settings.io)) return nullptr;
    auto& loop = static_cast<asio::io_context&>(
        asio::query(socket.get_executor(), asio::execution::context));
    UringLoop* ring = UringLoop::Of(loop);
    if (ring == nullptr) return nullptr;
    return std::make_unique<UringTransport>(*ring, std::move(socket));
}

}  // namespace plvk
