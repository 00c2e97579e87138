#include "plvk-host/net/uring_loop.h"

#include <liburing.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <vector>

#include "plvk-host/base/on_loop.h"
#include "plvk-host/output/output.h"

namespace plvk {

namespace {

constexpr unsigned RingEntries = 1024;
// Not deferred task running: with it, a socket's first wake-up while the
// loop sleeps in epoll can ring the eventfd tens of milliseconds late.
constexpr unsigned SetupFlags =
    IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_COOP_TASKRUN | IORING_SETUP_TASKRUN_FLAG;
// Bytes are copied out of a buffer as soon as its completion is reaped, so
// the ring needs only enough for one pass's completions (and a worker
// keeps only 512 KiB of them resident); a conversation
// whose receive ran out is armed again at the end of the pass.
constexpr unsigned DefaultBuffers = 128;
constexpr size_t BufferSize = 4096;

unsigned BufferCount() {
    // For the tests that make buffers run out; a power of two.
    const char* text = std::getenv("PLVK_HOST_URING_BUFFERS");  // NOLINT(concurrency-mt-unsafe)
    if (text == nullptr) return DefaultBuffers;
    unsigned long count = std::strtoul(text, nullptr, 10);
    if (count < 1 || count > 32768 || (count & (count - 1)) != 0) return DefaultBuffers;
    return static_cast<unsigned>(count);
}

std::string ErrnoText(int error) {
    return std::strerror(error);  // NOLINT(concurrency-mt-unsafe): only at a ring's setup
}

// Why a ring with what the loops need cannot be had, from the errno its
// setup failed with.
std::string SetupFailureWhy(int error) {
    std::ifstream disabled("/proc/sys/kernel/io_uring_disabled");
    int setting = 0;
    if (disabled >> setting && setting != 0 && (error == EPERM || error == EACCES))
        return "kernel.io_uring_disabled is " + std::to_string(setting);
    switch (error) {
    case ENOSYS:
        return "the kernel has no io_uring, or a seccomp filter blocks it (io_uring_setup: " +
               ErrnoText(error) + ")";
    case EPERM:
    case EACCES:
        return "io_uring_setup is not permitted (a seccomp filter or security policy): " +
               ErrnoText(error);
    case EINVAL:
        return "the kernel is too old for single-issuer rings (Linux 6.0 or later)";
    case ENOMEM:
        return "the locked-memory limit (ulimit -l) is too low for the rings";
    default:
        return "io_uring_setup: " + ErrnoText(error);
    }
}

// One ring made and dropped: whether this process may have them at all.
std::string ProbeWhy() {
    io_uring ring{};
    io_uring_params params{};
    params.flags = SetupFlags;
    int result = io_uring_queue_init_params(8, &ring, &params);
    if (result < 0) return SetupFailureWhy(-result);
    std::string why;
    if ((params.features & IORING_FEAT_FAST_POLL) == 0)
        why = "the kernel's io_uring lacks fast poll (Linux 5.7 or later)";
    io_uring_probe* probe = io_uring_get_probe_ring(&ring);
    if (why.empty() && (probe == nullptr || !io_uring_opcode_supported(probe, IORING_OP_SEND) ||
                        !io_uring_opcode_supported(probe, IORING_OP_RECV)))
        why = "the kernel's io_uring cannot send or receive";
    if (probe != nullptr) io_uring_free_probe(probe);
    io_uring_queue_exit(&ring);
    return why;
}

}  // namespace

const std::string& UringUnavailableWhy() {
    static const std::string Why = ProbeWhy();
    return Why;
}

namespace {

// PLVK_HOST_IO in the environment over the configuration's io.
HostIo ChosenIo(HostIo io) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): read, never written
    if (const char* forced = std::getenv("PLVK_HOST_IO"))
        if (std::optional<HostIo> chosen = HostIoOf(forced)) return *chosen;
    return io;
}

}  // namespace

bool UseUring(HostIo io) {
    io = ChosenIo(io);
    if (io == HostIo::Epoll) return false;
    const std::string& why = UringUnavailableWhy();
    if (why.empty()) return true;
    static std::once_flag logged;
    std::call_once(logged, [&] {
        WriteHostLogLine(
            std::string("plvk-host: ") +
            (io == HostIo::IoUring ? "io = io_uring cannot be had" : "io_uring not used") + ": " +
            why + "; conversations use epoll");
    });
    return false;
}

std::string PrepareUringLoop(asio::io_context& loop) {
    HostIo io = CurrentConfig()->settings.io;
    if (!UseUring(io)) {
        if (ChosenIo(io) != HostIo::Epoll) return "epoll (" + UringUnavailableWhy() + ")";
        return io == HostIo::Epoll ? "epoll (io = epoll)" : "epoll (PLVK_HOST_IO=epoll)";
    }
    if (UringLoop::Of(loop) == nullptr)
        return "epoll (" + asio::use_service<UringLoop>(loop).FailedWhy() + ")";
    return "io_uring";
}

