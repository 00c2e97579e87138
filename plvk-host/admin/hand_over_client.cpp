/*
 * Blocking client that asks a running host, over its Unix control socket, for its listening
 * sockets and later tells it to stop. Take connects, sends one command line, and reads the answer
 * together with the descriptors that ride on it, pairing them with the "listener" lines by order.
 * StopOld reuses that connection and then closes it, so it must follow Take and works once.
 * SendLine and ReadAnswer wait through WaitFor against a deadline. Descriptors that arrived before
 * a failure are closed here, since nobody else knows of them.
 */
#include "plvk-host/admin/hand_over_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "plvk-host/base/error_text.h"

namespace plvk {

namespace {

using Clock = std::chrono::steady_clock;

// The time left is worked out anew on each turn, so signals cannot stretch the wait. Under a
// millisecond left is cut to 0 and counts as expired. On false the reason is in errno; ETIMEDOUT
// is set by hand because a poll that times out sets none.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            errno = ETIMEDOUT;
            return false;
        }
        pollfd one{fd, events, 0};
        int ready = ::poll(&one, 1, static_cast<int>(left.count()));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

bool SendLine(int fd, const std::string& line, Clock::time_point deadline) {
    size_t sent = 0;
    while (sent < line.size()) {
        if (!WaitFor(fd, POLLOUT, deadline)) return false;
        // MSG_NOSIGNAL turns a peer that hung up into an EPIPE failure instead of a SIGPIPE that
        // would end the process.
        ssize_t wrote = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0) return false;
        sent += static_cast<size_t>(wrote);
    }
    return true;
}

void CloseAll(const std::vector<int>& fds) {
    for (int fd : fds) ::close(fd);
}

}  // namespace

HandOverClient::~HandOverClient() {
    if (fd_ >= 0) ::close(fd_);
}

bool HandOverClient::Take(const std::string& path, std::string& error) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        error = "the control socket path " + path + " is longer than 107 bytes";
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        error = "cannot make a socket: " + ErrorText(errno);
        return false;
    }
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // Kept before close, which may overwrite errno.
        int why = errno;
        ::close(fd_);
        // Makes Connected false, and keeps StopOld and the destructor from using a closed
        // descriptor number.
        fd_ = -1;
        // Nothing to take over: a first start with the same command line.
        if (why == ENOENT || why == ECONNREFUSED) return true;
        error = "cannot connect to " + path + ": " + ErrorText(why);
        return false;
    }
    Clock::time_point deadline = Clock::now() + Deadline;
    std::string text;
    std::vector<int> fds;
    // ReadAnswer starts a deadline of its own, so sending and reading may take 10 seconds each. An
    // error still empty afterwards means that the reason is in errno, so error must come in empty.
    if (!SendLine(fd_, "hand-over listeners\n", deadline) || !ReadAnswer(text, fds, error)) {
        if (error.empty()) error = path + ": " + ErrorText(errno);
        CloseAll(fds);
        return false;
    }
    std::vector<std::pair<int, std::string>> received;
    size_t at = 0;
    for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string line = text.substr(at, end - at);
        if (line.starts_with("error: ")) {
            error = path + ": " + line.substr(7);
            CloseAll(fds);
            return false;
        }
        // "listener KIND ADDR": the kind is what a listener takes it by.
        size_t blank = line.find(' ', 9);
        if (!line.starts_with("listener ") || blank == std::string::npos ||
            received.size() >= fds.size()) {
            error = path + ": not a hand-over answer: \"";
            error.append(line).append("\"");
            CloseAll(fds);
            return false;
        }
        received.emplace_back(fds[received.size()], line.substr(9, blank - 9));
    }
    // More descriptors than lines: the spare ones have no kind, so the whole answer is refused.
    if (received.size() != fds.size()) {
        error = path + ": " + std::to_string(fds.size()) + " descriptors came for " +
                std::to_string(received.size()) + " listeners";
        CloseAll(fds);
        return false;
    }
    sockets_ = InheritedSockets::FromReceived(received);
    return true;
}

InheritedSockets HandOverClient::TakeSockets() {
    return std::move(sockets_);
}

bool HandOverClient::ReadAnswer(std::string& text, std::vector<int>& fds,
                                std::string& error) const {
    Clock::time_point deadline = Clock::now() + Deadline;
    while (text.find("\n\n") == std::string::npos) {
        if (!WaitFor(fd_, POLLIN, deadline)) return false;
        char buffer[4096];
        // Room for 253 descriptors, the most one message carries, aligned because the kernel
        // writes cmsghdr structures into it.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 253)];
        iovec part{buffer, sizeof buffer};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ssize_t got = ::recvmsg(fd_, &message, MSG_CMSG_CLOEXEC);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        // Collected before the checks below, so that the caller can close whatever came even when
        // this fails.
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
             header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
            // cmsg_len counts the header too: with 4-byte ints, three descriptors leave 12 bytes
            // after the subtraction, thus 3.
            size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int fd = -1;
                std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
                fds.push_back(fd);
            }
        }
        if ((message.msg_flags & MSG_CTRUNC) != 0) {
            error = "descriptors were cut short: this host may open too few";
            return false;
        }
        if (got == 0) {
            error = "the host closed the control connection before it answered";
            return false;
        }
        text.append(buffer, static_cast<size_t>(got));
    }
    // Keeps the last line's own end and drops the empty line: "a\nb\n\n" becomes "a\nb\n".
    text.resize(text.find("\n\n") + 1);
    return true;
}

bool HandOverClient::StopOld(std::string& answer) {
    if (fd_ < 0) return false;
    std::string text;
    std::vector<int> fds;
    std::string error;
    bool answered =
        SendLine(fd_, "hand-over stop\n", Clock::now() + Deadline) && ReadAnswer(text, fds, error);
    // No descriptors are wanted with this answer; any that came would otherwise stay open.
    CloseAll(fds);
    ::close(fd_);
    fd_ = -1;
    if (!answered) {
        answer = error.empty() ? ErrorText(errno) : error;
        return false;
    }
    answer = text.substr(0, text.size() - 1);
    return !answer.starts_with("error: ");
}

}  // namespace plvk
