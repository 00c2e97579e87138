#include "plvk-host/runtime/session.h"

#include <sys/socket.h>

#include <algorithm>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <cstring>

#include "host/zq_host.h"
#include "plvk-host/base/endpoint.h"
#include "plvk-host/base/text.h"
#include "plvk-host/config/config.h"
#include "plvk-host/hostops/host_state.h"
#include "plvk-host/output/output.h"
#include "plvk-host/regions/region_pool.h"
#include "plvk-host/regions/region_server.h"
#include "plvk-host/runtime/loop_clock.h"
#include "plvk-host/runtime/server.h"

namespace {

// The first read of a conversation; a larger message grows the buffer to
// what its header says.
constexpr size_t InitialInput = 4096;
// A header still arriving is read into no less room than this when the
// limit allows, so that a long header does not take a read per few bytes.
constexpr size_t LeastRead = 512;
// What a conversation keeps between messages. A buffer beyond twice this
// size goes back to it after its message, so that messages of about the
// working size do not reallocate at every request.
constexpr size_t WorkingSize = 65536;
constexpr size_t ShrinkAbove = 2 * WorkingSize;
// Pipelined requests answered in a row before other conversations of the
// loop get their turn.
constexpr int RequestsBeforeYield = 32;
// How long a closing conversation goes on reading and dropping what the
// client still sends, so that its last reply is not lost to a reset.
constexpr std::chrono::seconds LingerLimit{2};

constexpr auto Never = Session::Clock::time_point::max();

// Lingering conversations of one loop read into this and drop it.
thread_local char droppedBytes[16384];

// text cut to fit field with its NUL.
template <size_t N>
void CopyLabel(char (&field)[N], const std::string& text) {
    size_t length = std::min(text.size(), N - 1);
    std::memcpy(field, text.data(), length);
    field[length] = '\0';
}

// Set from the loop's clock, which may be a tick behind: never early.
Session::Clock::time_point DeadlineAfter(Session::Clock::duration duration) {
    return LoopNow() + LoopClockTick + duration;
}

bool WouldBlock(const asio::error_code& error) {
    return error == asio::error::would_block || error == asio::error::try_again;
}

// A peer gone away is the client's doing; anything else is a failure.
CloseCause CauseOf(const asio::error_code& error) {
    if (error == asio::error::eof || error == asio::error::connection_reset ||
        error == asio::error::broken_pipe)
        return CloseCause::Client;
    return CloseCause::Failure;
}

}  // namespace

Session::Session(Server& server, asio::ip::tcp::socket socket, HostConversation* conversation,
                 std::string peer)
    : server_(server),
      socket_(std::move(socket)),
      timer_(socket_.get_executor()),
      conversation_(conversation),
      input_(HostAllocationAllowed),
      peer_(std::move(peer)) {
    lastActivity_.store(startedAt_.time_since_epoch().count(), std::memory_order_relaxed);
}

Session::~Session() {
    FreeConversationRecords(conversation_);
}

int32_t Session::Id() const {
    return id_;
}

bool Session::RequestInFlight() const {
    return busy_.load();
}

ConversationContext* Session::Context() {
    return &conversation_->context;
}

void Session::Start() {
    id_ = conversation_->context.conversationId;
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->Begin(); });
}

bool Session::BeginAsync() {
    std::lock_guard lock(asyncMutex_);
    if (asyncClosed_) return false;
    ++inFlightAsync_;
    return true;
}

void Session::EndAsync() {
    {
        std::lock_guard lock(asyncMutex_);
        --inFlightAsync_;
    }
    ReleaseWhenUnused();
}

void Session::Close(std::string why, CloseCause cause) {
    asio::post(socket_.get_executor(), [self = shared_from_this(), why = std::move(why), cause] {
        if (!self->ended_) {
            self->Finish(cause, why);
        } else if (self->lingering_) {
            self->CloseSocket();
        }
    });
}

void Session::Stop() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
        if (self->ended_ || self->stopping_) return;
        self->stopping_ = true;
        // A reply going out goes on; the next step after it sees the stop.
        if (self->busy_.load()) return;
        // A wait for bytes ends at once, and its handler takes up the stop.
        asio::error_code ignored;
        self->socket_.cancel(ignored);
    });
}

