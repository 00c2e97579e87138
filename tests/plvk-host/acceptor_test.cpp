#include "plvk-host/net/acceptor.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <atomic>
#include <chrono>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plvk-host/base/endpoint.h"

using namespace plvk;

namespace {

using namespace std::chrono_literals;

size_t LinesContaining(const std::string& text, const std::string& part) {
    size_t count = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) count += line.find(part) != std::string::npos;
    return count;
}

bool Connect(int fd, uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

bool WaitFor(const std::atomic<int>& count, int value) {
    for (int tries = 0; tries < 2000 && count.load() < value; ++tries)
        std::this_thread::sleep_for(5ms);
    return count.load() >= value;
}

// An acceptor serves its peers on its own loop, or hands each to a worker's.
struct AcceptMode {
    const char* name;
    bool handOver;
};

// Found by gtest, so that the row prints as its name rather than its bytes.
void PrintTo(const AcceptMode& mode, std::ostream* out) {
    *out << mode.name;
}

class AcceptorModeTest : public testing::TestWithParam<AcceptMode> {};

// Out of descriptors, accepting fails until one comes free; then the client
// waiting all along is accepted, and the one after it too. Handed over, each
// peer reaches the worker's loop with the order it was accepted in.
TEST_P(AcceptorModeTest, AFailedAcceptIsTriedAgainAfterAPauseAndLoggedOnceASecond) {
#if defined(__SANITIZE_ADDRESS__)
    // The undefined-behaviour checks that come with it probe memory through
    // a pipe, and take the failed pipe for a bad pointer.
    GTEST_SKIP() << "needs descriptors to run out, which the sanitizers' checks cannot bear";
#endif
    asio::io_context loop;
    asio::io_context workerLoop;
    auto work = asio::make_work_guard(workerLoop);
    Acceptor<asio::ip::tcp> acceptor(loop, "the test listener");
    asio::ip::tcp::endpoint local;
    ASSERT_FALSE(ListenOn(acceptor.Socket(), *EndpointOf("127.0.0.1:0"), local));
    std::atomic<int> accepted{0};
    std::vector<asio::ip::tcp::socket> peers;  // on the peers' loop only
    std::vector<uint64_t> orders;
    std::thread worker([&workerLoop] { workerLoop.run(); });
    std::thread::id workerThread = worker.get_id();
    bool offThread = false;
    uint64_t placed = 0;
    if (GetParam().handOver) {
        acceptor.StartHandingOver(
            [&](asio::ip::tcp::socket peer, const asio::ip::tcp::endpoint&, uint64_t order) {
                offThread = offThread || std::this_thread::get_id() != workerThread;
                peers.push_back(std::move(peer));
                orders.push_back(order);
                ++accepted;
            },
            [&]() -> Acceptor<asio::ip::tcp>::Placement {
                return {&workerLoop, ++placed};
            });
    } else {
        acceptor.Start([&](asio::ip::tcp::socket peer) {
            peers.push_back(std::move(peer));
            ++accepted;
        });
    }
    std::thread thread([&loop] { loop.run(); });
    testing::internal::CaptureStderr();
    int waiting = ::socket(AF_INET, SOCK_STREAM, 0);
    int next = ::socket(AF_INET, SOCK_STREAM, 0);
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit lowered = before;
    lowered.rlim_cur = std::min<rlim_t>(before.rlim_cur, 256);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::vector<int> spent;
    for (int fd; (fd = ::dup(0)) >= 0;) spent.push_back(fd);
    auto failingSince = std::chrono::steady_clock::now();

    ASSERT_TRUE(Connect(waiting, local.port()));
    std::this_thread::sleep_for(350ms);
    EXPECT_EQ(accepted.load(), 0);
    for (int fd : spent) ::close(fd);
    auto failingFor = std::chrono::steady_clock::now() - failingSince;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);

    EXPECT_TRUE(WaitFor(accepted, 1));
    ASSERT_TRUE(Connect(next, local.port()));
    EXPECT_TRUE(WaitFor(accepted, 2));
    acceptor.Close();
    loop.stop();
    thread.join();
    work.reset();
    worker.join();
    EXPECT_FALSE(offThread);
    if (GetParam().handOver) {
        EXPECT_EQ(orders, (std::vector<uint64_t>{1, 2}));
    }
    ::close(waiting);
    ::close(next);

    std::string log = testing::internal::GetCapturedStderr();
    size_t failures =
        LinesContaining(log, "plvk-host: accept failed: Too many open files on the test listener");
    EXPECT_GE(failures, 1U) << log;
    // Once a second at most, however often it was tried.
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(failingFor).count();
    EXPECT_LE(failures, static_cast<size_t>(1 + seconds)) << log;
    EXPECT_EQ(LinesContaining(log, "accept failed"), failures) << log;
}

