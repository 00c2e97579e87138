// A region program: what plvk-host relays a client's requests to when its
// [Region] backend names this program's address. It shows the whole contract
// a region program keeps: one connection per client conversation, requests
// framed by Content-Length and answered one reply each, in order, and
// "Connection: close" to end the conversation. Each connection keeps its own
// key-value store, so what one conversation stores the next does not see:
//
//   PUT /kv/NAME     stores the request's content      200
//   GET /kv/NAME     answers the stored bytes          200, or 404
//   DELETE /kv/NAME  forgets NAME                      200, or 404
//
// Plain C++20 and POSIX sockets, one thread per connection.

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace {

constexpr const char* Name = "plvk-kv-region";
// A request beyond these is refused with 400 rather than buffered.
constexpr size_t MaxHeaderBytes = 64 * 1024;
constexpr size_t MaxContentBytes = 16 * 1024 * 1024;

// Counted for the stop line, so that a test can tell whether a relay sent
// any request twice.
std::atomic<uint64_t> RequestsServed{0};
std::atomic<uint64_t> ConnectionsAccepted{0};

constexpr const char* UsageText =
    "usage: plvk-kv-region ADDRESS\n"
    "A key-value region program for plvk-host: each connection keeps its own store.\n"
    "  ADDRESS  tcp:HOST:PORT (port 0 picks a free one) or unix:PATH\n"
    "Once it listens it prints \"plvk-kv-region: listening on ADDRESS\" with the real port.\n"
    "  PUT /kv/NAME stores the content; GET /kv/NAME answers it (404 when missing);\n"
    "  DELETE /kv/NAME removes it (404 when missing).\n"
    "SIGTERM or SIGINT stops it (exit 0), after the line\n"
    "\"plvk-kv-region: stopped; N requests on M connections\".\n"
    "Exit status 1: it could not listen; 2: bad arguments.\n";

struct Request {
    std::string_view method;
    std::string_view target;
    std::string_view content;
    bool close = false;
};

struct Reply {
    int status;
    std::string content;
    bool close = false;
    bool storedBytes = false;  // the content is a stored value
};

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// "close" among a Connection field's comma-separated options.
bool HoldsClose(std::string_view options) {
    while (!options.empty()) {
        size_t comma = options.find(',');
        if (SameIgnoringCase(Trimmed(options.substr(0, comma)), "close")) return true;
        if (comma == std::string_view::npos) break;
        options.remove_prefix(comma + 1);
    }
    return false;
}

// Digits only; 64 bits hold any ten of them, on 32-bit machines too.
std::optional<uint64_t> DecimalOf(std::string_view text) {
    if (text.empty() || text.size() > 10) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value;
}

enum class Framing { NeedMore, Complete, Bad };

// Reads the request at the start of bytes; what cannot be framed for certain
// is Bad. length is how many bytes the request takes when Complete.
Framing FrameRequest(std::string_view bytes, Request& request, size_t& length) {
    size_t headerEnd = bytes.find("\r\n\r\n");
    if (headerEnd == std::string_view::npos)
        return bytes.size() > MaxHeaderBytes ? Framing::Bad : Framing::NeedMore;
    if (headerEnd + 4 > MaxHeaderBytes) return Framing::Bad;
    std::string_view header = bytes.substr(0, headerEnd + 2);
    if (header.find('\0') != std::string_view::npos) return Framing::Bad;
    for (size_t at = header.find('\n'); at != std::string_view::npos;
         at = header.find('\n', at + 1))
        if (at == 0 || header[at - 1] != '\r') return Framing::Bad;

    size_t lineEnd = header.find("\r\n");
    std::string_view line = header.substr(0, lineEnd);
    size_t space1 = line.find(' ');
    size_t space2 = line.find(' ', space1 + 1);
    if (space1 == 0 || space2 == std::string_view::npos || space2 == space1 + 1 ||
        line.find(' ', space2 + 1) != std::string_view::npos ||
        line.substr(space2 + 1).find('/') == std::string_view::npos)
        return Framing::Bad;
    request.method = line.substr(0, space1);
    request.target = line.substr(space1 + 1, space2 - space1 - 1);

    std::optional<uint64_t> contentLength;
    for (size_t at = lineEnd + 2; at < header.size();) {
        size_t next = header.find("\r\n", at);
        std::string_view field = header.substr(at, next - at);
        at = next + 2;
        size_t colon = field.find(':');
        // No colon, an empty name, a folded line or a blank before the colon.
        if (colon == std::string_view::npos || colon == 0 || field[0] == ' ' || field[0] == '\t' ||
            field[colon - 1] == ' ' || field[colon - 1] == '\t')
            return Framing::Bad;
        std::string_view name = field.substr(0, colon);
        std::string_view value = Trimmed(field.substr(colon + 1));
        if (SameIgnoringCase(name, "Transfer-Encoding")) return Framing::Bad;
        if (SameIgnoringCase(name, "Connection") && HoldsClose(value)) request.close = true;
        if (!SameIgnoringCase(name, "Content-Length")) continue;
        std::optional<uint64_t> number = DecimalOf(value);
        if (!number || *number > MaxContentBytes || (contentLength && *contentLength != *number))
            return Framing::Bad;
        contentLength = number;
    }
    size_t contentStart = headerEnd + 4;
    size_t contentSize = static_cast<size_t>(contentLength.value_or(0));
    if (bytes.size() - contentStart < contentSize) return Framing::NeedMore;
    request.content = bytes.substr(contentStart, contentSize);
    length = contentStart + request.content.size();
    return Framing::Complete;
}

Reply Answer(const Request& request, std::map<std::string, std::string>& store) {
    std::string_view target = request.target;
    if (!target.starts_with("/kv/") || target.size() == 4) return {404, {}};
    std::string key(target.substr(4));
    if (request.method == "PUT") {
        store[key] = request.content;
        return {200, {}};
    }
    auto found = store.find(key);
    if (request.method == "GET") {
        if (found == store.end()) return {404, {}};
        return {200, found->second, false, true};
    }
    if (request.method == "DELETE") {
        if (found == store.end()) return {404, {}};
        store.erase(found);
        return {200, {}};
    }
    return {405, {}};
}

std::string ReplyBytes(const Reply& reply) {
    const char* text = reply.status == 200   ? "OK"
                       : reply.status == 400 ? "Bad Request"
                       : reply.status == 404 ? "Not Found"
                                             : "Method Not Allowed";
    std::string bytes = "WPX/1.0 " + std::to_string(reply.status) + " " + text + "\r\n";
    if (reply.storedBytes) bytes += "Content-Type: application/octet-stream\r\n";
    if (reply.status == 405) bytes += "Allow: GET, PUT, DELETE\r\n";
    bytes += "Content-Length: " + std::to_string(reply.content.size()) + "\r\n";
    if (reply.close) bytes += "Connection: close\r\n";
    bytes += "\r\n";
    bytes += reply.content;
    return bytes;
}

bool SendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
}

