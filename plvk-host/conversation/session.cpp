#include "plvk-host/conversation/session.h"

#include <algorithm>
#include <asio/post.hpp>
#include <cstring>

#include "plvk-host/base/on_loop.h"
#include "plvk-host/base/text.h"
#include "plvk-host/config/config.h"
#include "plvk-host/hostops/host_state.h"
#include "plvk-host/output/access_log.h"
#include "plvk-host/regions/region_server.h"
#include "zq_host.h"

namespace plvk {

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

using Kind = Deadlines::Kind;

// text cut to fit field with its NUL.
template <size_t N>
void CopyLabel(char (&field)[N], const std::string& text) {
    size_t length = std::min(text.size(), N - 1);
    std::memcpy(field, text.data(), length);
    field[length] = '\0';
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

void Session::Begin() {
    PLVK_ON_LOOP(transport_->Loop());
    ConversationContext& ctx = conversation_->context;
    threadCounts_ = &ThreadRequestCounts();
    std::string local;
    // The listener the client came in on, as the server wrote it.
    transport_->SetUp(local, host_.ListenerText());
    CopyLabel(ctx.label1, local);
    // The client as the server took it: a PROXY header's source stands for
    // the socket's peer.
    CopyLabel(ctx.label2, peer_);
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
    LogClientCertificate();
    StartWaitingForRequest();
    // Its first request may hold the stop no longer than a header would.
    if (awaitsFirstRequest_) SetDeadline(Kind::Header, DeadlineAfter(LimitsNow().header));
    ReadMore();
}

// Whom the client certificate names, in the conversation's own log line.
[[gnu::cold]] void Session::LogClientCertificate() {
    const TransportFacts* facts = transport_->Facts();
    if (facts == nullptr || facts->clientSubject.empty()) return;
    Log("client certificate " + facts->clientSubject + "; " + facts->protocol + " " +
        facts->cipher);
}

// Answers what the input holds, then waits for more; while the host stops,
// it reads only what has already arrived, and closes when no request is
// complete.
void Session::ReadMore() {
    PLVK_ON_LOOP(transport_->Loop());
    for (int handled = 0; handled < RequestsBeforeYield;) {
        if (Ended()) return;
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
            deadlines_.Clear(Kind::Header);
        } else if (input_.Used() != 0 && deadlines_.At(Kind::Header) == Deadlines::Never) {
            SetDeadline(Kind::Header, DeadlineAfter(limits_.header));
        }
        if (!stopping_ || (awaitsFirstRequest_ && requests_.load(std::memory_order_relaxed) == 0)) {
            WaitForBytes(frame);
            return;
        }
        // Bytes a pending read has taken come first; its handler returns here.
        if (readPending_) {
            transport_->Cancel();
            return;
        }
        if (!ReadWithoutWaiting(frame)) {
            Finish(CloseCause::Stop, std::string(), Linger::Yes);
            return;
        }
    }
    // A read left pending by a relayed request may meanwhile have brought the
    // next one to its region; it goes on from there once answered.
    asio::post(transport_->Executor(), [self = shared_from_this()] {
        if (self->step_.load(std::memory_order_relaxed) != Step::AtRegion) self->ReadMore();
    });
}

// In line: it runs before every read.
[[gnu::always_inline]] inline void Session::ReadSome() {
    readPending_ = true;
    transport_->ReadSome(input_.Spare(), input_.SpareSize(), shared_from_this());
}

// Until its first byte a conversation holds no input buffer: it waits for
// the socket to become readable instead.
void Session::WaitForBytes(const FrameResult& frame) {
    // The read already pending brings them.
    if (readPending_) return;
    if (input_.Capacity() == 0) {
        transport_->WaitReadable(shared_from_this());
        return;
    }
    if (!MakeRoom(frame)) {
        Finish(CloseCause::Failure, "out of memory for the request");
        return;
    }
    ReadSome();
}

// Room for the next read: the rest of a message whose header has ended, or
// more of a header, up to the header limit.
bool Session::MakeRoom(const FrameResult& frame) {
    // Room beyond the message too, for what is read while its event runs.
    if (frame.headerLength != 0)
        return input_.Reserve(frame.headerLength + frame.contentLength + LeastRead);
    if (input_.SpareSize() >= LeastRead) return true;
    // No read is pending, so the next one may start at the front.
    input_.Rewind();
    size_t limit = std::max(LimitsNow().frame.maxHeaderBytes, InitialInput);
    if (input_.SpareSize() >= LeastRead || (input_.SpareSize() > 0 && input_.Capacity() >= limit))
        return true;
    return input_.Reserve(std::min(std::max(2 * input_.Capacity(), InitialInput), limit));
}

void Session::OnReadable(const asio::error_code& error) {
    PLVK_ON_LOOP(transport_->Loop());
    if (clientGoneWatches_ > 0) [[unlikely]] {
        --clientGoneWatches_;
        OnClientMaybeGone(error);
        return;
    }
    if (Ended()) return;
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
    size_t count = transport_->ReadNow(input_.Spare(), input_.SpareSize(), readError);
    if (WouldBlock(readError) || readError == asio::error::interrupted) {
        ReadMore();
        return;
    }
    OnRead(readError, count);
}

void Session::OnRead(const asio::error_code& error, size_t count) {
    PLVK_ON_LOOP(transport_->Loop());
    readPending_ = false;
    if (Ended()) return;
    bool atRegion = step_.load(std::memory_order_relaxed) == Step::AtRegion;
    if (error == asio::error::operation_aborted) {
        if (stopping_) ReadMore();
        return;
    }
    if (error == asio::error::eof) {
        Finish(CloseCause::Client,
               atRegion            ? "client closed the connection while the region was answering"
               : input_.Used() > 0 ? "client closed the connection in the middle of a request"
                                   : std::string());
        return;
    }
    if (error) {
        Finish(CauseOf(error), "receive failed: " + error.message());
        return;
    }
    input_.Added(count);
    // Bytes of a next request, while the region answers this one: the watch
    // for the client's close goes on while there is room for it.
    if (atRegion) {
        if (input_.SpareSize() > 0) ReadSome();
        return;
    }
    ReadMore();
}

// What the socket holds now, without waiting; false when nothing came.
bool Session::ReadWithoutWaiting(const FrameResult& frame) {
    if (!MakeRoom(frame)) return false;
    for (;;) {
        asio::error_code error;
        size_t count = transport_->ReadNow(input_.Spare(), input_.SpareSize(), error);
        if (error == asio::error::interrupted) continue;
        if (error) return false;
        input_.Added(count);
        return true;
    }
}

// True when the conversation may go on with its next request at once.
bool Session::HandleRequest(const FrameResult& frame) {
    PLVK_ON_LOOP(transport_->Loop());
    ConversationContext& ctx = conversation_->context;
    bool relayed = regionPath_ != RegionPath::Inline && RelaysOnFiber();
    step_.store(Step::Answering, std::memory_order_relaxed);
    deadlines_.Clear(Kind::Receive);
    deadlines_.Clear(Kind::Header);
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
    if (AccessLogOn()) [[unlikely]]
        NoteAccessRequest(frame);
    timed_ = handled % LatencySampleEvery == 0;
    if (timed_) requestStart_ = Clock::now();
    if (relayed) [[unlikely]] {
        RelayOnFiber(frame.messageLength);
        return false;
    }
    return AfterRequest(CallConnector(0), frame.messageLength);
}

// The region conversation begins at the first request, where the region
// server chooses one of the configuration's backends; the conversation keeps
// it to its end, since every way a region conversation ends here also ends
// the conversation.
[[gnu::noinline]] bool Session::RelaysOnFiber() {
    if (regionPath_ == RegionPath::Unchosen) {
        bool relays = LimitsNow().relays;
        RelayToBackends(conversation_->side, relays);
        regionPath_ = relays ? RegionPath::Backend : RegionPath::Inline;
    }
    return regionPath_ == RegionPath::Backend;
}

// The event runs on a fiber of this loop, which suspends while it waits on
// the region; the loop serves everyone else meanwhile. The client's socket
// stays read meanwhile, so that a client that leaves ends the wait at once.
void Session::RelayOnFiber(size_t messageLength) {
    step_.store(Step::AtRegion, std::memory_order_relaxed);
    relayLength_ = messageLength;
    if (!readPending_) {
        if (input_.SpareSize() > 0) {
            ReadSome();
        } else {
            WatchForClientGone();
        }
    }
    relayHold_ = shared_from_this();
    relayStarting_ = true;
    if (fibers_ == nullptr) fibers_ = &FibersOf(transport_->Loop());
    bool started = fibers_->Start(*this);
    relayStarting_ = false;
    if (!started) {
        relayHold_.reset();
        step_.store(Step::Answering, std::memory_order_relaxed);
        Finish(CloseCause::Failure, "out of memory for the request's fiber; closing");
    }
}

// A message that fills the input leaves no room to read on into: the socket
// is watched instead, and a next request's bytes end the watch.
[[gnu::cold]] void Session::WatchForClientGone() {
    ++clientGoneWatches_;
    transport_->WaitReadable(shared_from_this());
}

[[gnu::cold]] void Session::OnClientMaybeGone(const asio::error_code& error) {
    if (error || Ended() || step_.load(std::memory_order_relaxed) != Step::AtRegion) return;
    if (transport_->PeerClosed())
        Finish(CloseCause::Client, "client closed the connection while the region was answering");
}

// On the fiber.
void Session::Run() {
    relayResult_ = CallConnector(0);
}

// On the loop's stack, once the event has returned.
void Session::Done() {
    std::shared_ptr<Session> self = std::move(relayHold_);
    // Work that ended while the fiber first ran is taken up from the loop, so
    // that the request cycle does not nest in itself.
    if (relayStarting_) {
        asio::post(transport_->Executor(), [self] { self->OnRegionAnswered(); });
        return;
    }
    OnRegionAnswered();
}

void Session::OnRegionAnswered() {
    step_.store(Step::Answering, std::memory_order_relaxed);
    if (deferredFinish_) {
        DeferredFinish finish = std::move(*deferredFinish_);
        deferredFinish_.reset();
        conversation_->context.sendLength = 0;
        if (AccessPending()) access_->EventEnded(relayResult_, nullptr, 0);
        Finish(finish.cause, finish.why, finish.linger);
        return;
    }
    if (AfterRequest(relayResult_, relayLength_)) ReadMore();
}

// The rest of a request once its event 0 has returned result: true when the
// conversation may go on with its next request at once. In line: it runs
// after every request.
[[gnu::always_inline]] inline bool Session::AfterRequest(int32_t result, size_t messageLength) {
    ConversationContext& ctx = conversation_->context;
    if (AccessPending()) access_->EventEnded(result, ctx.sendBuffer, ctx.sendLength);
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
    lastActivity_.store(clock_.Now().time_since_epoch().count(), std::memory_order_relaxed);
}

// The reply goes straight to the socket; only what the socket does not take
// at once waits for the loop, under the send timeout.
bool Session::SendReply(const char* reply, size_t length, bool closeAfter) {
    repliedAny_ = true;
    asio::error_code error;
    size_t sent = transport_->WriteNow(reply, length, error);
    if (!error) {
        ReplyWritten(length);
        return AfterReply(closeAfter);
    }
    if (!WouldBlock(error)) {
        Finish(CauseOf(error), "send failed: " + error.message());
        return false;
    }
    SetDeadline(Kind::Send, DeadlineAfter(LimitsNow().send));
    replyLength_ = length;
    replyCloseAfter_ = closeAfter;
    transport_->WriteRest(reply + sent, length - sent, shared_from_this());
    return false;
}

void Session::OnWritten(const asio::error_code& error, size_t) {
    PLVK_ON_LOOP(transport_->Loop());
    if (!error) ReplyWritten(replyLength_);
    OnReplySent(error, replyCloseAfter_);
}

void Session::OnReplySent(const asio::error_code& error, bool closeAfter) {
    deadlines_.Clear(Kind::Send);
    if (Ended()) return;
    if (error) {
        Finish(CauseOf(error), "send failed: " + error.message());
        return;
    }
    if (AfterReply(closeAfter)) ReadMore();
}

bool Session::AfterReply(bool closeAfter) {
    // A request closed without a reply failed; one without a reply that
    // leaves the conversation open was answered with nothing.
    if (AccessPending())
        LogRequest(closeAfter && !access_->Replied() ? CloseCauseName(closeCause_) : nullptr);
    if (closeAfter || closeRequested_) {
        Finish(closeAfter ? closeCause_ : CloseCause::Region, std::string(), Linger::Yes);
        return false;
    }
    step_.store(Step::Waiting, std::memory_order_relaxed);
    if (input_.Capacity() > ShrinkAbove && !readPending_) input_.ShrinkTo(WorkingSize);
    if (conversation_->side->send.size() > ShrinkAbove)
        ShrinkSendBuffer(&conversation_->context, WorkingSize);
    StartWaitingForRequest();
    return true;
}

// The receive timeout bounds the whole wait for the next request, from now
// to its last byte.
void Session::StartWaitingForRequest() {
    deadlines_.Clear(Kind::Header);
    int32_t timeout = timeoutSeconds_.load(std::memory_order_relaxed);
    if (timeout <= 0) {
        deadlines_.Clear(Kind::Receive);
        return;
    }
    SetDeadline(Kind::Receive, DeadlineAfter(std::chrono::seconds(timeout)));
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
                   !settings.regionBackends.empty()};
        limitsGeneration_ = generation;
    }
    return limits_;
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

