/*
 * Answers framed WPX requests by echoing their content, and runs a server of one event loop per
 * thread around that. RunFloor reads the options, opens one listener per thread on a shared port,
 * starts the caller's loop on each and waits for a stop signal. The loops call AnswerRequests on
 * the bytes they have received; it keeps no state between calls, so the caller holds on to an
 * unfinished tail and offers it again with more bytes behind it. One eventfd shared by the loops
 * ends them.
 */
#include "bench/floor_common.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "tools/wpx_wire.h"

namespace floor_echo {

namespace {

constexpr size_t MaxHeader = 65536;
constexpr size_t MaxContent = 64 * 1024 * 1024;

// A listening socket on ADDR:PORT or [ADDR]:PORT, loopback only, sharing the
// port with the other threads' listeners; -1 after a message.
int ListenerOn(const char* name, const std::string& text, uint16_t port) {
    // The last colon splits off the port, as an IPv6 address has colons of its own: "[::1]:8080"
    // gives "[::1]" and "8080". Without a colon the address is empty and end stays null, which
    // fails the check below.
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
        std::fprintf(stderr, "%s: --listen must be a loopback ADDR:PORT, not \"%s\"\n", name,
                     text.c_str());
        return -1;
    }
    // A port passed in wins over the one in the text: with ":0" the first listener gets a free
    // port from the kernel, and the later ones must join that port, not draw their own.
    if (port == 0) port = static_cast<uint16_t>(wanted);
    storage.ss_family = v6 ? AF_INET6 : AF_INET;
    (v6 ? in6->sin6_port : in4->sin_port) = htons(port);
    int fd = socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Needed before bind and on every socket of the group, or the second thread's bind to the same
    // port would fail.
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    socklen_t length = v6 ? sizeof *in6 : sizeof *in4;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
        listen(fd, SOMAXCONN) != 0) {
        std::fprintf(stderr, "%s: cannot listen on %s: %s\n", name, text.c_str(),
                     std::strerror(errno));
        return -1;
    }
    return fd;
}

uint16_t PortOf(int fd) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
    if (storage.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

}  // namespace

ssize_t AnswerRequests(std::string_view bytes, std::string& out, bool& closing) {
    size_t taken = 0;
    while (!closing) {
        std::string_view rest = bytes.substr(taken);
        size_t end = rest.find("\r\n\r\n");
        if (end == std::string_view::npos) {
            // Without the blank line, up to 65536 bytes still count as an unfinished header and
            // wait for more; one byte beyond that gives up.
            if (rest.size() > MaxHeader) return -1;
            break;
        }
        std::string_view contentType;
        int64_t length = 0;
        // Keeps the last line's own "\r\n", so the search for a line end in the loop always
        // succeeds. A request line with no fields leaves at equal to the size, and the loop does
        // not run.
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
                closing = wpx::NamesEqualIgnoringCase(value, "close");
        }
        // The upper bound also keeps the sum of header and content lengths below from overflowing.
        if (length < 0 || static_cast<size_t>(length) > MaxContent) return -1;
        size_t headerLength = end + 4;
        // Nothing has been added to out or taken yet, so an incomplete request is parsed again
        // from its first byte on the next call.
        if (rest.size() < headerLength + static_cast<size_t>(length)) break;
        out += "WPX/1.0 200 OK\r\nContent-Type: ";
        out += contentType.empty() ? wpx::DefaultContentType : contentType;
        out += "\r\nContent-Length: ";
        out += std::to_string(length);
        out += "\r\n\r\n";
        out += rest.substr(headerLength, length);
        // With the blank line found at 60 and a length of 5, the header takes 64 bytes and the
        // next request starts 69 further on.
        taken += headerLength + length;
    }
    return static_cast<ssize_t>(taken);
}

int RunFloor(const char* name, int argc, char** argv, Loop loop) {
    std::string listen = "127.0.0.1:0";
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
                std::fprintf(stderr, "%s: bad argument \"%s\"\n", name, option.c_str());
            std::fprintf(
                option == "--help" ? stdout : stderr,
                "usage: %s [--listen ADDR:PORT] [--threads N]\n"
                "  --listen ADDR:PORT  a loopback address (default 127.0.0.1:0, a free port)\n"
                "  --threads N         event loops, one a thread (default: the number of cores)\n"
                "Answers WPX echo requests as plvk-host's echo region does; SIGTERM or SIGINT\n"
                "stops it.\n",
                name);
            return option == "--help" ? 0 : 2;
        }
    }
    // hardware_concurrency may give 0 when the number of cores is unknown.
    if (threads == 0) threads = 1;

    // Blocked before the threads start, so that only sigwait below sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    std::vector<int> listeners;
    for (unsigned long t = 0; t < threads; ++t) {
        int fd = ListenerOn(name, listen, listeners.empty() ? 0 : PortOf(listeners[0]));
        if (fd < 0) return 1;
        listeners.push_back(fd);
    }
    // Neither loop reads the eventfd, so it stays readable after a single write and wakes every
    // thread.
    int stop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Sized once and never grown, as the threads hold references to its elements.
    std::vector<std::promise<bool>> started(threads);
    std::vector<std::thread> loops;
    for (unsigned long t = 0; t < threads; ++t)
        loops.emplace_back(loop, listeners[t], stop, std::ref(started[t]));
    bool serving = true;
    // get() stands before serving so that it runs for every promise: after one failure the others
    // are still waited for.
    for (std::promise<bool>& one : started) serving = one.get_future().get() && serving;
    if (!serving) {
        // Loops that did start are ended and joined first, since destroying a joinable std::thread
        // terminates the process.
        eventfd_write(stop, 1);
        for (std::thread& one : loops) one.join();
        return 1;
    }
    std::string address = listen.substr(0, listen.rfind(':'));
    std::printf("%s: listening on %s:%u\n", name, address.c_str(), PortOf(listeners[0]));
    // Stdout to a pipe or file is buffered, and without the flush the line could stay unseen while
    // sigwait blocks.
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stopSignals, &signal);
    eventfd_write(stop, 1);
    for (std::thread& one : loops) one.join();
    std::printf("%s: stopped\n", name);
    return 0;
}

}  // namespace floor_echo
