// The worker loops' io_uring path as an operator meets it: the fallback where
// the kernel refuses a ring, and a ring whose receive buffers run out.
#include <poll.h>
#include <sys/socket.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "host_fixture.h"
#include "tools/wpx_wire.h"

namespace e2e {
namespace {

using UringTest = HostTest;

// The io line of show info on the control socket at path.
std::string IoOf(const std::string& path) {
    Client control = UnixConnectedClient(path);
    std::string info = Command(control, "show info");
    std::smatch io;
    if (!std::regex_search(info, io, std::regex("(^|\\n)io: ([^\\n]+)"))) return info;
    return io[2].str();
}

// A seccomp filter refuses io_uring_setup, as a container's or a service
// manager's may: auto and io_uring alike serve on epoll, and say why once.
TEST_F(UringTest, WhereTheKernelRefusesIoUringTheHostServesOnEpollAndSaysWhy) {
    struct Row {
        const char* name;
        const char* hostLines;
        const char* logLine;
    };
    const Row rows[] = {
        {"io = auto", "io = auto\n", "plvk-host: io_uring not used: "},
        {"io_uring asked for", "io = io_uring\n", "plvk-host: io = io_uring cannot be had: "},
    };
    const std::string why =
        "io_uring_setup is not permitted (a seccomp filter or security "
        "policy): Operation not permitted";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string socket = host_.dir + "/control.sock";
        StartHostUnder({PLVK_NO_URING_PATH}, row.hostLines, "[Control]\nsocket = " + socket + "\n");
        const std::string io = IoOf(socket);
        if (io == "epoll (built without io_uring)") GTEST_SKIP() << "the host has no io_uring path";
        EXPECT_EQ(io, "epoll (" + why + ")");
        std::vector<Client> clients;
        for (int i = 0; i < 4; ++i) {
            clients.push_back(ConnectedClient(host_.port));
            EXPECT_TRUE(Echoed(clients.back(), "on epoll")) << i;
        }
        clients.clear();
        StopHostAndExpectCleanStop();
        int said = 0;
        for (const std::string& line : LogLines())
            said += line.find(std::string(row.logLine) + why + "; conversations use epoll") !=
                    std::string::npos;
        EXPECT_EQ(said, 1);
        std::remove(host_.logPath.c_str());
    }
}

// Reads every byte a client is sent until expected have come, or the deadline.
bool ReadsWhole(Client& client, size_t expected, const std::string& want) {
    const Clock::time_point deadline = Clock::now() + WaitLimit;
    std::string got = std::move(client.pending);
    char buffer[65536];
    while (got.size() < expected && Clock::now() < deadline) {
        pollfd ready{client.fd, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) continue;
        ssize_t count = ::recv(client.fd, buffer, sizeof buffer, 0);
        if (count <= 0) break;
        got.append(buffer, static_cast<size_t>(count));
    }
    return got == want;
}

// With two receive buffers a ring, a flood of clients that send large
// requests and read nothing for a while leaves the ring without buffers over
// and over; every conversation goes on, the quiet ones meanwhile too, and
// each reply comes whole.
TEST_F(UringTest, ReceiveBuffersRunningOutUnderAFloodDropNoConversation) {
    const std::string socket = host_.dir + "/control.sock";
    StartHostUnder({"/usr/bin/env", "PLVK_HOST_IO=io_uring", "PLVK_HOST_URING_BUFFERS=2"}, {},
                   "[Control]\nsocket = " + socket + "\n");
    if (IoOf(socket) != "io_uring") GTEST_SKIP() << "no io_uring here: " << IoOf(socket);
    constexpr int Flooders = 24;
    constexpr int Requests = 3;
    std::vector<Client> flood;
    std::string requests;
    std::string replies;
    for (int i = 0; i < Requests; ++i) {
        std::string content(48 * 1024 + i, static_cast<char>('a' + i));
        requests += wpx::RequestBytes(content);
        replies += wpx::ReplyBytes(content);
    }
    for (int i = 0; i < Flooders; ++i) {
        flood.push_back(ConnectedClient(host_.port));
        ASSERT_TRUE(SendAll(flood.back(), requests)) << i;
    }
    std::vector<Client> quiet;
    for (int i = 0; i < 4; ++i) quiet.push_back(ConnectedClient(host_.port));
    for (int round = 0; round < 10; ++round)
        for (size_t i = 0; i < quiet.size(); ++i)
            EXPECT_TRUE(Echoed(quiet[i], "quiet " + std::to_string(round))) << i;
    for (int i = 0; i < Flooders; ++i)
        EXPECT_TRUE(ReadsWhole(flood[i], replies.size(), replies)) << "flooder " << i;
    for (size_t i = 0; i < quiet.size(); ++i) EXPECT_TRUE(Echoed(quiet[i], "after")) << i;
    flood.clear();
    quiet.clear();
    StopHostAndExpectCleanStop();
}

}  // namespace
}  // namespace e2e
