/*
 * Collects listening TCP sockets opened outside the host and gives them to its listeners in place
 * of fresh binds. Descriptors come from the LISTEN_ variables or from a list of pairs, and both
 * ways end in Adopt, which checks a descriptor and either keeps it or closes it with a note. Take
 * then moves ownership of a kept one to the caller, and CloseUntaken closes what remains, so it
 * has to run after the configured listeners have asked. TakeOrListenOn joins this to ListenOn, the
 * fallback when nothing matches.
 */
#include "plvk-host/net/inherited_sockets.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "plvk-host/base/endpoint.h"
#include "plvk-host/base/error_text.h"
#include "plvk-host/base/text.h"
#include "plvk-host/net/acceptor.h"

namespace plvk {

namespace {

// As many as a unit could sensibly pass; a larger count is a mistake.
constexpr uint64_t MostFds = 1024;

// Turns the null of an unset variable into an empty string, so unset and empty are treated alike
// from here on.
std::string Value(const char* text) {
    return text == nullptr ? std::string() : std::string(text);
}

// A failed query gives -1, which equals none of the values NotListening compares against, so it
// reads as a failed check.
int IntOption(int fd, int option) {
    int value = 0;
    socklen_t length = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, option, &value, &length) != 0) return -1;
    return value;
}

// Why fd is no listening TCP socket; empty when it is, local then its address.
std::string NotListening(int fd, asio::ip::tcp::endpoint& local) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return ErrorText(errno);
    // Asked first because the socket options below mean nothing on a file or pipe, and this way
    // the note names the real problem.
    if (!S_ISSOCK(status.st_mode)) return "not a socket";
    if (IntOption(fd, SO_TYPE) != SOCK_STREAM) return "not a stream socket";
    int domain = IntOption(fd, SO_DOMAIN);
    if (domain != AF_INET && domain != AF_INET6) return "not an IPv4 or IPv6 socket";
    if (IntOption(fd, SO_ACCEPTCONN) != 1) return "not listening";
    // The length goes in as the room the endpoint has and comes back as the size of the address
    // written; resize then records it, since IPv4 and IPv6 addresses differ in size.
    socklen_t length = static_cast<socklen_t>(local.capacity());
    if (::getsockname(fd, local.data(), &length) != 0) return ErrorText(errno);
    local.resize(length);
    return {};
}

// Splits at each colon and keeps empty names, so that positions still match descriptors:
// "plain::tls" gives "plain", "" and "tls". An empty text gives one empty name, not none.
std::vector<std::string> NamesOf(const std::string& text) {
    std::vector<std::string> names;
    size_t from = 0;
    for (;;) {
        size_t colon = text.find(':', from);
        // Without a further colon the count is huge, and substr cuts it to the rest of the text.
        names.push_back(text.substr(from, colon - from));
        if (colon == std::string::npos) return names;
        from = colon + 1;
    }
}

bool Unnamed(const std::string& name) {
    return name.empty() || name == "unknown";
}

}  // namespace

// The exchange leaves other without sockets, so its destructor closes nothing that now belongs to
// this object.
InheritedSockets::InheritedSockets(InheritedSockets&& other) noexcept
    : sockets_(std::exchange(other.sockets_, {})), notes_(std::move(other.notes_)) {}

InheritedSockets& InheritedSockets::operator=(InheritedSockets&& other) noexcept {
    if (this == &other) return *this;
    // The sockets held so far would leak if they were overwritten while open; the lines describing
    // them are discarded here.
    CloseUntaken();
    sockets_ = std::exchange(other.sockets_, {});
    notes_ = std::move(other.notes_);
    return *this;
}

InheritedSockets::~InheritedSockets() {
    CloseUntaken();
}

InheritedSockets InheritedSockets::FromEnvironment() {
    // NOLINTBEGIN(concurrency-mt-unsafe): read once, before any thread starts.
    InheritedSockets sockets = FromValues(std::getenv("LISTEN_PID"), std::getenv("LISTEN_FDS"),
                                          std::getenv("LISTEN_FDNAMES"), ::getpid());
    // Cleared only after FromValues has copied what it needs, as the pointers getenv returned may
    // not outlive this.
    for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) ::unsetenv(name);
    // NOLINTEND(concurrency-mt-unsafe)
    return sockets;
}