void Session::NoteShutdownRequested() {
    shutdownRequested_.store(true, std::memory_order_relaxed);
}

SessionFigures Session::Figures() const {
    Clock::time_point now = Clock::now();
    Clock::time_point last{Clock::duration(lastActivity_.load(std::memory_order_relaxed))};
    return {id_,
            peer_,
            now - startedAt_,
            now - last,
            requests_.load(std::memory_order_relaxed),
            bytesIn_.load(std::memory_order_relaxed),
            bytesOut_.load(std::memory_order_relaxed),
            stateShown_.load(std::memory_order_relaxed),
            busy_.load(std::memory_order_relaxed),
            timeoutSeconds_.load(std::memory_order_relaxed)};
}

void Session::SetReceiveTimeout(int32_t seconds) {
    timeoutSeconds_.store(seconds, std::memory_order_relaxed);
}

void Session::RequestClose() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
        if (self->ended_) return;
        if (self->busy_.load()) {
            self->closeRequested_ = true;
            return;
        }
        self->Finish(CloseCause::Region, "closed on the region's request", Linger::Yes);
    });
}

void Session::Begin() {
    ConversationContext& ctx = conversation_->context;
    threadCounts_ = &ThreadRequestCounts();
    asio::error_code error;
    // Each reply goes out whole in one write: waiting to coalesce only delays
    // pipelined conversations.
    socket_.set_option(asio::ip::tcp::no_delay(true), error);
    socket_.non_blocking(true, error);
    // The listener the client came in on, as the server wrote it.
    asio::ip::tcp::endpoint local = socket_.local_endpoint(error);
    CopyLabel(ctx.label1, error ? server_.ListenerText() : EndpointText(local));
    asio::ip::tcp::endpoint peer = socket_.remote_endpoint(error);
    CopyLabel(ctx.label2, error ? std::string("unknown") : EndpointText(peer));
    ctx.state = ZqStateNewConversation;
    int32_t result = CallConnector(0);
    if (result != 0) {
        CountConnectorResult(result);
        CountRefused();
        Finish(std::nullopt, "not admitted (result " + std::to_string(result) + ")");
        return;
    }
    if (ctx.state == ZqStateClosing) {
        CountRefused();
        // The connector closes a refused conversation without a word; the
        // line names the client, whose address is in the labels.
        Finish(std::nullopt, "refused: max-conversations (" +
                                 std::to_string(CurrentConfig()->settings.maxConversations) +
                                 ") reached");
        return;
    }
    StartWaitingForRequest();
    ReadMore();
}

// Answers what the input holds, then waits for more; while the host stops,
// it reads only what has already arrived, and closes when no request is
// complete.
void Session::ReadMore() {
    for (int handled = 0; handled < RequestsBeforeYield;) {
        if (ended_) return;
        if (closeRequested_) {
            Finish(CloseCause::Region, "closed on the region's request", Linger::Yes);
            return;
        }
        // Content still arriving behind a whole header needs no framing again.
        FrameResult frame =
            input_.Used() < awaitedLength_
                ? awaitedFrame_
                : FrameMessage(input_.Data(), input_.Used(), LimitsNow().frame, headerScanned_);
        if (frame.status == FrameStatus::Complete) {
            if (!HandleRequest(frame)) return;
            ++handled;
            continue;
        }
        if (frame.status != FrameStatus::NeedMore) {
            Finish(CloseCause::BadRequest,
                   std::string("bad request: ") + FrameErrorText(frame.status));
            return;
        }
        if (frame.headerLength != 0) {
            awaitedFrame_ = frame;
            awaitedLength_ = frame.headerLength + frame.contentLength;
            headerDeadline_ = Never;
        } else if (input_.Used() != 0 && headerDeadline_ == Never) {
            SetDeadline(headerDeadline_, DeadlineAfter(limits_.header));
        }
        if (!stopping_) {
            WaitForBytes(frame);
            return;
        }
        if (!ReadWithoutWaiting(frame)) {
            Finish(CloseCause::Stop, std::string(), Linger::Yes);
            return;
        }
    }
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->ReadMore(); });
}

