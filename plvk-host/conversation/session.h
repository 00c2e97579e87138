// One client connection, one conversation. It lives on one worker's loop
// from accept to close, so its events need no strand and no lock. Other
// threads hold a SessionHandle, which asks it only for what they may: to
// close or stop, a look at its Figures, whose fields the loop writes as
// relaxed atomics, and an AsyncBracket on its context.
//
// Its parts: the transport (net/transport.h) does the socket's I/O; the
// request cycle (session.cpp) frames a message, runs event 0, replies and
// goes on to the next; the deadlines (deadlines.h) share one timer; the
// life (conversation_life.h) says when the records and the session go, and
// what other threads ask and the walk to the end are in session_life.cpp.
#pragma once

#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "plvk-host/admin/control_target.h"
#include "plvk-host/conversation/conversation_life.h"
#include "plvk-host/conversation/deadlines.h"
#include "plvk-host/conversation/loop_clock.h"
#include "plvk-host/conversation/session_handle.h"
#include "plvk-host/conversation/session_host.h"
#include "plvk-host/fiber/fiber.h"
#include "plvk-host/hostops/host_conversation.h"
#include "plvk-host/net/transport.h"
#include "plvk-host/output/access_line.h"
#include "plvk-host/output/metrics.h"
#include "plvk-host/wire/framing.h"
#include "plvk-host/wire/input_buffer.h"

