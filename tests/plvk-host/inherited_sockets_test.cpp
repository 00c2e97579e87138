// Socket activation as the host meets it: real sockets at descriptors 3 and
// on, in a child process whose pid LISTEN_PID may or may not name.
#include "plvk-host/net/inherited_sockets.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "plvk-host/base/endpoint.h"
#include "plvk-host/output/service_notify.h"

using namespace plvk;

namespace {

// Out of the way of the descriptors passed.
constexpr int ReportFd = 200;

// A loopback TCP socket on a free port, listening unless told not to.
int TcpSocket(bool listening, asio::ip::tcp::endpoint& local) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    if (listening) {
        EXPECT_EQ(::listen(fd, 8), 0);
    }
    socklen_t length = static_cast<socklen_t>(local.capacity());
    ::getsockname(fd, local.data(), &length);
    local.resize(length);
    return fd;
}

bool Open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

// Runs check in a child that holds fds at 3, 4, ... with LISTEN_* set
// (pidOffset 0: LISTEN_PID is the child's own); its report, or why it failed.
std::string InChild(const std::vector<int>& fds, int pidOffset, const char* names,
                    const std::function<std::string(InheritedSockets&)>& check) {
    int report[2];
    if (::pipe(report) != 0) return "no pipe";
    pid_t child = ::fork();
    if (child == 0) {
        ::dup2(report[1], ReportFd);
        // Above every target first, so that no dup2 overwrites a source.
        for (size_t i = 0; i < fds.size(); ++i) ::dup2(fds[i], 300 + static_cast<int>(i));
        for (size_t i = 0; i < fds.size(); ++i)
            ::dup2(300 + static_cast<int>(i), InheritedSockets::FirstFd + static_cast<int>(i));
        std::string pid = std::to_string(::getpid() + pidOffset);
        ::setenv("LISTEN_PID", pid.c_str(), 1);
        ::setenv("LISTEN_FDS", std::to_string(fds.size()).c_str(), 1);
        if (names != nullptr) ::setenv("LISTEN_FDNAMES", names, 1);
        InheritedSockets sockets = InheritedSockets::FromEnvironment();
        std::string text = check(sockets);
        if (std::getenv("LISTEN_FDS") != nullptr) text += " LISTEN_FDS left set";
        (void)!::write(ReportFd, text.data(), text.size());
        ::_exit(0);
    }
    ::close(report[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(got));
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return text;
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "|";
    return text;
}

class InheritedSocketsTest : public testing::Test {
protected:
    void SetUp() override {
        plain_ = TcpSocket(true, plainAt_);
        tls_ = TcpSocket(true, tlsAt_);
        extra_ = TcpSocket(true, extraAt_);
        unlistened_ = TcpSocket(false, unlistenedAt_);
    }
    void TearDown() override {
        for (int fd : {plain_, tls_, extra_, unlistened_}) ::close(fd);
    }
    int plain_, tls_, extra_, unlistened_;
    asio::ip::tcp::endpoint plainAt_, tlsAt_, extraAt_, unlistenedAt_;
};

// Each taken by kind and address; the one the configuration does not name
// is closed, and said so; the variables are gone from the environment.
TEST_F(InheritedSocketsTest, TakesByKindAndAddressAndClosesTheRest) {
    std::string report =
        InChild({plain_, tls_, extra_}, 0, "plain:tls:proxy", [&](InheritedSockets& s) {
            std::string text = std::to_string(s.Count()) + " ";
            text += "tls-as-plain=" + std::to_string(s.Take("plain", tlsAt_)) + " ";
            text += "plain=" + std::to_string(s.Take("plain", plainAt_)) + " ";
            text += "tls=" + std::to_string(s.Take("tls", tlsAt_)) + " ";
            text += "again=" + std::to_string(s.Take("tls", tlsAt_)) + " ";
            text += Joined(s.CloseUntaken());
            text += Open(5) ? " 5 open" : " 5 closed";
            return text;
        });
    EXPECT_EQ(report, "3 tls-as-plain=-1 plain=3 tls=4 again=-1 inherited socket " +
                          EndpointText(extraAt_) +
                          " (proxy) is no listener of the configuration; closed| 5 closed");
}

// Not this process's: nothing taken, nothing closed.
TEST_F(InheritedSocketsTest, AnotherProcessesSocketsAreLeftAlone) {
    std::string report = InChild({plain_}, 1, nullptr, [&](InheritedSockets& s) {
        return std::to_string(s.Count()) + " " + std::to_string(s.Take("plain", plainAt_)) +
               (Open(3) ? " 3 open " : " 3 closed ") + Joined(s.Notes());
    });
    EXPECT_EQ(report.substr(0, 12), "0 -1 3 open ");
    EXPECT_NE(report.find("not this one"), std::string::npos) << report;
}

// Names that do not match the count are ignored: the sockets are matched
// by address; a socket that is not listening is closed at once.
TEST_F(InheritedSocketsTest, WrongNameCountAndNonListeningSockets) {
    std::string report = InChild({plain_, unlistened_}, 0, "tls", [&](InheritedSockets& s) {
        std::string text = std::to_string(s.Count()) + (Open(4) ? " 4 open " : " 4 closed ");
        text += std::to_string(s.Take("proxy", plainAt_)) + " " + Joined(s.Notes());
        return text;
    });
    EXPECT_EQ(report,
              "1 4 closed 3 LISTEN_FDNAMES names 1 sockets, LISTEN_FDS passes 2: the names "
              "are ignored|inherited descriptor 4 is not listening; closed|");
}

TEST(InheritedSocketsValues, UnusableCounts) {
    for (const char* fds : {"x", "-1", "3 ", "99999"}) {
        InheritedSockets sockets = InheritedSockets::FromValues("7", fds, nullptr, 7);
        EXPECT_EQ(sockets.Count(), 0u) << fds;
        ASSERT_EQ(sockets.Notes().size(), 1u) << fds;
        EXPECT_NE(sockets.Notes()[0].find("LISTEN_FDS must be a number"), std::string::npos);
    }
    EXPECT_TRUE(InheritedSockets::FromValues(nullptr, nullptr, nullptr, 7).Notes().empty());
}

// What systemd would read, from a datagram socket of the test's own.
TEST(ServiceNotifyTest, SendsToAnAbstractSocketAndWatchdogForItsPidOnly) {
    int server = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string name = "plvk-notify-test-" + std::to_string(::getpid());
    name.copy(address.sun_path + 1, name.size());
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address),
                     static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
              0);
    ServiceNotify notify = ServiceNotify::FromValues(("@" + name).c_str(), "4000000", "42", 42);
    ASSERT_TRUE(notify.Enabled());
    ASSERT_EQ(notify.WatchdogInterval(), std::chrono::microseconds(4000000));
    notify.Ready("serving: 0 conversations live");
    notify.Status("serving: 0 conversations live");
    notify.Status("serving: 1 conversations live");
    notify.Watchdog();
    std::vector<std::string> got;
    char buffer[512];
    for (ssize_t length; (length = ::recv(server, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
        got.emplace_back(buffer, static_cast<size_t>(length));
    ::close(server);
    EXPECT_EQ(got,
              (std::vector<std::string>{"READY=1\nSTATUS=serving: 0 conversations live",
                                        "STATUS=serving: 1 conversations live", "WATCHDOG=1"}));
    EXPECT_FALSE(ServiceNotify::FromValues("/run/x", "4000000", "41", 42).WatchdogInterval());
    EXPECT_FALSE(ServiceNotify::FromValues("relative", nullptr, nullptr, 42).Enabled());
}

}  // namespace