// Set from the loop's clock, which may be a tick behind: never early.
Session::Clock::time_point Session::DeadlineAfter(Clock::duration duration) const {
    return clock_.Now() + LoopClockTick + duration;
}

void Session::ArmTimer(Clock::time_point at) {
    deadlines_.TimerSetFor(at);
    timer_.expires_at(at);
    timer_.async_wait(
        [self = shared_from_this()](const asio::error_code& error) { self->OnTimer(error); });
}

void Session::OnTimer(const asio::error_code& error) {
    PLVK_ON_LOOP(transport_->Loop());
    using Phase = ConversationLife::Phase;
    // A cancelled wait was replaced by an earlier one, or the socket closed.
    if (error == asio::error::operation_aborted || life_.Now() == Phase::Closed) return;
    std::optional<Kind> passed = deadlines_.Passed(Clock::now());
    if (life_.Now() == Phase::Lingering) {
        if (passed == Kind::Linger) {
            CloseSocket();
            return;
        }
    } else if (!Ended() && passed && passed != Kind::Linger) {
        const Limits& limits = LimitsNow();
        switch (*passed) {
        case Kind::Send:
            Finish(CloseCause::Timeout, "send timeout after " + SecondsText(limits.send));
            return;
        case Kind::Header:
            Finish(CloseCause::Timeout, "header timeout after " + SecondsText(limits.header));
            return;
        default:
            Finish(CloseCause::Timeout, "receive timeout after " +
                                            SecondsText(std::chrono::seconds(
                                                timeoutSeconds_.load(std::memory_order_relaxed))));
            return;
        }
    }
    if (std::optional<Clock::time_point> next = deadlines_.Rearm()) ArmTimer(*next);
}

}  // namespace plvk