INSTANTIATE_TEST_SUITE_P(Modes, AcceptorModeTest,
                         testing::Values(AcceptMode{"OnItsLoop", false},
                                         AcceptMode{"HandedOver", true}),
                         [](const testing::TestParamInfo<AcceptMode>& mode) {
                             return std::string(mode.param.name);
                         });

// The client connects and resets before the acceptor's loop runs: its
// socket has no peer by then, and only accept could still give its address.
TEST(AcceptorTest, APeerHandedOverComesWithTheAddressAcceptGaveThoughItHasReset) {
    asio::io_context loop;
    Acceptor<asio::ip::tcp> acceptor(loop, "the test listener");
    asio::ip::tcp::endpoint local;
    ASSERT_FALSE(ListenOn(acceptor.Socket(), *EndpointOf("127.0.0.1:0"), local));
    std::vector<std::string> handedOver;
    acceptor.StartHandingOver(
        [&](asio::ip::tcp::socket peer, const asio::ip::tcp::endpoint& from, uint64_t) {
            asio::error_code error;
            peer.remote_endpoint(error);
            handedOver.push_back(EndpointText(from) + (error ? " (reset)" : ""));
            acceptor.Close();
        },
        [&]() -> Acceptor<asio::ip::tcp>::Placement {
            return {&loop, 1};
        });
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_TRUE(Connect(client, local.port()));
    sockaddr_in source{};
    socklen_t length = sizeof source;
    ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&source), &length), 0);
    linger reset{1, 0};
    ASSERT_EQ(::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    ::close(client);
    loop.run_for(5s);
    EXPECT_EQ(handedOver, std::vector<std::string>{
                              "127.0.0.1:" + std::to_string(ntohs(source.sin_port)) + " (reset)"});
}

TEST(AcceptorTest, ListenOnNamesTheAddressAsBoundAndRefusesOneInUse) {
    asio::io_context loop;
    asio::ip::tcp::acceptor first(loop);
    asio::ip::tcp::endpoint local;
    ASSERT_FALSE(ListenOn(first, *EndpointOf("127.0.0.1:0"), local));
    EXPECT_NE(local.port(), 0);
    EXPECT_EQ(local.address().to_string(), "127.0.0.1");
    asio::ip::tcp::acceptor second(loop);
    asio::ip::tcp::endpoint ignored;
    EXPECT_EQ(ListenOn(second, local, ignored), asio::error::address_in_use);
}

// The IPv4 port is taken first, where the system picks one free for IPv4:
// [::] on it then binds only when it serves IPv6 alone.
TEST(AcceptorTest, ListenOnTheIPv6AnyAddressLeavesTheIPv4OneFree) {
    asio::io_context loop;
    asio::ip::tcp::acceptor four(loop);
    asio::ip::tcp::endpoint local;
    ASSERT_FALSE(ListenOn(four, *EndpointOf("0.0.0.0:0"), local));
    asio::ip::tcp::acceptor six(loop);
    asio::ip::tcp::endpoint sixLocal;
    asio::error_code error =
        ListenOn(six, asio::ip::tcp::endpoint(asio::ip::tcp::v6(), local.port()), sixLocal);
    if (error == asio::error::address_family_not_supported) GTEST_SKIP() << "no IPv6 here";
    EXPECT_FALSE(error) << error.message();
}

}  // namespace