// Until its first byte a conversation holds no input buffer: it waits for
// the socket to become readable instead.
void Session::WaitForBytes(const FrameResult& frame) {
    if (input_.Capacity() == 0) {
        WaitReadable(Readable::FirstByte);
        return;
    }
    if (!MakeRoom(frame)) {
        Finish(CloseCause::Failure, "out of memory for the request");
        return;
    }
    socket_.async_read_some(
        asio::buffer(input_.Spare(), input_.SpareSize()),
        [self = shared_from_this()](const asio::error_code& error, size_t count) {
            self->OnRead(error, count);
        });
}

// Room for the next read: the rest of a message whose header has ended, or
// more of a header, up to the header limit.
bool Session::MakeRoom(const FrameResult& frame) {
    if (frame.headerLength != 0) return input_.Reserve(frame.headerLength + frame.contentLength);
    size_t limit = std::max(LimitsNow().frame.maxHeaderBytes, InitialInput);
    if (input_.SpareSize() >= LeastRead || (input_.SpareSize() > 0 && input_.Capacity() >= limit))
        return true;
    return input_.Reserve(std::min(std::max(2 * input_.Capacity(), InitialInput), limit));
}

void Session::OnReadable(const asio::error_code& error) {
    if (ended_) return;
    if (error == asio::error::operation_aborted) {
        if (stopping_) ReadMore();
        return;
    }
    if (error) {
        Finish(CauseOf(error), "receive failed: " + error.message());
        return;
    }
    if (!input_.Reserve(InitialInput)) {
        Finish(CloseCause::Failure, "out of memory for the request");
        return;
    }
    asio::error_code readError;
    size_t count = socket_.read_some(asio::buffer(input_.Spare(), input_.SpareSize()), readError);
    if (WouldBlock(readError) || readError == asio::error::interrupted) {
        ReadMore();
        return;
    }
    OnRead(readError, count);
}

void Session::OnRead(const asio::error_code& error, size_t count) {
    if (ended_) return;
    if (error == asio::error::operation_aborted) {
        if (stopping_) ReadMore();
        return;
    }
    if (error == asio::error::eof) {
        Finish(CloseCause::Client, input_.Used() > 0
                                       ? "client closed the connection in the middle of a request"
                                       : std::string());
        return;
    }
    if (error) {
        Finish(CauseOf(error), "receive failed: " + error.message());
        return;
    }
    input_.Added(count);
    ReadMore();
}

// What the socket holds now, without waiting; false when nothing came.
bool Session::ReadWithoutWaiting(const FrameResult& frame) {
    if (!MakeRoom(frame)) return false;
    for (;;) {
        asio::error_code error;
        size_t count = socket_.read_some(asio::buffer(input_.Spare(), input_.SpareSize()), error);
        if (error == asio::error::interrupted) continue;
        if (error) return false;
        input_.Added(count);
        return true;
    }
}

// True when the conversation may go on with its next request at once.
bool Session::HandleRequest(const FrameResult& frame) {
    ConversationContext& ctx = conversation_->context;
    busy_.store(true);
    requestDeadline_ = Never;
    headerDeadline_ = Never;
    ctx.receiveBuffer = input_.Data();
    ctx.receivedLength = static_cast<uint32_t>(frame.messageLength);
    ctx.contentLength = static_cast<uint32_t>(frame.contentLength);
    ctx.sendLength = 0;
    if (NoteReceivedMessage(&ctx, frame.fields, frame.headerLength) != ZqOk) {
        Finish(CloseCause::Failure, "out of memory for the request line; closing");
        return false;
    }
    ctx.state = ZqStateRequestReady;
    CountRequest(*threadCounts_, frame.messageLength);
    uint64_t handled = requests_.load(std::memory_order_relaxed);
    requests_.store(handled + 1, std::memory_order_relaxed);
    AddRelaxed(bytesIn_, frame.messageLength);
    timed_ = handled % LatencySampleEvery == 0;
    if (timed_) requestStart_ = Clock::now();
    if (regionPath_ != RegionPath::Inline && RelaysOnRegionThread()) [[unlikely]] {
        RelayOnRegionThread(frame.messageLength);
        return false;
    }
    return AfterRequest(CallConnector(0), frame.messageLength);
}

