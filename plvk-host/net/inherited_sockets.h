// Listening sockets the service manager opened for the host (systemd's
// socket activation: LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES). The host
// takes one for a configured listener of the same kind and address instead
// of binding, so that connections wait in its queue across a restart.
#pragma once

#include <sys/types.h>

#include <asio/ip/tcp.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plvk {

class InheritedSockets {
public:
    // The first descriptor passed; the others follow it.
    static constexpr int FirstFd = 3;

    InheritedSockets() = default;
    InheritedSockets(const InheritedSockets&) = delete;
    InheritedSockets& operator=(const InheritedSockets&) = delete;
    InheritedSockets(InheritedSockets&& other) noexcept;
    InheritedSockets& operator=(InheritedSockets&& other) noexcept;
    // Closes those not taken.
    ~InheritedSockets();

    // From the environment, which it then clears so that no program the
    // host starts believes them its own. Before any thread starts.
    static InheritedSockets FromEnvironment();
    // The same from given values (null: unset), for the process pid.
    static InheritedSockets FromValues(const char* listenPid, const char* listenFds,
                                       const char* listenFdNames, pid_t pid);
    // Descriptors a running host passed, each named for its kind, now owned.
    static InheritedSockets FromReceived(const std::vector<std::pair<int, std::string>>& received);

    // The descriptor for a listener of kind ("plain", "tls", "proxy" or
    // "tls-proxy") on address, which the caller then owns; -1 when none was
    // passed. A socket named for no kind ("unknown", or no names) is matched
    // by address alone.
    int Take(std::string_view kind, const asio::ip::tcp::endpoint& address);
    // Closes every socket not taken, a line for the log on each.
    std::vector<std::string> CloseUntaken();
    // What was wrong with the variables or a descriptor, for the log.
    const std::vector<std::string>& Notes() const {
        return notes_;
    }
    size_t Count() const {
        return sockets_.size();
    }

private:
    // Keeps fd when it is a listening TCP socket, else closes it with a note.
    void Adopt(int fd, std::string name, const char* how);

    struct Socket {
        int fd;
        std::string name;
        asio::ip::tcp::endpoint local;
        std::string how;  // "inherited", "handed-over"
    };
    std::vector<Socket> sockets_;
    std::vector<std::string> notes_;
};

// Takes the inherited socket for a listener of kind on address into socket,
// or else opens, binds and listens as ListenOn does; local is the address
// as bound.
asio::error_code TakeOrListenOn(InheritedSockets& inherited, std::string_view kind,
                                asio::ip::tcp::acceptor& socket,
                                const asio::ip::tcp::endpoint& address,
                                asio::ip::tcp::endpoint& local);
// The same with fd, a listening socket the caller gave up.
asio::error_code ListenOnTaken(int fd, asio::ip::tcp::acceptor& socket,
                               const asio::ip::tcp::endpoint& address,
                               asio::ip::tcp::endpoint& local);

}  // namespace plvk
