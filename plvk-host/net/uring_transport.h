// A conversation's bytes over its TCP socket through the worker loop's ring
// (net/uring_loop.h): one multishot receive into the loop's provided
// buffers, whose bytes are copied out as they are reaped, and sends as SQEs
// whose bytes the transport keeps until their completion. The socket leaves
// asio's reactor at the hand-over, so that its readiness wakes no one.
//
// Its state is a UringConn apart from the transport, as the kernel may
// still complete operations after the conversation has gone: the loop frees
// it once the last one is reaped.
#pragma once

#include <linux/time_types.h>

#include <asio/generic/stream_protocol.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "plvk-host/net/transport.h"
#include "plvk-host/net/uring_loop.h"

namespace plvk {

class UringConn final : public UringClient {
public:
    UringConn(UringLoop& owner, int socket);
    UringConn(const UringConn&) = delete;
    UringConn& operator=(const UringConn&) = delete;

    void OnCompletion(unsigned kind, int32_t result, uint32_t flags) override;
    void Rearm() override;
    void LoopEnded() override;

private:
    friend class UringTransport;
    using Events = Transport::Events;
    enum Op : unsigned { Recv = 0, Send = 1, CloseTimer = 2 };

    void ArmRecv();
    void OnRecv(int32_t result, uint32_t flags);
    void OnSend(int32_t result);
    void OnCloseTimer();
    void CloseAfterSends();
    void SubmitSend();
    void Received(const char* bytes, size_t count);
    void Deliver();
    size_t TakeInput(char* data, size_t size);
    void Post(Events events, void (*call)(TransportEvents&, const asio::error_code&, size_t),
              const asio::error_code& error, size_t count) const;
    void ShutdownSending() const;
    void CloseNow();
    void Orphan();
    void FreeIfDone();
    uint64_t Tag(Op op) const {
        return reinterpret_cast<uint64_t>(static_cast<const UringClient*>(this)) | op;
    }
    size_t Unsent() const {
        return sending.size() - sendingDone + queued.size();
    }

public:
    // The connection's state, which its transport reads and writes as its own.
    UringLoop* loop;
    asio::io_context* context;
    int fd;
    int inflight = 0;  // operations the kernel holds
    bool orphaned = false;
    bool recvArmed = false;
    bool recvPaused = false;  // unread input past its bound: the kernel's buffer holds the rest
    bool rearmQueued = false;
    // A receive of one buffer at a time, armed again at each completion:
    // for Unix sockets, where a multishot receive can miss the peer's close.
    bool recvOnce = false;
    bool sendArmed = false;
    bool lingering = false;
    bool shutdownAfterSends = false;
    // Closed with replies still going: the socket closes once they have
    // gone, or at the send timeout.
    bool closeAfterSends = false;
    bool closeTimerArmed = false;
    __kernel_timespec closeWait{};
    // Received and not yet read, from inHead on.
    std::string input;
    size_t inHead = 0;
    asio::error_code readError;   // eof or a failure, after input
    asio::error_code writeError;  // the first send that failed
    // The send in flight, its bytes kept until it completes, and those
    // behind it.
    std::string sending;
    size_t sendingDone = 0;
    std::string queued;
    // The waits the conversation began.
    Events readable;
    Events reader;
    char* readData = nullptr;
    size_t readSize = 0;
    size_t readDirect = 0;  // of them, received straight into [readData, readData + readSize)
    Events writer;
    size_t writerLength = 0;
    Events lingerer;
};

class UringTransport final : public Transport {
public:
    UringTransport(UringLoop& loop, asio::ip::tcp::socket socket);
    // Over a connected stream socket of any family (a region program's, TCP
    // or Unix), for the host's own requests: Unread, PeerClosed and the
    // waits serve, SetUp is not for it.
    UringTransport(UringLoop& loop, asio::generic::stream_protocol::socket socket);
    ~UringTransport() override;

    void SetUp(std::string& local, const std::string& fallback) override;
    size_t ReadNow(char* data, size_t size, asio::error_code& error) override;
    size_t WriteNow(const char* data, size_t length, asio::error_code& error) override;
    void WaitReadable(Events events) override;
    void ReadSome(char* data, size_t size, Events events) override;
    void WriteRest(const char* data, size_t length, Events events) override;
    void Cancel() override;
    bool Unread() override;
    bool PeerClosed() override;
    void Linger(Events events) override;
    void Close() override;

private:
    UringConn* conn_;
};

// socket on its loop's ring, when conversations go through one there: the
// socket leaves asio for the transport. Else null, and the socket stays as
// it was.
std::unique_ptr<Transport> UringTransportOver(asio::generic::stream_protocol::socket& socket);

}  // namespace plvk
