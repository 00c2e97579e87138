// plvk-floor-echo: the least a server can do to answer plvk-load, one epoll
// loop per thread and the echo region's reply bytes, so that plvk-host's
// figures have a floor to be measured against.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tools/wpx_wire.h"

namespace {

// Runs an echo server in which each thread has its own listening socket, epoll set and connection
// table, so the loops share just the stop eventfd. Bytes go from recv through AnswerRequests,
// which frames requests and appends replies to a connection's out, and then to send; Serve does
// one such round and RunLoop picks the events to wait for next. main opens the listeners before it
// starts a thread, then sleeps in sigwait until a stop signal and wakes the loops through the
// eventfd.
constexpr size_t MaxHeader = 65536;
constexpr size_t MaxContent = 64 * 1024 * 1024;
constexpr size_t ReadChunk = 65536;

// Between calls of Serve, in holds the bytes of a request that is not yet complete, and out from
// outSent on holds the reply bytes still to send. When outSent equals out.size(), nothing is
// pending and the connection may be read.
struct Connection {
    int fd = -1;
    std::string in;
    std::string out;
    size_t outSent = 0;
    bool closing = false;  // after out is sent
};

// Appends the replies to the complete requests at the start of bytes and
// gives their length, or -1 for a request it cannot frame.
ssize_t AnswerRequests(Connection& connection, std::string_view bytes) {
    // Counts the bytes of fully answered requests. Pipelined requests are answered in order in one
    // pass, and one with "Connection: close" ends the loop, so requests behind it get no reply.
    size_t taken = 0;
    while (!connection.closing) {
        std::string_view rest = bytes.substr(taken);
        size_t end = rest.find("\r\n\r\n");
        if (end == std::string_view::npos) {
            // No blank line yet: more bytes may bring it, but past 65536 bytes the request is
            // given up, which bounds what in can collect.
            if (rest.size() > MaxHeader) return -1;
            break;
        }
        std::string_view contentType;
        int64_t length = 0;
        // Keeps the CRLF of the last header line, so each find in the loop below succeeds. For
        // "POST /a WPX/1.0", "Content-Length: 5" and the body "hello", end is 34 and header has 36
        // bytes; the loop starts at 17, past the request line, and stops when at reaches 36.
        std::string_view header = rest.substr(0, end + 2);
        for (size_t at = header.find("\r\n") + 2; at < header.size();) {
            size_t next = header.find("\r\n", at);
            std::string_view line = header.substr(at, next - at);
            at = next + 2;
            size_t colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            std::string_view name = wpx::TrimmedValue(line.substr(0, colon));
            std::string_view value = wpx::TrimmedValue(line.substr(colon + 1));
            if (wpx::NamesEqualIgnoringCase(name, "Content-Length"))
                length = wpx::ContentLengthValue(value);
            else if (wpx::NamesEqualIgnoringCase(name, "Content-Type") && contentType.empty())
                contentType = value;
            else if (wpx::NamesEqualIgnoringCase(name, "Connection"))
                connection.closing = wpx::NamesEqualIgnoringCase(value, "close");
        }
        // Checked before the cast and the sum below, so that neither sees a negative or a huge
        // length.
        if (length < 0 || static_cast<size_t>(length) > MaxContent) return -1;
        size_t headerLength = end + 4;
        // The body is not all there. taken leaves this request out, so the caller keeps its bytes
        // and its header is parsed again when more arrive. In the example above, headerLength is
        // 38 and 43 bytes are needed.
        if (rest.size() < headerLength + static_cast<size_t>(length)) break;
        connection.out += "WPX/1.0 200 OK\r\nContent-Type: ";
        // contentType is a view into bytes, the first non-empty Content-Type of the request;
        // without one the default is sent.
        connection.out += contentType.empty() ? wpx::DefaultContentType : contentType;
        connection.out += "\r\nContent-Length: ";
        connection.out += std::to_string(length);
        connection.out += "\r\n\r\n";
        connection.out += rest.substr(headerLength, length);
        taken += headerLength + length;
    }
    return static_cast<ssize_t>(taken);
}

// Reads until a reply is due, then sends what it can; false when the
// connection is done with, by the peer or by an error.
bool Serve(Connection& connection) {
    // One buffer serves all connections of a thread, so whatever is left unanswered has to be
    // copied to in before Serve returns.
    static thread_local char buffer[ReadChunk];
    // Reads on only while no reply is pending, so out grows by the replies to one read at most
    // before it is sent.
    while (connection.outSent == connection.out.size() && !connection.closing) {
        ssize_t got = recv(connection.fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) break;
        // Zero is the peer's end of stream. The loop condition means that no reply is pending
        // here, so just an incomplete request can be dropped.
        if (got <= 0) return false;
        // Most requests arrive whole: those are answered from buffer, uncopied.
        bool whole = connection.in.empty();
        if (!whole) connection.in.append(buffer, got);
        // In the second case this is a view of in itself, so in must not change until
        // AnswerRequests has returned.
        std::string_view bytes = whole ? std::string_view(buffer, got) : connection.in;
        ssize_t taken = AnswerRequests(connection, bytes);
        if (taken < 0) return false;
        if (whole)
            connection.in.assign(bytes.substr(taken));
        else
            connection.in.erase(0, taken);
        // A short read has most likely emptied the socket, so a further recv that would give
        // EAGAIN is saved. If more did arrive, level-triggered epoll reports it again.
        if (got < static_cast<ssize_t>(sizeof buffer)) break;
    }
    while (connection.outSent < connection.out.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it
        // SIGPIPE would end the process.
        ssize_t sent = send(connection.fd, connection.out.data() + connection.outSent,
                            connection.out.size() - connection.outSent, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        // The socket's buffer is full. outSent keeps the place, and the caller sees the unsent
        // rest and waits for EPOLLOUT.
        if (sent < 0 && errno == EAGAIN) return true;
        if (sent < 0) return false;
        connection.outSent += sent;
    }
    // Both are reset together, so that the loop at the top reads again on the next call.
    connection.out.clear();
    connection.outSent = 0;
    return !connection.closing;
}

// Level-triggered: a connection with replies still to send waits for
// EPOLLOUT alone, so a client that does not read is not read from either.
void RunLoop(int listener, int stop) {
    int epoll = epoll_create1(EPOLL_CLOEXEC);
    // Indexed by descriptor number. The kernel hands out the lowest free number, so the table
    // stays about as long as the most connections open at once.
    std::vector<std::unique_ptr<Connection>> byFd;
    auto watch = [&](int fd, int operation, uint32_t events) {
        epoll_event event{events, {.fd = fd}};
        epoll_ctl(epoll, operation, fd, &event);
    };
    watch(listener, EPOLL_CTL_ADD, EPOLLIN);
    watch(stop, EPOLL_CTL_ADD, EPOLLIN);
    epoll_event events[256];
    for (;;) {
        int ready = epoll_wait(epoll, events, 256, -1);
        for (int i = 0; i < ready; ++i) {
            int fd = events[i].data.fd;
            // The eventfd is not read, so it stays readable and wakes the other loops too. The
            // listener and the eventfd are left open, since main created them.
            if (fd == stop) {
                for (auto& connection : byFd)
                    if (connection) close(connection->fd);
                close(epoll);
                return;
            }
            if (fd == listener) {
                // Takes one connection per event; while others are queued, the level-triggered
                // listener is reported again. The socket must be non-blocking, or one slow client
                // would hold up the whole loop.
                int accepted = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (accepted < 0) continue;
                int one = 1;
                setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                // Growing the table moves the pointers, not the connections. Descriptor 9 needs a
                // size of 10.
                if (byFd.size() <= static_cast<size_t>(accepted)) byFd.resize(accepted + 1);
                byFd[accepted] = std::make_unique<Connection>();
                byFd[accepted]->fd = accepted;
                watch(accepted, EPOLL_CTL_ADD, EPOLLIN | EPOLLRDHUP);
                continue;
            }
            Connection& connection = *byFd[fd];
            bool waitingToSend = connection.outSent < connection.out.size();
            // Called whatever the event was: a hang-up or an error shows up as a failing or empty
            // recv or send.
            if (!Serve(connection)) {
                // Closing also takes the descriptor out of the epoll set. The entry is emptied, so
                // the number can be used again by a later accept.
                close(fd);
                byFd[fd].reset();
                continue;
            }
            bool nowWaiting = connection.outSent < connection.out.size();
            // The epoll set is changed only when the direction changes, so a reply that is sent at
            // once costs no extra system call.
            if (nowWaiting != waitingToSend)
                watch(fd, EPOLL_CTL_MOD, nowWaiting ? EPOLLOUT : EPOLLIN | EPOLLRDHUP);
        }
    }
}

// A listening socket on ADDR:PORT or [ADDR]:PORT, loopback only, sharing the
// port with the other threads' listeners; -1 after a message.
int ListenerOn(const std::string& text, uint16_t port) {
    // The last colon splits off the port, so the colons of an IPv6 address stay: "[::1]:8040"
    // gives "[::1]" and 8040.
    size_t colon = text.rfind(':');
    std::string address = text.substr(0, colon == std::string::npos ? 0 : colon);
    bool v6 = address.size() > 2 && address.front() == '[' && address.back() == ']';
    if (v6) address = address.substr(1, address.size() - 2);
    char* end = nullptr;
    unsigned long wanted =
        colon == std::string::npos ? 0 : std::strtoul(&text[colon + 1], &end, 10);
    sockaddr_storage storage{};
    auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    bool parsed = end != nullptr && colon + 1 < text.size() && *end == '\0' && wanted <= 65535 &&
                  (v6 ? inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr) == 1 &&
                            IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)
                      : inet_pton(AF_INET, address.c_str(), &in4->sin_addr) == 1 &&
                            ntohl(in4->sin_addr.s_addr) >> 24 == 127);
    if (!parsed) {
        std::fprintf(stderr, "plvk-floor-echo: --listen must be a loopback ADDR:PORT, not \"%s\"\n",
                     text.c_str());
        return -1;
    }
    // A port given by the caller overrides the one in text, so later listeners join the first
    // one's port even where text asks for port 0.
    if (port == 0) port = static_cast<uint16_t>(wanted);
    storage.ss_family = v6 ? AF_INET6 : AF_INET;
    (v6 ? in6->sin6_port : in4->sin_port) = htons(port);
    int fd = socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Has to be set on each socket, the first included, before bind; otherwise the second thread's
    // bind to the same port fails.
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    socklen_t length = v6 ? sizeof *in6 : sizeof *in4;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
        listen(fd, SOMAXCONN) != 0) {
        std::fprintf(stderr, "plvk-floor-echo: cannot listen on %s: %s\n", text.c_str(),
                     std::strerror(errno));
        return -1;
    }
    return fd;
}

