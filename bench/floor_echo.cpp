// plvk-floor-echo: the least a server can do to answer plvk-load, one epoll
// loop per thread and the echo region's reply bytes, so that plvk-host's
// figures have a floor to be measured against.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench/floor_common.h"

namespace {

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

// Reads until a reply is due, then sends what it can; false when the
// connection is done with, by the peer or by an error.
bool Serve(Connection& connection) {
    static thread_local char buffer[ReadChunk];
    while (connection.outSent == connection.out.size() && !connection.closing) {
        ssize_t got = recv(connection.fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) break;
        if (got <= 0) return false;
        // Most requests arrive whole: those are answered from buffer, uncopied.
        bool whole = connection.in.empty();
        if (!whole) connection.in.append(buffer, got);
        std::string_view bytes = whole ? std::string_view(buffer, got) : connection.in;
        ssize_t taken = floor_echo::AnswerRequests(bytes, connection.out, connection.closing);
        if (taken < 0) return false;
        if (whole)
            connection.in.assign(bytes.substr(taken));
        else
            connection.in.erase(0, taken);
        if (got < static_cast<ssize_t>(sizeof buffer)) break;
    }
    while (connection.outSent < connection.out.size()) {
        ssize_t sent = send(connection.fd, connection.out.data() + connection.outSent,
                            connection.out.size() - connection.outSent, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && errno == EAGAIN) return true;
        if (sent < 0) return false;
        connection.outSent += sent;
    }
    connection.out.clear();
    connection.outSent = 0;
    return !connection.closing;
}

// Level-triggered: a connection with replies still to send waits for
// EPOLLOUT alone, so a client that does not read is not read from either.
void RunLoop(int listener, int stop, std::promise<bool>& started) {
    int epoll = epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0) {
        std::fprintf(stderr, "plvk-floor-echo: epoll_create1: %s\n", std::strerror(errno));
        started.set_value(false);
        return;
    }
    std::vector<std::unique_ptr<Connection>> byFd;
    auto watch = [&](int fd, int operation, uint32_t events) {
        epoll_event event{events, {.fd = fd}};
        epoll_ctl(epoll, operation, fd, &event);
    };
    watch(listener, EPOLL_CTL_ADD, EPOLLIN);
    watch(stop, EPOLL_CTL_ADD, EPOLLIN);
    started.set_value(true);
    epoll_event events[256];
    for (;;) {
        int ready = epoll_wait(epoll, events, 256, -1);
        for (int i = 0; i < ready; ++i) {
            int fd = events[i].data.fd;
            if (fd == stop) {
                for (auto& connection : byFd)
                    if (connection) close(connection->fd);
                close(epoll);
                return;
            }
            if (fd == listener) {
                int accepted = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (accepted < 0) continue;
                int one = 1;
                setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                if (byFd.size() <= static_cast<size_t>(accepted)) byFd.resize(accepted + 1);
                byFd[accepted] = std::make_unique<Connection>();
                byFd[accepted]->fd = accepted;
                watch(accepted, EPOLL_CTL_ADD, EPOLLIN | EPOLLRDHUP);
                continue;
            }
            Connection& connection = *byFd[fd];
            bool waitingToSend = connection.outSent < connection.out.size();
            if (!Serve(connection)) {
                close(fd);
                byFd[fd].reset();
                continue;
            }
            bool nowWaiting = connection.outSent < connection.out.size();
            if (nowWaiting != waitingToSend)
                watch(fd, EPOLL_CTL_MOD, nowWaiting ? EPOLLOUT : EPOLLIN | EPOLLRDHUP);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    return floor_echo::RunFloor("plvk-floor-echo", argc, argv, RunLoop);
}
