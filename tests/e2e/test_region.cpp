// A region program for the end-to-end tests: what it answers is chosen by the
// request's path, so that a test can make a backend misbehave on purpose;
// /whole echoes the whole request message, /alternate answers 200 and 503
// by turns, any other path its content. A stall ends early when the peer
// closes.
// Usage: plvk-test-region [--no-accept] tcp:HOST:PORT | unix:PATH
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace {

constexpr const char* ProgramName = "plvk-test-region";
constexpr size_t MaxHeaderBytes = 65536;

// Connection threads and the accept loop print at the same time, so the lock keeps each line and
// its newline together.
std::mutex stdoutLock;
std::string unixPath;  // unlinked at exit

void Announce(const std::string& line) {
    std::lock_guard<std::mutex> hold(stdoutLock);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    // A pipe makes stdout fully buffered, and without the flush a reader waiting for the line
    // would not get it yet.
    std::fflush(stdout);
}

[[noreturn]] void Fail(const std::string& why) {
    std::fprintf(stderr, "%s: %s\n", ProgramName, why.c_str());
    std::exit(1);
}

struct Listener {
    int fd = -1;
    std::string address;  // as a backend value, with the real port
};

std::optional<int> PortValue(std::string_view text) {
    // Five digits at most keep the sum within 99999, so the int cannot overflow before the range
    // check below. Port 0 passes and leaves the choice to the kernel.
    if (text.empty() || text.size() > 5) return std::nullopt;
    int port = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + (c - '0');
    }
    if (port > 65535) return std::nullopt;
    return port;
}

Listener TcpListener(std::string_view hostPort, int backlog) {
    size_t colon = hostPort.rfind(':');
    if (colon == std::string_view::npos) Fail("tcp address without a port");
    std::string host(hostPort.substr(0, colon));
    std::optional<int> port = PortValue(hostPort.substr(colon + 1));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (!port || inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1)
        Fail("bad tcp address \"" + std::string(hostPort) + "\"");
    address.sin_port = htons(static_cast<uint16_t>(*port));
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) Fail(std::string("socket: ") + std::strerror(errno));
    int on = 1;
    // Lets a restart bind the same port while old connections still linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        Fail("bind " + std::string(hostPort) + ": " + std::strerror(errno));
    if (listen(fd, backlog) != 0) Fail(std::string("listen: ") + std::strerror(errno));
    socklen_t length = sizeof address;
    // Overwrites address with what was really bound, so that a request for port 0 is announced
    // with the port the kernel picked.
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return {fd, "tcp:" + host + ":" + std::to_string(ntohs(address.sin_port))};
}

Listener UnixListener(const std::string& path, int backlog) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path as long as sun_path is refused too, because the zeroed struct must keep one byte for
    // the terminating NUL.
    if (path.empty() || path.size() >= sizeof address.sun_path)
        Fail("bad unix socket path \"" + path + "\"");
    std::memcpy(address.sun_path, path.data(), path.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) Fail(std::string("socket: ") + std::strerror(errno));
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        Fail("bind " + path + ": " + std::strerror(errno));
    // Set only once bind has succeeded, so the exit never unlinks a path that this process did not
    // create.
    unixPath = path;
    if (listen(fd, backlog) != 0) Fail(std::string("listen: ") + std::strerror(errno));
    return {fd, "unix:" + path};
}

Listener ListenerOn(std::string_view address, int backlog) {
    if (address.starts_with("tcp:")) return TcpListener(address.substr(4), backlog);
    if (address.starts_with("unix:")) return UnixListener(std::string(address.substr(5)), backlog);
    Fail("address must be tcp:HOST:PORT or unix:PATH, not \"" + std::string(address) + "\"");
}

struct Request {
    std::string path;  // without a query
    std::string content;
    std::string whole;  // the message as it came
};

// Serves one accepted socket on a thread of its own and owns the descriptor until Serve closes it.
// Requests are taken one at a time from pending_, which carries bytes read too far over to the
// next one.
class Connection {
public:
    Connection(int fd, int number) : fd_(fd), number_(number) {}

    void Serve() {
        while (std::optional<Request> request = NextRequest()) {
            // Counted before the answer, so the first reply on a connection says X-Request: 1.
            ++requests_;
            if (!Answer(*request)) break;
        }
        // Closed before the line is printed: whoever reads "closed N" can rely on the descriptor
        // being gone.
        close(fd_);
        Announce("closed " + std::to_string(number_));
    }

private:
    // False at EOF or on a read error.
    bool Fill() {
        char buffer[65536];
        for (;;) {
            ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
            if (got > 0) {
                pending_.append(buffer, static_cast<size_t>(got));
                return true;
            }
            if (got < 0 && errno == EINTR) continue;
            return false;
        }
    }