namespace plvk {

// Who may call what: the server that made the session calls Start, once,
// from any thread; any other thread goes through a SessionHandle
// (session_handle.h), and the connector's RequestClose through
// ConversationOwner; everything else runs on the conversation's loop, and
// its handlers assert so in debug builds.
class Session final : public std::enable_shared_from_this<Session>,
                      public ConversationOwner,
                      public TransportEvents,
                      private FiberWork {
public:
    using Clock = std::chrono::steady_clock;

    // transport's socket belongs to the worker loop the conversation lives
    // on; id is the conversation's, already in its context.
    Session(SessionHost& host, std::unique_ptr<Transport> transport, HostConversation* conversation,
            int32_t id, std::string peer);
    ~Session();

    // How the conversation begins: as the host serves, or once its graceful
    // stop has begun, when the intake went on past it.
    enum class Begins : uint8_t {
        Serving,
        // As one open at the stop: it answers what has come, then closes.
        Stopping,
        // Its client was in a PROXY header or TLS handshake at the stop, so
        // it had no chance to send a request: the first is awaited, within
        // header-timeout, and answered.
        StoppingAfterFirstRequest,
    };
    void Start(Begins begins = Begins::Serving);

private:
    friend class AsyncBracket;
    friend class SessionHandle;

    // What other threads ask, through a SessionHandle (session_life.cpp).
    std::optional<AsyncBracket> BeginAsync();
    void Close(std::string why, CloseCause cause);
    void NoteShutdownRequested();
    ConversationFigures Figures() const;
    void Stop();
    bool RequestInFlight() const;

    // During the conversation's own events.
    void SetReceiveTimeout(int32_t seconds) override;
    // From any thread: the connector's, through ConversationOwner.
    void RequestClose() override;

    // What a conversation takes from the configuration in force.
    struct Limits {
        FrameLimits frame;
        Clock::duration header;
        Clock::duration send;
        bool relays = false;  // to region programs; else the echo region
    };
    enum class Linger : uint8_t { No, Yes };
    struct DeferredFinish {
        std::optional<CloseCause> cause;
        std::string why;
        Linger linger;
    };
    // Where the request cycle stands; the control socket shows all but
    // Waiting as a request in flight.
    enum class Step : uint8_t {
        Waiting,    // for the next request
        Answering,  // a request, until its reply has gone
        AtRegion,   // its event 0 runs on a fiber, which waits on the region
    };
    // Whether requests run their event 0 in line (the echo region) or on a
    // fiber of the loop (a backend), chosen at the first request.
    enum class RegionPath : uint8_t { Unchosen, Inline, Backend };

    // The request cycle.
    void Begin();
    void LogClientCertificate();
    void ReadMore();
    void WaitForBytes(const FrameResult& frame);
    bool MakeRoom(const FrameResult& frame);
    void OnReadable(const asio::error_code& error) override;
    void OnRead(const asio::error_code& error, size_t count) override;
    void OnWritten(const asio::error_code& error, size_t count) override;
    void OnLingerEnded() override;
    bool ReadWithoutWaiting(const FrameResult& frame);
    void ReadSome();
    bool HandleRequest(const FrameResult& frame);
    bool RelaysOnFiber();
    void RelayOnFiber(size_t messageLength);
    void WatchForClientGone();
    void OnClientMaybeGone(const asio::error_code& error);
    void Run() override;
    void Done() override;
    void OnRegionAnswered();
    bool AfterRequest(int32_t result, size_t messageLength);
    bool SendReply(const char* reply, size_t length, bool closeAfter);
    void OnReplySent(const asio::error_code& error, bool closeAfter);
    bool AfterReply(bool closeAfter);
    void ReplyWritten(size_t length);
    void StartWaitingForRequest();
    const Limits& LimitsNow();
    [[gnu::always_inline]] int32_t CallConnector(uint32_t event) {
        int32_t result = connector_(event, &conversation_->context);
        stateShown_.store(conversation_->context.state, std::memory_order_relaxed);
        // The connector has swapped trace file names by now, if it read one.
        if (conversation_->side->replacedTraceFile) conversation_->side->replacedTraceFile.reset();
        return result;
    }
    CloseCause CloseCauseAfter(int32_t result) const;

    // The deadlines.
    Clock::time_point DeadlineAfter(Clock::duration duration) const;
    void SetDeadline(Deadlines::Kind kind, Clock::time_point at) {
        if (deadlines_.Set(kind, at)) ArmTimer(at);
    }
    void ArmTimer(Clock::time_point at);
    void OnTimer(const asio::error_code& error);

    // The end.
    bool Ended() const {
        return life_.Now() != ConversationLife::Phase::Open;
    }
    // A cause of nullopt: the conversation was refused, not closed.
    void Finish(std::optional<CloseCause> cause, const std::string& why,
                Linger linger = Linger::No);
    void BeginLinger();
    void CloseSocket();
    void EndAsync();
    void Carry(ConversationLife::Release release);
    void Log(const std::string& text);

    // The access log (session_life.cpp).
    bool AccessPending() const {
        return access_ && access_->Pending();
    }
    void NoteAccessRequest(const FrameResult& frame);
    AccessConversation AccessFacts() const;
    void LogRequest(const char* error);
    void LogAccessEnd(std::optional<CloseCause> cause, const std::string& why);

    SessionHost& host_;
    const ConnectorMainFunction connector_;
    // The clock of the loop the socket belongs to.
    LoopClock& clock_;
    std::unique_ptr<Transport> transport_;
    asio::steady_timer timer_;
    HostConversation* const conversation_;
    ConversationLife life_;
    const int32_t id_;
    InputBuffer input_;
    size_t headerScanned_ = 0;
    // The framing of a message whose header has ended, until its content is in.
    FrameResult awaitedFrame_{};
    size_t awaitedLength_ = 0;
    // Set during the conversation's events, read by the control socket.
    std::atomic<int32_t> timeoutSeconds_{0};
    const std::string peer_;
    const Clock::time_point startedAt_ = Clock::now();
    // Only the loop writes these; a plain load and store, never a locked add.
    std::atomic<int64_t> lastActivity_{0};  // steady_clock ticks
    std::atomic<uint64_t> requests_{0};
    std::atomic<uint64_t> bytesIn_{0};
    std::atomic<uint64_t> bytesOut_{0};
    std::atomic<int32_t> stateShown_{0};
    std::atomic<Step> step_{Step::Waiting};
    std::atomic<bool> shutdownRequested_{false};
    // Of the request being answered: when its event 0 began, set for the
    // requests whose latency is measured (one in LatencySampleEvery).
    Clock::time_point requestStart_{};
    // The counts of the loop's thread, where every event of the conversation runs.
    RequestCounts* threadCounts_ = nullptr;
    bool timed_ = false;
    // Why the conversation closes behind the reply going out.
    CloseCause closeCause_ = CloseCause::Region;
    Limits limits_{};
    uint64_t limitsGeneration_ = UINT64_MAX;
    Deadlines deadlines_;

    // What was asked of the conversation, taken up at its next step.
    bool stopping_ = false;
    // Begun during the stop, its first request is awaited even so.
    bool awaitsFirstRequest_ = false;
    bool closeRequested_ = false;
    bool repliedAny_ = false;
    RegionPath regionPath_ = RegionPath::Unchosen;
    // A read of the socket is pending into the input's spare room: the
    // input may not move until it completes.
    bool readPending_ = false;
    // Waits for readability that watch for the client's close while the
    // region answers; a wait for the first bytes never runs beside them.
    int clientGoneWatches_ = 0;
    // Of the reply whose rest WriteRest sends.
    size_t replyLength_ = 0;
    bool replyCloseAfter_ = false;
    // Of the request whose event 0 runs on a fiber: its length, its result,
    // and the session kept alive for it; starting is set while the fiber
    // first runs, so that work that ends at once is taken up from the loop.
    FiberPool* fibers_ = nullptr;  // the loop's, found at the first relayed request
    size_t relayLength_ = 0;
    int32_t relayResult_ = 0;
    std::shared_ptr<Session> relayHold_;
    bool relayStarting_ = false;
    // A close while event 0 runs on a fiber ends the fiber's wait, and is
    // carried out once the event has returned.
    std::optional<DeferredFinish> deferredFinish_;
    // What the access log's lines need, made at the first request logged:
    // a conversation pays nothing for it while the log is off.
    std::unique_ptr<AccessRecord> access_;
};

}  // namespace plvk