struct UringLoop::State {
    io_uring ring{};
    int eventFd = -1;
    std::optional<asio::posix::stream_descriptor> events;
    io_uring_buf_ring* buffers = nullptr;
    size_t buffersMapped = 0;
    char* bufferBytes = nullptr;
    unsigned bufferCount = 0;
    unsigned recycled = 0;  // added to the buffer ring, not yet published
    bool flushPosted = false;
    bool inPass = false;
    std::vector<UringClient*> rearm;
    UringClient* conns = nullptr;  // every live one, to detach at the loop's end
};

asio::execution_context::id UringLoop::id;

UringLoop::UringLoop(asio::execution_context& loop)
    : asio::execution_context::service(loop), loop_(static_cast<asio::io_context&>(loop)) {}

UringLoop::~UringLoop() {
    shutdown();
}

UringLoop* UringLoop::Of(asio::io_context& loop) {
    UringLoop& uring = asio::use_service<UringLoop>(loop);
    if (!uring.tried_) {
        uring.tried_ = true;
        if (!uring.Open()) {
            uring.shutdown();
            return nullptr;
        }
    }
    return uring.state_ != nullptr ? &uring : nullptr;
}

bool UringLoop::Open() {
    PLVK_ON_LOOP(loop_);
    state_ = new State;
    io_uring_params params{};
    params.flags = SetupFlags;
    int result = io_uring_queue_init_params(RingEntries, &state_->ring, &params);
    auto failed = [this](const std::string& why) {
        failedWhy_ = why;
        WriteHostLogLine("plvk-host: a worker's " + why + "; its conversations use epoll");
        return false;
    };
    if (result < 0) {
        failed("io_uring ring: " + SetupFailureWhy(-result));
        delete state_;
        state_ = nullptr;
        return false;
    }
    io_uring_register_ring_fd(&state_->ring);
    state_->bufferCount = BufferCount();
    state_->buffersMapped = state_->bufferCount * sizeof(io_uring_buf);
    void* mapped = mmap(nullptr, state_->buffersMapped, PROT_READ | PROT_WRITE,
                        MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
    state_->bufferBytes = static_cast<char*>(std::malloc(state_->bufferCount * BufferSize));
    if (mapped == MAP_FAILED || state_->bufferBytes == nullptr) {
        if (mapped != MAP_FAILED) munmap(mapped, state_->buffersMapped);
        state_->buffersMapped = 0;
        return failed("receive buffers: no memory");
    }
    state_->buffers = static_cast<io_uring_buf_ring*>(mapped);
    io_uring_buf_ring_init(state_->buffers);
    io_uring_buf_reg reg{};
    reg.ring_addr = reinterpret_cast<uint64_t>(mapped);
    reg.ring_entries = state_->bufferCount;
    reg.bgid = BufferGroup();
    result = io_uring_register_buf_ring(&state_->ring, &reg, 0);
    if (result < 0) {
        return failed("receive buffer ring: " + ErrnoText(-result) + " (Linux 5.19 or later)");
    }
    int mask = io_uring_buf_ring_mask(state_->bufferCount);
    for (unsigned i = 0; i < state_->bufferCount; ++i)
        io_uring_buf_ring_add(state_->buffers, state_->bufferBytes + i * BufferSize, BufferSize,
                              static_cast<uint16_t>(i), mask, static_cast<int>(i));
    io_uring_buf_ring_advance(state_->buffers, static_cast<int>(state_->bufferCount));
    state_->eventFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state_->eventFd < 0 || io_uring_register_eventfd(&state_->ring, state_->eventFd) < 0) {
        return failed("io_uring eventfd: " + ErrnoText(errno));
    }
    state_->events.emplace(loop_, state_->eventFd);
    WaitForEvents();
    return true;
}

void UringLoop::shutdown() {
    if (state_ == nullptr) return;
    for (UringClient* conn = state_->conns; conn != nullptr;) {
        UringClient* next = conn->next;
        conn->LoopEnded();
        conn = next;
    }
    state_->conns = nullptr;
    if (state_->events) {
        asio::error_code ignored;
        state_->events->release();
        state_->events.reset();
    }
    if (state_->ring.ring_fd >= 0) io_uring_queue_exit(&state_->ring);
    if (state_->eventFd >= 0) ::close(state_->eventFd);
    if (state_->buffersMapped != 0) munmap(state_->buffers, state_->buffersMapped);
    std::free(state_->bufferBytes);
    delete state_;
    state_ = nullptr;
}

void UringLoop::WaitForEvents() {
    state_->events->async_wait(asio::posix::stream_descriptor::wait_read,
                               [this](const asio::error_code& error) {
                                   if (error || state_ == nullptr) return;
                                   DrainEvents();
                                   // Armed again first: a completion after
                                   // the pass's last look rings again.
                                   WaitForEvents();
                                   Pass();
                               });
}

