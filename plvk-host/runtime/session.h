// One client connection, one conversation. It lives on one worker's loop
// from accept to close, so its events need no strand and no lock. Other
// threads reach it only through RequestInFlight, the AsyncAction bracket
// (BeginAsync/EndAsync), Context, Close, RequestClose, Stop and Figures,
// whose fields the loop writes as relaxed atomics.
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "plvk-host/hostops/host_conversation.h"
#include "plvk-host/output/metrics.h"
#include "plvk-host/wire/framing.h"
#include "plvk-host/wire/input_buffer.h"

class Server;

// What the control socket shows of one conversation.
struct SessionFigures {
    int32_t id = 0;
    std::string peer;
    std::chrono::steady_clock::duration age{};
    std::chrono::steady_clock::duration idle{};
    uint64_t requests = 0;
    uint64_t bytesIn = 0;
    uint64_t bytesOut = 0;
    int32_t state = 0;  // the context's, as the last event left it
    bool requestInFlight = false;
    int32_t receiveTimeout = 0;
};

class Session final : public std::enable_shared_from_this<Session>, public ConversationOwner {
public:
    using Clock = std::chrono::steady_clock;

    // socket belongs to the worker loop the conversation lives on.
    Session(Server& server, asio::ip::tcp::socket socket, HostConversation* conversation,
            std::string peer);
    ~Session();

    void Start();
    int32_t Id() const;
    bool RequestInFlight() const;
    // False once the conversation's end has begun: no AsyncAction may start.
    bool BeginAsync();
    void EndAsync();
    ConversationContext* Context();
    // Ends the conversation from any thread; why goes to the host log.
    void Close(std::string why, CloseCause cause);
    // From any thread: a shutdown request was accepted, so the close behind
    // the next reply is counted as the shutdown's.
    void NoteShutdownRequested();
    SessionFigures Figures() const;
    // The host is stopping: answer every complete request already received,
    // then close.
    void Stop();

    void SetReceiveTimeout(int32_t seconds) override;
    void RequestClose() override;

private:
    // What a conversation takes from the configuration in force.
    struct Limits {
        FrameLimits frame;
        Clock::duration header;
        Clock::duration send;
        std::shared_ptr<const RegionBackend> backend;  // null: the echo region
    };
    enum class Linger { No, Yes };
    struct DeferredFinish {
        std::optional<CloseCause> cause;
        std::string why;
        Linger linger;
    };

    void Begin();
    void ReadMore();
    void WaitForBytes(const FrameResult& frame);
    bool MakeRoom(const FrameResult& frame);
    void OnReadable(const asio::error_code& error);
    void OnRead(const asio::error_code& error, size_t count);
    bool ReadWithoutWaiting(const FrameResult& frame);
    bool HandleRequest(const FrameResult& frame);
    bool RelaysOnRegionThread();
    void RelayOnRegionThread(size_t messageLength);
    void WatchForClientGone();
    enum class Readable : uint8_t { FirstByte, ClientGone };
    void WaitReadable(Readable why);
    void OnClientReadable(const asio::error_code& error);
    bool ClientGone();
    bool AfterRequest(int32_t result, size_t messageLength);
    bool SendReply(const char* reply, size_t length, bool closeAfter);
    void OnReplySent(const asio::error_code& error, bool closeAfter);
    bool AfterReply(bool closeAfter);
    void ReplyWritten(size_t length);
    void StartWaitingForRequest();
    void SetDeadline(Clock::time_point& deadline, Clock::time_point at) {
        deadline = at;
        if (at < timerAt_) ArmTimer(at);
    }
    void ArmTimer(Clock::time_point at);
    void OnTimer(const asio::error_code& error);
    const Limits& LimitsNow();
    // A cause of nullopt: the conversation was refused, not closed.
    void Finish(std::optional<CloseCause> cause, const std::string& why,
                Linger linger = Linger::No);
    bool UnreadBytesLeft();
    void BeginLinger();
    void LingerRead();
    void CloseSocket();
    void ReleaseWhenUnused();
    int32_t CallConnector(uint32_t event);
    CloseCause CloseCauseAfter(int32_t result) const;
    void Log(const std::string& text);

    Server& server_;
    asio::ip::tcp::socket socket_;
    asio::steady_timer timer_;
    HostConversation* conversation_;
    int32_t id_ = 0;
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
    std::atomic<bool> shutdownRequested_{false};
    // Of the request being answered: when its event 0 began, and why the
    // conversation closes behind its reply.
    // Set for the requests whose latency is measured (one in LatencySampleEvery).
    Clock::time_point requestStart_{};
    // The counts of the loop's thread, where every event of the conversation runs.
    RequestCounts* threadCounts_ = nullptr;
    bool timed_ = false;
    CloseCause closeCause_ = CloseCause::Region;
    Limits limits_{};
    uint64_t limitsGeneration_ = UINT64_MAX;

    // One timer serves every deadline; it is set again only when a deadline
    // comes before the time it is set for, so that a busy conversation does
    // not go through the timer queue at every request.
    Clock::time_point requestDeadline_ = Clock::time_point::max();
    Clock::time_point headerDeadline_ = Clock::time_point::max();
    Clock::time_point sendDeadline_ = Clock::time_point::max();
    Clock::time_point lingerDeadline_ = Clock::time_point::max();
    Clock::time_point timerAt_ = Clock::time_point::max();

    bool ended_ = false;
    bool stopping_ = false;
    bool closeRequested_ = false;
    bool lingering_ = false;
    bool socketClosed_ = false;
    bool repliedAny_ = false;
    // Whether requests run their event 0 in line (the echo region) or on a
    // region thread (a backend), chosen at the first request.
    enum class RegionPath : uint8_t { Unchosen, Inline, Backend };
    RegionPath regionPath_ = RegionPath::Unchosen;
    // Event 0 runs on a region thread; a close meanwhile waits for it.
    bool inRegion_ = false;
    std::optional<DeferredFinish> deferredFinish_;
    std::atomic<bool> busy_{false};

    std::mutex asyncMutex_;
    bool asyncClosed_ = false;
    bool eventsDone_ = false;
    bool socketDone_ = false;
    bool releaseClaimed_ = false;
    bool recordsReleased_ = false;
    bool unregistered_ = false;
    int inFlightAsync_ = 0;
};