// Descriptors meant for another process (LISTEN_PID not ours) are not
// touched: they are not the host's to close.
InheritedSockets InheritedSockets::FromValues(const char* listenPid, const char* listenFds,
                                              const char* listenFdNames, pid_t pid) {
    InheritedSockets inherited;
    std::string pidText = Value(listenPid);
    std::string fdsText = Value(listenFds);
    if (fdsText.empty()) return inherited;
    // Compared as text, so LISTEN_PID must be written exactly as to_string writes pid: "0123" is
    // not 123.
    if (pidText != std::to_string(pid)) {
        inherited.notes_.push_back("LISTEN_FDS is for process " +
                                   (pidText.empty() ? std::string("unknown") : pidText) +
                                   ", not this one " + std::to_string(pid) + ": ignored");
        return inherited;
    }
    std::optional<uint64_t> count = DigitsValue(fdsText, MostFds);
    if (!count) {
        inherited.notes_.push_back("LISTEN_FDS must be a number of descriptors, not \"" + fdsText +
                                   "\": ignored");
        return inherited;
    }
    std::vector<std::string> names;
    if (listenFdNames != nullptr) names = NamesOf(listenFdNames);
    // With a differing count there is no telling which name belongs to which descriptor, so all
    // are dropped and the sockets are matched by address alone. Two names for three descriptors,
    // for example, leave three unnamed sockets.
    if (listenFdNames != nullptr && names.size() != *count) {
        inherited.notes_.push_back("LISTEN_FDNAMES names " + std::to_string(names.size()) +
                                   " sockets, LISTEN_FDS passes " + std::to_string(*count) +
                                   ": the names are ignored");
        names.clear();
    }
    // Descriptors are consecutive from FirstFd: a count of 2 means 3 and 4, with names 0 and 1.
    for (int i = 0; i < static_cast<int>(*count); ++i) {
        int fd = FirstFd + i;
        inherited.Adopt(fd, names.empty() ? std::string() : names[static_cast<size_t>(i)],
                        "inherited");
    }
    return inherited;
}

InheritedSockets InheritedSockets::FromReceived(
    const std::vector<std::pair<int, std::string>>& received) {
    InheritedSockets sockets;
    for (const auto& [fd, kind] : received) sockets.Adopt(fd, kind, "handed-over");
    return sockets;
}

// Owns fd from the call on: it ends up either in sockets_ or closed.
void InheritedSockets::Adopt(int fd, std::string name, const char* how) {
    asio::ip::tcp::endpoint local;
    std::string why = NotListening(fd, local);
    if (!why.empty()) {
        // Reasons starting with "not" complete the sentence "descriptor 3 is not listening"; a
        // system error text does not, and gets "unusable: " before it.
        notes_.push_back(std::string(how) + " descriptor " + std::to_string(fd) +
                         (Unnamed(name) ? "" : " (" + name + ")") + " is " +
                         (why.starts_with("not") ? why : "unusable: " + why) + "; closed");
        ::close(fd);
        return;
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    sockets_.push_back({fd, std::move(name), local, how});
}

int InheritedSockets::Take(std::string_view kind, const asio::ip::tcp::endpoint& address) {
    for (auto at = sockets_.begin(); at != sockets_.end(); ++at) {
        if (at->local != address || !(Unnamed(at->name) || at->name == kind)) continue;
        int fd = at->fd;
        // Erasing the entry is what passes ownership on; left in, the destructor would close a
        // descriptor the caller is using.
        sockets_.erase(at);
        return fd;
    }
    return -1;
}

std::vector<std::string> InheritedSockets::CloseUntaken() {
    std::vector<std::string> lines;
    for (const Socket& socket : sockets_) {
        lines.push_back(socket.how + " socket " + EndpointText(socket.local) +
                        (Unnamed(socket.name) ? "" : " (" + socket.name + ")") +
                        " is no listener of the configuration; closed");
        ::close(socket.fd);
    }
    // Emptied so that a second call, such as the destructor's, does not close the same numbers
    // again, which may by then belong to something else.
    sockets_.clear();
    return lines;
}

asio::error_code TakeOrListenOn(InheritedSockets& inherited, std::string_view kind,
                                asio::ip::tcp::acceptor& socket,
                                const asio::ip::tcp::endpoint& address,
                                asio::ip::tcp::endpoint& local) {
    int fd = inherited.Take(kind, address);
    if (fd < 0) return ListenOn(socket, address, local);
    return ListenOnTaken(fd, socket, address, local);
}

// Owns fd whatever the outcome. Once assign succeeds the acceptor closes it, even when reading the
// local address then fails and that error is returned.
asio::error_code ListenOnTaken(int fd, asio::ip::tcp::acceptor& socket,
                               const asio::ip::tcp::endpoint& address,
                               asio::ip::tcp::endpoint& local) {
    asio::error_code failure;
    socket.assign(address.protocol(), fd, failure);
    if (failure) {
        ::close(fd);
        return failure;
    }
    local = socket.local_endpoint(failure);
    return failure;
}

}  // namespace plvk