// After a closing reply: the peer reads it all before the connection ends,
// even when it sent more that will never be read (a close with unread bytes
// would reset the connection and could discard the reply).
void CloseAfterReply(int fd) {
    shutdown(fd, SHUT_WR);
    timeval wait{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char discard[4096];
    for (int reads = 0; reads < 64 && recv(fd, discard, sizeof discard, 0) > 0; ++reads) {
    }
    close(fd);
}

// One client conversation: requests in order, one reply each, until the
// peer closes or a reply closes.
void Converse(int fd) {
    std::map<std::string, std::string> store;
    std::string in;
    char buffer[65536];
    for (;;) {
        Request request;
        size_t length = 0;
        Framing framing = FrameRequest(in, request, length);
        if (framing == Framing::NeedMore) {
            ssize_t got = recv(fd, buffer, sizeof buffer, 0);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            in.append(buffer, static_cast<size_t>(got));
            continue;
        }
        RequestsServed.fetch_add(1, std::memory_order_relaxed);
        Reply reply = framing == Framing::Bad ? Reply{400, {}, true} : Answer(request, store);
        reply.close = reply.close || request.close;
        if (!SendAll(fd, ReplyBytes(reply))) break;
        if (reply.close) return CloseAfterReply(fd);
        in.erase(0, length);
    }
    close(fd);
}

struct Address {
    bool tcp = false;
    std::string host, port;  // tcp: HOST:PORT, the host as written
    std::string path;        // unix:PATH
};

// What ADDRESS names, or nullopt when it is not a valid address.
std::optional<Address> AddressOf(std::string_view text) {
    Address address;
    if (text.starts_with("unix:")) {
        address.path = text.substr(5);
        if (address.path.empty() || address.path.size() >= sizeof(sockaddr_un{}.sun_path))
            return std::nullopt;
        return address;
    }
    if (!text.starts_with("tcp:")) return std::nullopt;
    text.remove_prefix(4);
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    address.tcp = true;
    address.host = text.substr(0, colon);
    address.port = text.substr(colon + 1);
    std::optional<uint64_t> port = DecimalOf(address.port);
    if (!port || *port > 65535) return std::nullopt;
    return address;
}

struct Listener {
    int fd = -1;
    std::string address;  // as printed, with the real port
};

// Empty when listening; otherwise why not.
std::string ListenTcp(const Address& address, Listener& listener) {
    std::string host = address.host;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (int error = getaddrinfo(host.c_str(), address.port.c_str(), &hints, &found); error != 0)
        return gai_strerror(error);
    std::string why = "no address";
    for (addrinfo* at = found; at != nullptr; at = at->ai_next) {
        int fd = socket(at->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (fd >= 0 && bind(fd, at->ai_addr, at->ai_addrlen) == 0 && listen(fd, 128) == 0) {
            listener.fd = fd;
            break;
        }
        why = std::strerror(errno);
        if (fd >= 0) close(fd);
    }
    freeaddrinfo(found);
    if (listener.fd < 0) return why;
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    getsockname(listener.fd, reinterpret_cast<sockaddr*>(&bound), &length);
    in_port_t port = bound.ss_family == AF_INET6
                         ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                         : reinterpret_cast<sockaddr_in*>(&bound)->sin_port;
    listener.address = "tcp:" + address.host + ":" + std::to_string(ntohs(port));
    return {};
}

bool SomeoneListensAt(const sockaddr_un& address) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool listening = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return listening;
}

// A socket file nobody listens on is left over from an earlier run and is
// replaced; a live one, or another kind of file, is left alone.
std::string ListenUnix(const Address& address, Listener& listener) {
    sockaddr_un unixAddress{};
    unixAddress.sun_family = AF_UNIX;
    address.path.copy(unixAddress.sun_path, address.path.size());
    struct stat existing {};
    if (lstat(address.path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) return "a file that is not a socket is in the way";
        if (SomeoneListensAt(unixAddress)) return "another program listens there";
        unlink(address.path.c_str());
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&unixAddress), sizeof unixAddress) != 0 ||
        listen(fd, 128) != 0) {
        std::string why = std::strerror(errno);
        if (fd >= 0) close(fd);
        return why;
    }
    listener = {fd, "unix:" + address.path};
    return {};
}