// The region conversation begins at the first request and takes the
// configuration's backend then; it keeps it to the conversation's end, since
// every way a region conversation ends here also ends the conversation.
[[gnu::noinline, gnu::cold]] bool Session::RelaysOnRegionThread() {
    if (regionPath_ == RegionPath::Unchosen) {
        HostSide& side = *conversation_->side;
        side.regionBackend = LimitsNow().backend;
        regionPath_ = side.regionBackend != nullptr ? RegionPath::Backend : RegionPath::Inline;
    }
    return regionPath_ == RegionPath::Backend;
}

// The event runs on a region thread; the conversation waits, reading
// nothing, until it is back on its loop.
[[gnu::noinline, gnu::cold]] void Session::RelayOnRegionThread(size_t messageLength) {
    inRegion_ = true;
    RunOnRegionThread([self = shared_from_this(), messageLength] {
        int32_t result = self->CallConnector(0);
        asio::post(self->socket_.get_executor(), [self, result, messageLength] {
            self->inRegion_ = false;
            asio::error_code ignored;
            self->socket_.cancel(ignored);  // the watch for a client gone
            if (self->deferredFinish_) {
                DeferredFinish finish = std::move(*self->deferredFinish_);
                self->deferredFinish_.reset();
                self->conversation_->context.sendLength = 0;
                self->Finish(finish.cause, finish.why, finish.linger);
                return;
            }
            if (self->AfterRequest(result, messageLength)) self->ReadMore();
        });
    });
    WatchForClientGone();
}

// A client that closes while its region answers must not hold a region
// thread to the reply timeout. Bytes of a next request end the watch: they
// wait for their turn.
void Session::WatchForClientGone() {
    WaitReadable(Readable::ClientGone);
}

// The one wait for readability, so that the socket's wait is instantiated
// once and the first-byte path keeps it in line.
void Session::WaitReadable(Readable why) {
    socket_.async_wait(asio::socket_base::wait_read,
                       [self = shared_from_this(), why](const asio::error_code& error) {
                           if (why == Readable::FirstByte) {
                               self->OnReadable(error);
                           } else {
                               self->OnClientReadable(error);
                           }
                       });
}

void Session::OnClientReadable(const asio::error_code& error) {
    if (error || !inRegion_ || !ClientGone()) return;
    AbandonRegionExchange(conversation_->side);
    Finish(CloseCause::Client, "client closed the connection while the region was answering");
}

bool Session::ClientGone() {
    char byte = 0;
    for (;;) {
        ssize_t got = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (got >= 0) return got == 0;
        if (errno == EINTR) continue;
        return errno != EAGAIN && errno != EWOULDBLOCK;
    }
}

// The rest of a request once its event 0 has returned result: true when the
// conversation may go on with its next request at once. In line: it runs
// after every request.
[[gnu::always_inline]] inline bool Session::AfterRequest(int32_t result, size_t messageLength) {
    ConversationContext& ctx = conversation_->context;
    if (result != 0) {
        CountConnectorResult(result);
        Log("request not handled (result " + std::to_string(result) + "); closing");
    }
    bool closeAfter = result != 0 || ctx.state == ZqStateClosing;
    if (closeAfter) closeCause_ = CloseCauseAfter(result);
    // The connector reads the message only during its event.
    input_.Consume(messageLength);
    headerScanned_ = 0;
    awaitedLength_ = 0;
    ctx.receiveBuffer = nullptr;
    ctx.receivedLength = 0;
    uint32_t replyLength = ctx.sendLength;
    if (replyLength == 0) return AfterReply(closeAfter);
    if (ctx.sendBuffer == nullptr || replyLength > conversation_->side->send.size()) {
        Finish(CloseCause::Failure, "reply of " + std::to_string(replyLength) +
                                        " bytes lies beyond the send buffer; closing");
        return false;
    }
    return SendReply(ctx.sendBuffer, replyLength, closeAfter);
}

// In line: it runs after every reply.
[[gnu::always_inline]] inline void Session::ReplyWritten(size_t length) {
    CountReply(*threadCounts_, length);
    if (timed_) CountLatency(Clock::now() - requestStart_);
    AddRelaxed(bytesOut_, length);
    lastActivity_.store(LoopNow().time_since_epoch().count(), std::memory_order_relaxed);
}

