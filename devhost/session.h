// One client connection, one conversation. Its events run on its own strand;
// the control thread reaches it only through RequestInFlight, the AsyncAction
// bracket (BeginAsync/EndAsync), Context and Close.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "devhost/conversation.h"
#include "devhost/framing.h"

class Server;

class Session final : public std::enable_shared_from_this<Session>, public ConversationOwner {
public:
    // socket's executor is the conversation's strand.
    Session(Server& server, asio::ip::tcp::socket socket, HostConversation* conversation);
    ~Session();

    void Start();
    int32_t Id() const;
    bool RequestInFlight() const;
    // False once the conversation's end has begun: no AsyncAction may start.
    bool BeginAsync();
    void EndAsync();
    ConversationContext* Context();
    // Ends the conversation from any thread; why goes to the host log.
    void Close(std::string why);

    void SetReceiveTimeout(int32_t seconds) override;
    void RequestClose() override;

private:
    void Begin();
    void ReadMore();
    void WaitForBytes();
    void WatchReceiveTimeout();
    void ArmReceiveTimer();
    void OnReceiveTimer(const asio::error_code& error);
    const FrameLimits& FrameLimitsNow();
    void OnRead(const asio::error_code& error, size_t count);
    void HandleRequest(const FrameResult& frame);
    void OnReplySent(const asio::error_code& error, size_t messageLength, bool closeAfter);
    void Consume(size_t messageLength, bool closeAfter);
    void Finish(const std::string& why);
    void ReleaseWhenUnused();
    void Release();
    int32_t CallConnector(uint32_t event);
    void Log(const std::string& text);

    Server& server_;
    asio::ip::tcp::socket socket_;
    asio::steady_timer timer_;
    HostConversation* conversation_;
    std::vector<char> input_;
    size_t inputUsed_ = 0;
    int32_t timeoutSeconds_ = 0;
    std::chrono::steady_clock::time_point receiveDeadline_;
    bool waitingForBytes_ = false;
    bool timerArmed_ = false;
    FrameLimits limits_{};
    uint64_t limitsGeneration_ = UINT64_MAX;
    bool ended_ = false;
    bool closeRequested_ = false;
    std::atomic<bool> busy_{false};

    std::mutex asyncMutex_;
    bool asyncClosed_ = false;
    bool eventsDone_ = false;
    bool released_ = false;
    int inFlightAsync_ = 0;
};
