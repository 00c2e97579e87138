// One io_uring ring per worker loop, for the conversations' sockets. asio
// stays the loop: the ring's eventfd sits in asio's reactor, so that timers,
// fibers' wake-ups and posts from other threads go on as before, and the ring
// is reaped once the eventfd fires. What a loop pass queues goes to the
// kernel in one io_uring_enter at the end of the pass, which reaps too.
// Only the loop's own thread touches the ring (single issuer, cooperative task
// running).
#pragma once

#include <asio/io_context.hpp>
#include <cstdint>
#include <string>

#include "plvk-host/config/config.h"

struct io_uring_sqe;

namespace plvk {

// What owns operations on a loop's ring: each completion's user_data is the
// client's address with the operation's kind in its two low bits.
class UringClient {
public:
    virtual void OnCompletion(unsigned kind, int32_t result, uint32_t flags) = 0;
    // The receive, ended for want of buffers, armed again.
    virtual void Rearm() = 0;
    // The loop goes: nothing more will complete.
    virtual void LoopEnded() = 0;

    UringClient* next = nullptr;
    UringClient* prev = nullptr;

protected:
    ~UringClient() = default;
};

// Whether conversations go through a ring: from io (the configuration), or
// PLVK_HOST_IO in the environment, which overrides it. Decided once for the
// process's kernel and limits; the first time auto falls back, or io_uring
// cannot be had, why goes to the host log.
bool UseUring(HostIo io);
// Why this process cannot have a ring, or empty when it can.
const std::string& UringUnavailableWhy();

// From the loop's own thread, as it starts: its ring, when conversations
// will go through one, so that the descriptors are there from the start.
// What the loop's conversations go through: "io_uring", or "epoll (why)".
std::string PrepareUringLoop(asio::io_context& loop);

class UringLoop final : public asio::execution_context::service {
public:
    static asio::execution_context::id id;

    explicit UringLoop(asio::execution_context& loop);
    ~UringLoop() override;
    UringLoop(const UringLoop&) = delete;
    UringLoop& operator=(const UringLoop&) = delete;

    // The loop's ring, made on first use from the loop's own thread; null
    // when it could not be made (the conversation goes the epoll way).
    static UringLoop* Of(asio::io_context& loop);
    // Why Of gave null, once it has.
    const std::string& FailedWhy() const {
        return failedWhy_;
    }

    // A zeroed SQE, handed to the kernel at the end of this pass.
    io_uring_sqe* Sqe();
    // A provided buffer's bytes, and giving it back once read.
    const char* Buffer(uint16_t buffer) const;
    void Recycle(uint16_t buffer);
    uint16_t BufferGroup() const {
        return 0;
    }
    // conn's multishot receive ended for want of buffers: armed again at the
    // end of the pass, once this pass's buffers have gone back.
    void RearmLater(UringClient* conn);
    // A completion of this pass has woken a conversation: the pass ends
    // after this round, so that it runs before more is reaped.
    void Woke() {
        woke_ = true;
    }
    void Attach(UringClient* conn);
    void Detach(UringClient* conn);
    asio::io_context& Loop() {
        return loop_;
    }

private:
    void shutdown() override;
    bool Open();
    void WaitForEvents();
    void DrainEvents();
    void Pass();
    void ScheduleFlush();

    struct State;
    asio::io_context& loop_;
    State* state_ = nullptr;
    bool tried_ = false;
    bool woke_ = false;
    std::string failedWhy_;
};

}  // namespace plvk