    // Nothing at EOF, on a read error or on a request it cannot frame.
    std::optional<Request> NextRequest() {
        size_t end;
        while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
            // The limit is tested before each read, and one read adds up to 65536 bytes, so the
            // buffer can reach 131072 bytes without a blank line before the connection is given
            // up.
            if (pending_.size() > MaxHeaderBytes || !Fill()) return std::nullopt;
        }
        // Keeps the last header line's CRLF, so every line the loop below cuts has an end to find.
        // For "POST /a WPX/1.0", "A: b" and the blank line, end is 21 and the view 23 bytes; the
        // loop goes from 17 to 23 and stops.
        std::string_view header(pending_.data(), end + 2);
        size_t lineEnd = header.find("\r\n");
        std::string_view requestLine = header.substr(0, lineEnd);
        size_t first = requestLine.find(' ');
        size_t last = requestLine.rfind(' ');
        // Two separate spaces are needed around the path; "GET /a" has one, found from both sides,
        // and is refused.
        if (first == std::string_view::npos || first == last) return std::nullopt;
        Request request;
        // Copied out of pending_, since a later Fill may move the buffer and leave the views into
        // it dangling.
        request.path = std::string(requestLine.substr(first + 1, last - first - 1));
        request.path = request.path.substr(0, request.path.find('?'));
        size_t contentLength = 0;
        for (size_t at = lineEnd + 2; at < header.size();) {
            size_t next = header.find("\r\n", at);
            std::string_view line = header.substr(at, next - at);
            at = next + 2;
            size_t colon = line.find(':');
            if (colon == std::string_view::npos) return std::nullopt;
            if (!NameIsContentLength(line.substr(0, colon))) continue;
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
            // Twelve digits at most keep the number far from overflowing a 64-bit size_t.
            if (value.empty() || value.size() > 12) return std::nullopt;
            // Starts afresh, so a repeated header replaces the earlier value instead of adding
            // digits to it.
            contentLength = 0;
            for (char c : value) {
                if (c < '0' || c > '9') return std::nullopt;
                contentLength = contentLength * 10 + static_cast<size_t>(c - '0');
            }
        }
        // The blank line's four bytes lie between header and content: with end at 21 and a length
        // of 5, the message is 30 bytes.
        size_t total = end + 4 + contentLength;
        while (pending_.size() < total)
            if (!Fill()) return std::nullopt;
        request.content = pending_.substr(end + 4, contentLength);
        request.whole = pending_.substr(0, total);
        // Removes this message alone; a request sent right behind it stays for the next call.
        pending_.erase(0, total);
        return request;
    }

    static bool NameIsContentLength(std::string_view name) {
        constexpr std::string_view wanted = "content-length";
        if (name.size() != wanted.size()) return false;
        for (size_t i = 0; i < name.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(name[i])) != wanted[i]) return false;
        return true;
    }

    // Numbers the connection and the request in each reply, so a client can tell whether a
    // connection was reused. extraHeader must bring its own CRLF, as it is put in unchanged.
    std::string Reply(std::string_view content, std::string_view extraHeader = {}) const {
        std::string reply = "WPX/1.0 200 OK\r\nX-Connection: " + std::to_string(number_) +
                            "\r\nX-Request: " + std::to_string(requests_) + "\r\n";
        reply += extraHeader;
        reply += "Content-Length: " + std::to_string(content.size()) + "\r\n\r\n";
        reply += content;
        return reply;
    }

    bool Send(std::string_view bytes) {
        while (!bytes.empty()) {
            // With MSG_NOSIGNAL a peer that has gone shows as an error here instead of raising
            // SIGPIPE. A partial send goes round again with what is left.
            ssize_t sent = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) continue;
            if (sent <= 0) return false;
            bytes.remove_prefix(static_cast<size_t>(sent));
        }
        return true;
    }

    // False when the connection is to end here.
    bool Answer(const Request& request) {
        // True lets Serve read another request from the same connection, even after a malformed
        // reply; false makes it close.
        const std::string& path = request.path;
        if (path.starts_with("/stall/")) {
            if (!Stall(std::chrono::milliseconds(NumberAfter(path, "/stall/")))) return false;
            return Send(Reply(request.content));
        }
        if (path.starts_with("/claim/")) {
            // A header that claims much content, and then nothing.
            Send("WPX/1.0 200 OK\r\nContent-Length: " +
                 std::to_string(NumberAfter(path, "/claim/")) + "\r\n\r\n");
            // Keeps the connection open with the claimed content still owed, until the peer closes
            // or the hour is over.
            Stall(std::chrono::hours(1));
            return false;
        }
        if (path == "/unasked") {
            // The reply, then a second one nobody asked for.
            if (!Send(Reply(request.content))) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return Send("WPX/1.0 200 OK\r\nContent-Length: 0\r\n\r\n");
        }
        if (path.starts_with("/big/")) {
            std::string content(NumberAfter(path, "/big/"), '\0');
            for (size_t i = 0; i < content.size(); ++i)
                content[i] = static_cast<char>('a' + i % 26);
            return Send(Reply(content));
        }
        if (path == "/broken")
            return Send(
                "WPX/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
        if (path == "/badstatus") return Send("WPX/1.0 OK\r\nContent-Length: 0\r\n\r\n");
        if (path == "/close") {
            Send(Reply(request.content, "Connection: close\r\n"));
            return false;
        }
        if (path == "/cut") {
            // Claims 100 bytes and sends 10; the close that follows cuts the content short.
            Send("WPX/1.0 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
            return false;
        }
        if (path == "/silent") return false;
        if (path == "/alternate") {
            // Up and down by turns across the whole process: a flapping backend.
            static std::atomic<unsigned> asked{0};
            // fetch_add gives the value before the addition: the first request sees 0 and gets
            // 200, the second sees 1 and gets 503, whichever connections they come on.
            if (asked.fetch_add(1) % 2 == 0) return Send(Reply(request.content));
            return Send("WPX/1.0 503 Unavailable\r\nContent-Length: 0\r\n\r\n");
        }
        if (path == "/whole") return Send(Reply(request.whole));
        // One write, so that the extra bytes arrive with the reply.
        if (path == "/extra") return Send(Reply(request.content) + "EXTRA");
        return Send(Reply(request.content));
    }

    // Waits for duration, or until the host closes the connection: false then.
    bool Stall(std::chrono::milliseconds duration) {
        // A fixed deadline, so interrupted or repeated polls do not lengthen the stall.
        auto until = std::chrono::steady_clock::now() + duration;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return true;
            pollfd entry{fd_, POLLIN, 0};
            // Waits in slices of a second at most, which also keeps a very long stall within
            // poll's int.
            int ready = poll(&entry, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
            if (ready < 0 && errno != EINTR) return false;
            if (ready <= 0) continue;
            char byte = 0;
            // Peeks, so that a next request's bytes remain for NextRequest; 0 means the peer has
            // closed. Unread bytes would make every further poll return at once, hence the plain
            // sleep for the remaining time.
            ssize_t got = recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (got <= 0) return false;
            // Bytes of a next request wait their turn.
            std::this_thread::sleep_for(left);
            return true;
        }
    }

    static size_t NumberAfter(const std::string& path, std::string_view prefix) {
        // Stops at the first character that is no digit and gives 0 when there is none:
        // "/stall/250" is 250, "/stall/" does not wait.
        return std::strtoull(path.c_str() + prefix.size(), nullptr, 10);
    }

    int fd_;
    int number_;
    int requests_ = 0;
    std::string pending_;
};

// Takes the signal synchronously, so it may unlink and flush, which a signal handler could not
// safely do. The signals must already be blocked in every thread.
[[noreturn]] void ExitOnSignal(sigset_t signals) {
    int signal = 0;
    sigwait(&signals, &signal);
    if (!unixPath.empty()) unlink(unixPath.c_str());
    std::fflush(stdout);
    // Skips static destructors, which connection threads still running might trip over; stdout is
    // therefore flushed by hand above.
    _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    bool accepting = true;
    int at = 1;
    if (at < argc && std::string_view(argv[at]) == "--no-accept") {
        accepting = false;
        ++at;
    }
    if (at + 1 != argc) {
        std::fprintf(stderr, "usage: %s [--no-accept] tcp:HOST:PORT | unix:PATH\n", ProgramName);
        return 2;
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    // Must come before any thread starts, because threads inherit the mask. An unblocked SIGTERM
    // would end the process at once and leave the socket file behind.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // The smallest backlog, so that a few raw connects fill the queue.
    Listener listener = ListenerOn(argv[at], accepting ? SOMAXCONN : 0);
    // Printed after listen, so whoever reads this line can connect right away.
    Announce(std::string(ProgramName) + ": listening on " + listener.address);
    // Without accepting, the main thread itself waits for the signal, and connections stay in the
    // kernel's queue.
    if (!accepting) ExitOnSignal(signals);
    std::thread(ExitOnSignal, signals).detach();

    for (int number = 1;;) {
        int fd = accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE) {
                // Out of descriptors: the pause gives other connections time to close, where an
                // immediate retry would spin.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            Fail(std::string("accept: ") + std::strerror(errno));
        }
        // Announced before the thread starts, so "opened N" always precedes "closed N".
        Announce("opened " + std::to_string(number));
        std::thread([fd, number] { Connection(fd, number).Serve(); }).detach();
        // Only accepted connections use up a number; the retries above leave it as it was.
        ++number;
    }
}