// Read at each wake-up, though asio's reactor watches it edge-triggered:
// left unread, it woke the loop again after every pass, a worker spinning.
void UringLoop::DrainEvents() {
    uint64_t count = 0;
    while (::read(state_->eventFd, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

io_uring_sqe* UringLoop::Sqe() {
    PLVK_ON_LOOP(loop_);
    io_uring_sqe* sqe = io_uring_get_sqe(&state_->ring);
    if (sqe == nullptr) {
        // A full submission queue goes now; the pass's end sends the rest.
        io_uring_submit(&state_->ring);
        sqe = io_uring_get_sqe(&state_->ring);
    }
    ScheduleFlush();
    return sqe;
}

void UringLoop::ScheduleFlush() {
    if (state_->flushPosted || state_->inPass) return;
    state_->flushPosted = true;
    asio::post(loop_, [this] {
        if (state_ == nullptr) return;
        state_->flushPosted = false;
        Pass();
    });
}

const char* UringLoop::Buffer(uint16_t buffer) const {
    return state_->bufferBytes + static_cast<size_t>(buffer) * BufferSize;
}

void UringLoop::Recycle(uint16_t buffer) {
    io_uring_buf_ring_add(
        state_->buffers, state_->bufferBytes + static_cast<size_t>(buffer) * BufferSize, BufferSize,
        buffer, io_uring_buf_ring_mask(state_->bufferCount), static_cast<int>(state_->recycled));
    ++state_->recycled;
}

void UringLoop::RearmLater(UringClient* conn) {
    state_->rearm.push_back(conn);
    ScheduleFlush();
}

void UringLoop::Attach(UringClient* conn) {
    conn->next = state_->conns;
    conn->prev = nullptr;
    if (state_->conns != nullptr) state_->conns->prev = conn;
    state_->conns = conn;
}

void UringLoop::Detach(UringClient* conn) {
    if (state_ == nullptr) return;
    if (conn->prev != nullptr) conn->prev->next = conn->next;
    if (conn->next != nullptr) conn->next->prev = conn->prev;
    if (state_->conns == conn) state_->conns = conn->next;
    conn->next = conn->prev = nullptr;
}

// Submits what the pass queued and reaps what came, in one io_uring_enter a
// round; the eventfd is off meanwhile, since the pass itself looks at the
// ring. A round that woke a conversation is the last: what it woke runs
// before the next pass, as a pass that went on reaping while replies kept
// coming held every woken conversation behind it (a relay's p99 at 64
// connections was 7 times epoll's). Rounds that woke no one (sends gone,
// buffers back) go on, which saves a pass behind the loop's queue.
void UringLoop::Pass() {
    PLVK_ON_LOOP(loop_);
    State& state = *state_;
    state.inPass = true;
    io_uring_cq_eventfd_toggle(&state.ring, false);
    woke_ = false;
    for (int round = 0; round < 64 && !woke_; ++round) {
        std::vector<UringClient*> rearm;
        rearm.swap(state.rearm);
        for (UringClient* conn : rearm) conn->Rearm();
        io_uring_submit_and_get_events(&state.ring);
        unsigned head = 0;
        unsigned seen = 0;
        io_uring_cqe* cqe = nullptr;
        io_uring_for_each_cqe(&state.ring, head, cqe) {
            ++seen;
            uint64_t data = cqe->user_data;
            if (data == 0) continue;
            // user_data is the client's address, with the operation in its low bits.
            // NOLINTNEXTLINE(performance-no-int-to-ptr)
            auto* client = reinterpret_cast<UringClient*>(data & ~uint64_t{3});
            client->OnCompletion(static_cast<unsigned>(data & 3), cqe->res, cqe->flags);
        }
        io_uring_cq_advance(&state.ring, seen);
        if (state.recycled != 0) {
            io_uring_buf_ring_advance(state.buffers, static_cast<int>(state.recycled));
            state.recycled = 0;
        }
        bool more = io_uring_sq_ready(&state.ring) != 0 || !state.rearm.empty() ||
                    io_uring_cq_ready(&state.ring) != 0;
        if (!more) break;
    }
    io_uring_cq_eventfd_toggle(&state.ring, true);
    state.inPass = false;
    // What is left, and work the kernel queued while the eventfd was off
    // (flagged in the shared ring), goes in the next pass; anything later
    // rings the eventfd.
    if (IO_URING_READ_ONCE(*state.ring.sq.kflags) & IORING_SQ_TASKRUN ||
        io_uring_sq_ready(&state.ring) != 0 || !state.rearm.empty() ||
        io_uring_cq_ready(&state.ring) != 0)
        ScheduleFlush();
}

}  // namespace plvk
