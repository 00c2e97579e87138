// plvk-floor-uring-echo: plvk-floor-echo's answers from one io_uring ring a
// thread, the least an io_uring server can spend on a request: multishot
// accept, multishot receive into a shared ring of provided buffers, replies
// as send SQEs handed in with the wait for the next completions, so that a
// busy loop makes one system call a pass.

#include <liburing.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench/floor_common.h"

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#endif

namespace {

constexpr const char* Name = "plvk-floor-uring-echo";
constexpr unsigned RingEntries = 4096;
constexpr unsigned DefaultBuffers = 1024;
constexpr size_t BufferSize = 16384;
// Replies waiting past this stop the reading, as the epoll floor stops
// reading a client that does not read its replies.
constexpr size_t MostWaiting = 4 << 20;

// user_data: a connection's address with the operation in its low bits, or
// one of these below any address; 0 is a completion nobody waits for.
constexpr uint64_t AcceptTag = 1;
constexpr uint64_t StopTag = 2;
constexpr uint64_t ReceiveKind = 1;
constexpr uint64_t SendKind = 2;
constexpr uint64_t KindMask = 7;

unsigned BufferCount() {
    // Few buffers make them run out, for the tests; a power of two.
    const char* text = std::getenv("PLVK_FLOOR_URING_BUFFERS");
    if (text == nullptr) return DefaultBuffers;
    unsigned long count = std::strtoul(text, nullptr, 10);
    if (count < 1 || count > 32768 || (count & (count - 1)) != 0) return DefaultBuffers;
    return static_cast<unsigned>(count);
}

struct Connection {
    int fd = -1;
    std::string in;
    std::string out;         // replies not yet handed to a send
    std::string sending;     // the bytes of the send in flight, or of the last
    size_t sent = 0;         // of sending
    bool closing = false;    // Connection: close seen; closed once all is sent
    bool receiving = false;  // a multishot receive is armed
    bool sendInFlight = false;
    bool paused = false;  // the receive cancelled while too much waits to be sent
    bool dead = false;    // closed, its operations still to end
};

class Ring {
public:
    Ring() = default;
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;
    ~Ring();
    // False after a message.
    bool Open(int listener, int stop);
    void Run();

private:
    io_uring_sqe* Sqe(uint64_t data);
    void ArmAccept();
    void ArmReceive(Connection& connection);
    void OnCompletion(const io_uring_cqe& cqe);
    void OnAccept(int result, unsigned flags);
    void OnReceive(Connection& connection, int result, unsigned flags);
    void OnSend(Connection& connection, int result);
    void Answer(Connection& connection, std::string_view bytes);
    void SendMore(Connection& connection);
    void Close(Connection& connection);
    void Settle(Connection& connection);
    void Recycle(uint16_t buffer);