// The reply goes straight to the socket; only what the socket does not take
// at once waits for the loop, under the send timeout.
bool Session::SendReply(const char* reply, size_t length, bool closeAfter) {
    repliedAny_ = true;
    size_t sent = 0;
    asio::error_code error;
    while (sent < length) {
        sent += socket_.write_some(asio::buffer(reply + sent, length - sent), error);
        if (error == asio::error::interrupted) {
            error.clear();
            continue;
        }
        if (error) break;
    }
    if (!error) {
        ReplyWritten(length);
        return AfterReply(closeAfter);
    }
    if (!WouldBlock(error)) {
        Finish(CauseOf(error), "send failed: " + error.message());
        return false;
    }
    SetDeadline(sendDeadline_, DeadlineAfter(LimitsNow().send));
    asio::async_write(socket_, asio::buffer(reply + sent, length - sent),
                      [self = shared_from_this(), closeAfter, length](
                          const asio::error_code& writeError, size_t) {
                          if (!writeError) self->ReplyWritten(length);
                          self->OnReplySent(writeError, closeAfter);
                      });
    return false;
}

void Session::OnReplySent(const asio::error_code& error, bool closeAfter) {
    sendDeadline_ = Never;
    if (ended_) return;
    if (error) {
        Finish(CauseOf(error), "send failed: " + error.message());
        return;
    }
    if (AfterReply(closeAfter)) ReadMore();
}

bool Session::AfterReply(bool closeAfter) {
    if (closeAfter || closeRequested_) {
        Finish(closeAfter ? closeCause_ : CloseCause::Region, std::string(), Linger::Yes);
        return false;
    }
    busy_.store(false);
    if (input_.Capacity() > ShrinkAbove) input_.ShrinkTo(WorkingSize);
    if (conversation_->side->send.size() > ShrinkAbove)
        ShrinkSendBuffer(&conversation_->context, WorkingSize);
    StartWaitingForRequest();
    return true;
}

// The receive timeout bounds the whole wait for the next request, from now
// to its last byte.
void Session::StartWaitingForRequest() {
    headerDeadline_ = Never;
    int32_t timeout = timeoutSeconds_.load(std::memory_order_relaxed);
    if (timeout <= 0) {
        requestDeadline_ = Never;
        return;
    }
    SetDeadline(requestDeadline_, DeadlineAfter(std::chrono::seconds(timeout)));
}

void Session::ArmTimer(Clock::time_point at) {
    timerAt_ = at;
    timer_.expires_at(at);
    timer_.async_wait(
        [self = shared_from_this()](const asio::error_code& error) { self->OnTimer(error); });
}

void Session::OnTimer(const asio::error_code& error) {
    // A cancelled wait was replaced by an earlier one, or the socket closed.
    if (error == asio::error::operation_aborted || socketClosed_) return;
    timerAt_ = Never;
    Clock::time_point now = Clock::now();
    if (lingering_) {
        if (now >= lingerDeadline_) {
            CloseSocket();
            return;
        }
    } else if (!ended_) {
        const Limits& limits = LimitsNow();
        if (now >= sendDeadline_) {
            Finish(CloseCause::Timeout, "send timeout after " + SecondsText(limits.send));
            return;
        }
        if (now >= headerDeadline_) {
            Finish(CloseCause::Timeout, "header timeout after " + SecondsText(limits.header));
            return;
        }
        if (now >= requestDeadline_) {
            Finish(CloseCause::Timeout, "receive timeout after " +
                                            SecondsText(std::chrono::seconds(
                                                timeoutSeconds_.load(std::memory_order_relaxed))));
            return;
        }
    }
    Clock::time_point next =
        std::min({requestDeadline_, headerDeadline_, sendDeadline_, lingerDeadline_});
    if (next < timerAt_) ArmTimer(next);
}