// The port actually bound, which differs from the one asked for when that was 0 and the kernel
// chose.
uint16_t PortOf(int fd) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
    if (storage.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

}  // namespace

int main(int argc, char** argv) {
    std::string listen = "127.0.0.1:0";
    // May be 0 where the number of cores is unknown; that becomes one thread further down.
    unsigned long threads = std::thread::hardware_concurrency();
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        char* end = nullptr;
        if (option == "--listen" && i + 1 < argc) {
            listen = argv[++i];
        } else if (option == "--threads" && i + 1 < argc &&
                   (threads = std::strtoul(argv[++i], &end, 10)) >= 1 && threads <= 1024 &&
                   *end == '\0') {
        } else {
            if (option != "--help")
                std::fprintf(stderr, "plvk-floor-echo: bad argument \"%s\"\n", option.c_str());
            std::fputs(
                "usage: plvk-floor-echo [--listen ADDR:PORT] [--threads N]\n"
                "  --listen ADDR:PORT  a loopback address (default 127.0.0.1:0, a free port)\n"
                "  --threads N         event loops, one a thread (default: the number of cores)\n"
                "Answers WPX echo requests as plvk-host's echo region does; SIGTERM or SIGINT\n"
                "stops it.\n",
                option == "--help" ? stdout : stderr);
            return option == "--help" ? 0 : 2;
        }
    }
    if (threads == 0) threads = 1;

    // Blocked before the threads start, so that only sigwait below sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    std::vector<int> listeners;
    for (unsigned long t = 0; t < threads; ++t) {
        // The first listener gets 0 and so uses the port in listen; the others get the port it was
        // really bound to.
        int fd = ListenerOn(listen, listeners.empty() ? 0 : PortOf(listeners[0]));
        if (fd < 0) return 1;
        listeners.push_back(fd);
    }
    int stop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::vector<std::thread> loops;
    for (int fd : listeners) loops.emplace_back(RunLoop, fd, stop);
    std::string address = listen.substr(0, listen.rfind(':'));
    std::printf("plvk-floor-echo: listening on %s:%u\n", address.c_str(), PortOf(listeners[0]));
    // Output to a pipe is buffered, so without the flush a script waiting for the port would not
    // see it.
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stopSignals, &signal);
    // One write is enough for all loops, as none of them reads the counter back to zero.
    eventfd_write(stop, 1);
    for (std::thread& loop : loops) loop.join();
    std::printf("plvk-floor-echo: stopped\n");
    return 0;
}