void AcceptForever(int listenFd) {
    for (;;) {
        int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0 && (errno == EINTR || errno == ECONNABORTED)) continue;
        if (fd < 0) {
            // Out of descriptors or memory: wait for connections to end.
            std::fprintf(stderr, "%s: accept: %s\n", Name, std::strerror(errno));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        ConnectionsAccepted.fetch_add(1, std::memory_order_relaxed);
        try {
            std::thread(Converse, fd).detach();
        } catch (const std::system_error& error) {
            std::fprintf(stderr, "%s: no thread for a connection: %s\n", Name, error.what());
            close(fd);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string_view argument = argc == 2 ? argv[1] : "";
    if (argument == "-h" || argument == "--help") {
        std::fputs(UsageText, stdout);
        return 0;
    }
    std::optional<Address> address = AddressOf(argument);
    if (argc != 2 || !address) {
        std::fprintf(stderr, "%s: %s\nusage: %s ADDRESS (see --help)\n", Name,
                     argc != 2 ? "expected one ADDRESS"
                               : "the ADDRESS is not tcp:HOST:PORT (port 0 to 65535) or "
                                 "unix:PATH (at most 107 bytes)",
                     Name);
        return 2;
    }
    Listener listener;
    std::string why = address->tcp ? ListenTcp(*address, listener) : ListenUnix(*address, listener);
    if (!why.empty()) {
        std::fprintf(stderr, "%s: %s: %s\n", Name, argv[1], why.c_str());
        return 1;
    }

    // The signals wait for this thread alone; the others never see them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::thread(AcceptForever, listener.fd).detach();

    std::printf("%s: listening on %s\n", Name, listener.address.c_str());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stopSignals, &signal);
    if (!address->tcp) unlink(address->path.c_str());
    std::printf("%s: stopped; %llu requests on %llu connections\n", Name,
                static_cast<unsigned long long>(RequestsServed.load()),
                static_cast<unsigned long long>(ConnectionsAccepted.load()));
    std::fflush(stdout);
    // Open conversations end with the process: their peers read EOF.
    std::_Exit(0);
}