// The limits of the configuration in force, read again only after a reload.
const Session::Limits& Session::LimitsNow() {
    uint64_t generation = ConfigGeneration();
    if (generation != limitsGeneration_) {
        std::shared_ptr<const HostConfig> config = CurrentConfig();
        const HostSettings& settings = config->settings;
        limits_ = {{settings.maxHeaderBytes, settings.maxContentBytes},
                   std::chrono::seconds(settings.headerTimeoutSeconds),
                   std::chrono::seconds(settings.sendTimeoutSeconds),
                   settings.regionBackend};
        limitsGeneration_ = generation;
    }
    return limits_;
}

void Session::Finish(std::optional<CloseCause> cause, const std::string& why, Linger linger) {
    if (ended_) return;
    // Event 5 must not run beside the event 0 a region thread is running.
    if (inRegion_) {
        if (!deferredFinish_) deferredFinish_ = DeferredFinish{cause, why, linger};
        return;
    }
    ended_ = true;
    if (!why.empty()) Log(why);
    if (cause) CountClosed(*cause);
    requestDeadline_ = Never;
    headerDeadline_ = Never;
    sendDeadline_ = Never;
    {
        std::lock_guard lock(asyncMutex_);
        asyncClosed_ = true;
    }
    CallConnector(5);
    AddLiveConversations(-1);
    {
        std::lock_guard lock(asyncMutex_);
        eventsDone_ = true;
    }
    if (linger == Linger::Yes && repliedAny_ && UnreadBytesLeft()) {
        BeginLinger();
    } else {
        CloseSocket();
    }
    ReleaseWhenUnused();
}

bool Session::UnreadBytesLeft() {
    asio::error_code error;
    return input_.Used() != 0 || socket_.available(error) != 0;
}

// A close with bytes still unread makes the kernel reset the connection and
// drop a reply it has not yet sent; so the host ends its side first and
// reads on until the client closes, or for a short while at most.
void Session::BeginLinger() {
    lingering_ = true;
    asio::error_code ignored;
    socket_.cancel(ignored);
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    lingerDeadline_ = DeadlineAfter(LingerLimit);
    SetDeadline(lingerDeadline_, lingerDeadline_);
    LingerRead();
}

void Session::LingerRead() {
    socket_.async_read_some(asio::buffer(droppedBytes),
                            [self = shared_from_this()](const asio::error_code& error, size_t) {
                                if (!self->lingering_) return;
                                if (error) {
                                    self->CloseSocket();
                                    return;
                                }
                                self->LingerRead();
                            });
}

void Session::CloseSocket() {
    if (socketClosed_) return;
    socketClosed_ = true;
    lingering_ = false;
    asio::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    timer_.cancel();
    {
        std::lock_guard lock(asyncMutex_);
        socketDone_ = true;
    }
    ReleaseWhenUnused();
}

// The conversation's records go once event 5 has run and no AsyncAction can
// still be using them; the server forgets the session once its socket is
// closed as well. The session object itself may live on in handlers.
void Session::ReleaseWhenUnused() {
    bool releaseRecords = false;
    {
        std::lock_guard lock(asyncMutex_);
        if (eventsDone_ && inFlightAsync_ == 0 && !releaseClaimed_)
            releaseClaimed_ = releaseRecords = true;
    }
    if (releaseRecords) {
        FreeConversationRecords(conversation_);
        conversation_ = nullptr;
    }
    {
        std::lock_guard lock(asyncMutex_);
        if (releaseRecords) recordsReleased_ = true;
        if (!recordsReleased_ || !socketDone_ || unregistered_) return;
        unregistered_ = true;
    }
    server_.SessionReleased(id_);
}

[[gnu::always_inline]] inline int32_t Session::CallConnector(uint32_t event) {
    int32_t result = server_.Connector()(event, &conversation_->context);
    stateShown_.store(conversation_->context.state, std::memory_order_relaxed);
    return result;
}

// Why the conversation closes behind the request just handed to the
// connector: the connector logs foreign data and closes without a reply.
CloseCause Session::CloseCauseAfter(int32_t result) const {
    if (result == ZqReplyThenClose) return CloseCause::Region;
    if (result != 0) return CloseCause::Failure;
    if (conversation_->context.sendLength == 0) return CloseCause::ForeignData;
    if (shutdownRequested_.load(std::memory_order_relaxed)) return CloseCause::Shutdown;
    return CloseCause::Region;
}

void Session::Log(const std::string& text) {
    LogForConversation(conversation_->context, text);
}
