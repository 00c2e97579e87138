/*
 * Builds the state and keep-alive messages and hands each to the service manager as one datagram.
 * FromEnvironment passes the variables to FromValues, which checks them; a socket name it does not
 * accept leaves path_ empty, and Send then returns false at once. Ready, Stopping and Status share
 * lastStatus_, and every message goes through Send, which opens the socket at its first use and
 * keeps it for later ones.
 */
#include "plvk-host/output/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <utility>

#include "plvk-host/base/text.h"

namespace plvk {

namespace {

// 0 is no watchdog; anything past this is a mistake in the unit.
constexpr uint64_t MostWatchdogUsec = uint64_t{1} << 40;

std::string Value(const char* text) {
    return text == nullptr ? std::string() : std::string(text);
}

}  // namespace

ServiceNotify::ServiceNotify(ServiceNotify&& other) noexcept
    : path_(std::move(other.path_)),
      watchdog_(other.watchdog_),
      fd_(std::exchange(other.fd_, -1)),
      lastStatus_(std::move(other.lastStatus_)) {}

// Closes the descriptor held so far before taking the other's, and leaves -1 behind so that only
// one of the two objects ever closes it.
ServiceNotify& ServiceNotify::operator=(ServiceNotify&& other) noexcept {
    if (this == &other) return *this;
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    watchdog_ = other.watchdog_;
    fd_ = std::exchange(other.fd_, -1);
    lastStatus_ = std::move(other.lastStatus_);
    return *this;
}

ServiceNotify::~ServiceNotify() {
    if (fd_ >= 0) ::close(fd_);
}

ServiceNotify ServiceNotify::FromEnvironment() {
    // NOLINTBEGIN(concurrency-mt-unsafe): read once, before any thread starts.
    ServiceNotify notify = FromValues(std::getenv("NOTIFY_SOCKET"), std::getenv("WATCHDOG_USEC"),
                                      std::getenv("WATCHDOG_PID"), static_cast<long>(::getpid()));
    // Removed only after FromValues has copied what it needs, as getenv's pointers lead into the
    // environment.
    for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) ::unsetenv(name);
    // NOLINTEND(concurrency-mt-unsafe)
    return notify;
}

ServiceNotify ServiceNotify::FromValues(const char* socket, const char* watchdogUsec,
                                        const char* watchdogPid, long pid) {
    ServiceNotify notify;
    // Must be shorter than sun_path, so that Send can copy it whole and a file path still ends in
    // a NUL.
    std::string path = Value(socket);
    // A path or an abstract name; other forms (vsock) are not served.
    if ((path.starts_with('/') || path.starts_with('@')) &&
        path.size() < sizeof(sockaddr_un{}.sun_path))
        notify.path_ = path;
    std::optional<uint64_t> usec = DigitsValue(Value(watchdogUsec), MostWatchdogUsec);
    std::string watchedPid = Value(watchdogPid);
    // A missing WATCHDOG_PID counts as ours; another process's leaves the interval unset, and
    // Watchdog then sends nothing.
    bool forUs = watchedPid.empty() || watchedPid == std::to_string(pid);
    if (usec && *usec > 0 && forUs) notify.watchdog_ = std::chrono::microseconds(*usec);
    return notify;
}

bool ServiceNotify::Send(const std::string& message) {
    if (path_.empty()) return false;
    // Non-blocking, so that a full queue at the receiver makes Send return false instead of
    // stalling the caller.
    if (fd_ < 0) fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path_.copy(address.sun_path, path_.size());
    if (path_.front() == '@') address.sun_path[0] = '\0';
    // An abstract name is exactly its bytes: no terminating NUL counted.
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path_.size());
    ssize_t sent = ::sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL,
                            reinterpret_cast<const sockaddr*>(&address), length);
    return sent == static_cast<ssize_t>(message.size());
}

void ServiceNotify::Ready(const std::string& status) {
    lastStatus_ = status;
    Send("READY=1\nSTATUS=" + status);
}

void ServiceNotify::Reloading() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // 12 s and 345678901 ns give 12000000 + 345678 = 12345678.
    uint64_t usec =
        static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
    Send("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec));
}

void ServiceNotify::Stopping(const std::string& status) {
    lastStatus_ = status;
    Send("STOPPING=1\nSTATUS=" + status);
}

void ServiceNotify::Status(const std::string& status) {
    // Ready and Stopping record their text too, so repeating it here sends nothing.
    if (status == lastStatus_) return;
    lastStatus_ = status;
    Send("STATUS=" + status);
}

void ServiceNotify::Watchdog() {
    if (watchdog_) Send("WATCHDOG=1");
}

}  // namespace plvk