    io_uring ring_{};
    bool open_ = false;
    bool stopping_ = false;
    int listener_ = -1;
    int stop_ = -1;
    io_uring_buf_ring* buffers_ = nullptr;
    size_t buffersMapped_ = 0;
    char* bytes_ = nullptr;
    unsigned bufferCount_ = 0;
    unsigned recycled_ = 0;
    std::vector<std::unique_ptr<Connection>> byFd_;
};

Ring::~Ring() {
    for (auto& connection : byFd_)
        if (connection) close(connection->fd);
    if (open_) io_uring_queue_exit(&ring_);
    if (buffersMapped_ != 0) munmap(buffers_, buffersMapped_);
    std::free(bytes_);
}

bool Ring::Open(int listener, int stop) {
    listener_ = listener;
    stop_ = stop;
    io_uring_params params{};
    params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
    int result = io_uring_queue_init_params(RingEntries, &ring_, &params);
    if (result == -EINVAL) {
        // Linux 6.0 has single-issuer rings but not deferred task running.
        params = {};
        params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_COOP_TASKRUN;
        result = io_uring_queue_init_params(RingEntries, &ring_, &params);
    }
    if (result < 0) {
        std::fprintf(stderr, "%s: io_uring_setup: %s%s\n", Name, std::strerror(-result),
                     result == -EINVAL ? " (multishot receive needs Linux 6.0 or later)" : "");
        return false;
    }
    open_ = true;
    io_uring_register_ring_fd(&ring_);
    bufferCount_ = BufferCount();
    buffersMapped_ = bufferCount_ * sizeof(io_uring_buf);
    void* mapped =
        mmap(nullptr, buffersMapped_, PROT_READ | PROT_WRITE, MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
    bytes_ = static_cast<char*>(std::malloc(bufferCount_ * BufferSize));
    if (mapped == MAP_FAILED || bytes_ == nullptr) {
        if (mapped != MAP_FAILED) munmap(mapped, buffersMapped_);
        buffersMapped_ = 0;
        std::fprintf(stderr, "%s: no memory for the receive buffers\n", Name);
        return false;
    }
    buffers_ = static_cast<io_uring_buf_ring*>(mapped);
    io_uring_buf_ring_init(buffers_);
    io_uring_buf_reg reg{};
    reg.ring_addr = reinterpret_cast<uint64_t>(mapped);
    reg.ring_entries = bufferCount_;
    reg.bgid = 0;
    result = io_uring_register_buf_ring(&ring_, &reg, 0);
    if (result < 0) {
        std::fprintf(stderr, "%s: the receive buffer ring: %s\n", Name, std::strerror(-result));
        return false;
    }
    for (unsigned i = 0; i < bufferCount_; ++i) Recycle(static_cast<uint16_t>(i));
    io_uring_buf_ring_advance(buffers_, static_cast<int>(recycled_));
    recycled_ = 0;
    ArmAccept();
    io_uring_prep_poll_add(Sqe(StopTag), stop_, POLLIN);
    return true;
}

io_uring_sqe* Ring::Sqe(uint64_t data) {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
    if (sqe == nullptr) {
        // A full submission queue goes now; the pass's end sends the rest.
        io_uring_submit(&ring_);
        sqe = io_uring_get_sqe(&ring_);
    }
    io_uring_sqe_set_data64(sqe, data);
    return sqe;
}

void Ring::Recycle(uint16_t buffer) {
    io_uring_buf_ring_add(buffers_, bytes_ + size_t{buffer} * BufferSize, BufferSize, buffer,
                          io_uring_buf_ring_mask(bufferCount_), static_cast<int>(recycled_));
    ++recycled_;
}

void Ring::ArmAccept() {
    io_uring_prep_multishot_accept(Sqe(AcceptTag), listener_, nullptr, nullptr, SOCK_CLOEXEC);
}

void Ring::ArmReceive(Connection& connection) {
    io_uring_sqe* sqe = Sqe(reinterpret_cast<uint64_t>(&connection) | ReceiveKind);
    io_uring_prep_recv_multishot(sqe, connection.fd, nullptr, 0, 0);
    sqe->flags |= IOSQE_BUFFER_SELECT;
    sqe->buf_group = 0;
    connection.receiving = true;
}

// Hands in what the last pass queued and waits for completions, one
// io_uring_enter a pass; buffers go back once the pass has copied them out.
void Ring::Run() {
    // Valgrind (3.19) holds its lock through a waiting io_uring_enter, so
    // that no other thread, nor the stop, would run: there the wait ends
    // every tenth of a second, and a yield lets the others have the lock.
    bool bounded = RUNNING_ON_VALGRIND != 0;
    __kernel_timespec tenth{.tv_sec = 0, .tv_nsec = 100'000'000};
    io_uring_cqe* first = nullptr;
    while (!stopping_) {
        int result = bounded ? io_uring_submit_and_wait_timeout(&ring_, &first, 1, &tenth, nullptr)
                             : io_uring_submit_and_wait(&ring_, 1);
        if (result < 0 && result != -EINTR && result != -EAGAIN && result != -EBUSY &&
            result != -ETIME) {
            std::fprintf(stderr, "%s: io_uring_enter: %s\n", Name, std::strerror(-result));
            return;
        }
        if (result == -ETIME) sched_yield();
        unsigned head = 0;
        unsigned seen = 0;
        io_uring_cqe* cqe = nullptr;
        io_uring_for_each_cqe(&ring_, head, cqe) {
            ++seen;
            OnCompletion(*cqe);
        }
        io_uring_cq_advance(&ring_, seen);
        if (recycled_ != 0) {
            io_uring_buf_ring_advance(buffers_, static_cast<int>(recycled_));
            recycled_ = 0;
        }
    }
}

void Ring::OnCompletion(const io_uring_cqe& cqe) {
    uint64_t data = cqe.user_data;
    if (data == AcceptTag) return OnAccept(cqe.res, cqe.flags);
    if (data == StopTag) {
        stopping_ = true;
        return;
    }
    if (data <= KindMask) return;
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the address given at the SQE
    auto* connection = reinterpret_cast<Connection*>(data & ~KindMask);
    if ((data & KindMask) == ReceiveKind)
        OnReceive(*connection, cqe.res, cqe.flags);
    else
        OnSend(*connection, cqe.res);
    Settle(*connection);
}

void Ring::OnAccept(int result, unsigned flags) {
    if ((flags & IORING_CQE_F_MORE) == 0) ArmAccept();
    if (result < 0) return;
    int one = 1;
    setsockopt(result, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (byFd_.size() <= static_cast<size_t>(result)) byFd_.resize(result + 1);
    byFd_[result] = std::make_unique<Connection>();
    byFd_[result]->fd = result;
    ArmReceive(*byFd_[result]);
}

// The buffer goes back whatever becomes of the connection; a receive ended
// for want of buffers (ENOBUFS) or by a pause is armed again by Settle.
void Ring::OnReceive(Connection& connection, int result, unsigned flags) {
    if ((flags & IORING_CQE_F_MORE) == 0) connection.receiving = false;
    if (result > 0 && (flags & IORING_CQE_F_BUFFER) != 0) {
        auto buffer = static_cast<uint16_t>(flags >> IORING_CQE_BUFFER_SHIFT);
        if (!connection.dead && !connection.closing)
            Answer(connection, std::string_view(bytes_ + size_t{buffer} * BufferSize, result));
        Recycle(buffer);
        return;
    }
    if (result == -ENOBUFS || result == -ECANCELED) return;
    Close(connection);  // the peer's end, or a reset
}

void Ring::Answer(Connection& connection, std::string_view bytes) {
    // Most requests arrive whole: those are answered from the buffer, uncopied.
    bool whole = connection.in.empty();
    if (!whole) connection.in.append(bytes);
    std::string_view view = whole ? bytes : connection.in;
    ssize_t taken = floor_echo::AnswerRequests(view, connection.out, connection.closing);
    if (taken < 0) return Close(connection);
    if (whole)
        connection.in.assign(view.substr(taken));
    else
        connection.in.erase(0, taken);
    if (connection.out.size() > MostWaiting && connection.receiving && !connection.paused) {
        connection.paused = true;
        io_uring_prep_cancel64(Sqe(0), reinterpret_cast<uint64_t>(&connection) | ReceiveKind, 0);
    }
}

void Ring::OnSend(Connection& connection, int result) {
    connection.sendInFlight = false;
    if (connection.dead) return;
    if (result < 0) return Close(connection);
    connection.sent += result;
    if (connection.sent < connection.sending.size()) return;
    connection.sending.clear();
    connection.sent = 0;
    if (connection.paused && connection.out.size() <= MostWaiting) connection.paused = false;
}

// One send in flight at a time keeps the replies in order.
void Ring::SendMore(Connection& connection) {
    if (connection.sendInFlight) return;
    if (connection.sent == connection.sending.size()) {
        if (connection.out.empty()) {
            if (connection.closing) Close(connection);
            return;
        }
        connection.sending.swap(connection.out);
        connection.out.clear();
        connection.sent = 0;
    }
    io_uring_prep_send(Sqe(reinterpret_cast<uint64_t>(&connection) | SendKind), connection.fd,
                       connection.sending.data() + connection.sent,
                       connection.sending.size() - connection.sent, MSG_NOSIGNAL);
    connection.sendInFlight = true;
}

void Ring::Close(Connection& connection) {
    if (connection.dead) return;
    connection.dead = true;
    if (connection.receiving || connection.sendInFlight)
        io_uring_prep_cancel_fd(Sqe(0), connection.fd, IORING_ASYNC_CANCEL_ALL);
}

// After each of a connection's completions: what it needs next, or its end
// once nothing of it is left in the ring. Nothing may touch it afterwards.
void Ring::Settle(Connection& connection) {
    if (!connection.dead) SendMore(connection);
    if (!connection.dead && !connection.receiving && !connection.paused && !connection.closing)
        ArmReceive(connection);
    if (!connection.dead || connection.receiving || connection.sendInFlight) return;
    int fd = connection.fd;
    close(fd);
    byFd_[fd].reset();
}

void RunLoop(int listener, int stop, std::promise<bool>& started) {
    Ring ring;
    bool opened = ring.Open(listener, stop);
    started.set_value(opened);
    if (opened) ring.Run();
}

}  // namespace

int main(int argc, char** argv) {
    return floor_echo::RunFloor(Name, argc, argv, RunLoop);
}
