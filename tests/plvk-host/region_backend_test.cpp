#include "plvk-host/regions/region_backend.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "plvk-host/config/config.h"
#include "plvk-host/fiber/fiber.h"
#include "plvk-host/hostops/host_conversation.h"
#include "plvk-host/hostops/host_state.h"
#include "plvk-host/output/output.h"
#include "plvk-host/regions/backend_pool.h"
#include "plvk-host/regions/region_server.h"
#include "plvk-host/wire/framing.h"
#include "zq_host.h"

using namespace plvk;

namespace {

// Runs work on a fiber of loop, and the loop until the work has ended.
void RunOnFiber(asio::io_context& loop, std::function<void()> work) {
    struct Work final : FiberWork {
        std::function<void()> run;
        bool done = false;
        void Run() override {
            run();
        }
        void Done() override {
            done = true;
        }
    } fiberWork;
    fiberWork.run = std::move(work);
    ASSERT_TRUE(FibersOf(loop).Start(fiberWork));
    while (!fiberWork.done) loop.run_one();
    loop.restart();
}

TEST(RegionBackendTest, StatusLines) {
    struct Row {
        const char* line;
        bool good;
    };
    const Row rows[] = {
        {"WPX/1.0 200 OK", true},        {"WPX/1.0 404 Not Found", true},
        {"WPX/1.0 200", true},           {"WPX/1.0 200 ", true},
        {"WPX/1.0 500 tab\there", true}, {"HTTP/1.1 200 OK", false},
        {"wpx/1.0 200 OK", false},       {"WPX/1.0 20 OK", false},
        {"WPX/1.0 2000 OK", false},      {"WPX/10 200 OK", false},
        {"WPX/1.0  200 OK", false},      {"WPX/1.0 200 \x01", false},
        {"WPX/1.0 200 \x7f", false},     {"", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(IsRegionStatusLine(row.line), row.good);
    }
}

// One exchange over a socket pair: the region's side reads the request and
// answers with reply, then closes when told to.
struct Exchange {
    RegionOutcome outcome;
    std::string requestSeen;
    std::string sent;  // what stands in the send buffer
};

Exchange ExchangeAgainst(const std::string& reply, bool closeAfter, RegionBackend backend = {},
                         size_t writeEach = 0) {
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    asio::io_context loop;
    auto link = std::make_shared<BackendLink>(loop, AF_UNIX, pair[0]);
    const std::string request = "GET /x WPX/1.0\r\nContent-Length: 2\r\n\r\nhi";
    Exchange result;
    std::thread region([&] {
        char buffer[256];
        while (result.requestSeen.size() < request.size()) {
            ssize_t got = read(pair[1], buffer, sizeof buffer);
            if (got <= 0) break;
            result.requestSeen.append(buffer, static_cast<size_t>(got));
        }
        size_t step = writeEach == 0 ? reply.size() : writeEach;
        for (size_t at = 0; at < reply.size(); at += step) {
            EXPECT_GT(write(pair[1], reply.data() + at, std::min(step, reply.size() - at)), 0);
        }
        if (closeAfter) close(pair[1]);
    });
    HostConversation* conversation = NewHostConversation(nullptr);
    RunOnFiber(loop, [&] {
        result.outcome = ExchangeWithRegion(*link, backend, &conversation->context, request.data(),
                                            request.size());
    });
    region.join();
    if (!closeAfter) close(pair[1]);
    const ConversationContext& ctx = conversation->context;
    result.sent.assign(ctx.sendBuffer == nullptr ? "" : ctx.sendBuffer, ctx.sendLength);
    FreeConversationRecords(conversation);
    return result;
}

TEST(RegionBackendTest, AWholeReplyLandsInTheSendBuffer) {
    const std::string reply = "WPX/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    for (size_t writeEach : {size_t{0}, size_t{1}, size_t{7}}) {
        SCOPED_TRACE(writeEach);
        Exchange exchange = ExchangeAgainst(reply, false, {}, writeEach);
        EXPECT_EQ(exchange.outcome.code, ZqOk) << exchange.outcome.detail;
        EXPECT_EQ(exchange.requestSeen, "GET /x WPX/1.0\r\nContent-Length: 2\r\n\r\nhi");
        EXPECT_EQ(exchange.sent, reply);
    }
}

TEST(RegionBackendTest, ALargeReplyGrowsTheBufferToItsLength) {
    std::string content(300000, 'x');
    const std::string reply =
        "WPX/1.0 200 OK\r\nContent-Length: " + std::to_string(content.size()) + "\r\n\r\n" +
        content;
    Exchange exchange = ExchangeAgainst(reply, false, {}, 65536);
    EXPECT_EQ(exchange.outcome.code, ZqOk) << exchange.outcome.detail;
    EXPECT_EQ(exchange.sent, reply);
}

TEST(RegionBackendTest, ConnectionCloseEndsTheConversationBehindTheReply) {
    const std::string reply = "WPX/1.0 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    Exchange exchange = ExchangeAgainst(reply, true);
    EXPECT_EQ(exchange.outcome.code, ZqReplyThenClose);
    EXPECT_EQ(exchange.sent, reply);
}

TEST(RegionBackendTest, FaultsAreTheirOwnCodesAndLeaveNothingToSend) {
    struct Row {
        const char* name;
        std::string reply;
        bool closeAfter;
        int32_t code;
        RegionFailure failure;
        std::string detail;
    };
    RegionBackend small;
    small.maxHeaderBytes = 64;
    small.maxReplyBytes = 4;
    const Row rows[] = {
        {"closed before replying", "", true, ZqRegionClosed, RegionFailure::Closed,
         "closed the connection before replying"},
        {"closed mid-reply", "WPX/1.0 200 OK\r\nContent-Length: 4\r\n\r\nabc", true, ZqRegionClosed,
         RegionFailure::Closed, "closed the connection mid-reply"},
        {"Transfer-Encoding", "WPX/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", true,
         ZqBadRegionReply, RegionFailure::BadReply, "bad reply: Transfer-Encoding"},
        {"bare LF", "WPX/1.0 200 OK\nContent-Length: 0\r\n\r\n", true, ZqBadRegionReply,
         RegionFailure::BadReply, "bad reply: NUL, bare CR or bare LF in the header"},
        {"not a status line", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true,
         ZqBadRegionReply, RegionFailure::BadReply, "bad reply: bad status line"},
        {"bytes beyond the reply", "WPX/1.0 200 OK\r\nContent-Length: 1\r\n\r\nab", true,
         ZqBadRegionReply, RegionFailure::BadReply, "bad reply: bytes beyond the reply"},
        {"content over the limit", "WPX/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello", true,
         ZqRegionReplyTooLarge, RegionFailure::TooLarge, "reply too large: content too long"},
        {"header over the limit", "WPX/1.0 200 OK\r\nX: " + std::string(80, 'a') + "\r\n\r\n", true,
         ZqRegionReplyTooLarge, RegionFailure::TooLarge, "reply too large: header too long"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Exchange exchange = ExchangeAgainst(row.reply, row.closeAfter, small);
        EXPECT_EQ(exchange.outcome.code, row.code);
        ASSERT_TRUE(exchange.outcome.failure);
        EXPECT_EQ(*exchange.outcome.failure, row.failure);
        EXPECT_EQ(exchange.outcome.detail, row.detail);
        EXPECT_EQ(exchange.sent, "");
    }
}

TEST(RegionBackendTest, NoWholeReplyInTimeTimesOut) {
    RegionBackend backend;
    backend.replyTimeout = std::chrono::seconds(1);
    Exchange exchange = ExchangeAgainst("WPX/1.0 200 OK\r\n", false, backend);
    EXPECT_EQ(exchange.outcome.code, ZqRegionTimedOut);
    EXPECT_EQ(exchange.outcome.detail, "no reply within 1 second");
    EXPECT_EQ(exchange.sent, "");
}

TEST(RegionBackendTest, ARefusedConnectIsUnavailable) {
    std::string why;
    std::optional<RegionBackend> backend = RegionBackendOf("unix:/nonexistent/region.sock", why);
    ASSERT_TRUE(backend) << why;
    asio::io_context loop;
    auto link = std::make_shared<BackendLink>(loop);
    RegionOutcome outcome;
    RunOnFiber(loop, [&] { outcome = ConnectToRegion(*backend, *link); });
    EXPECT_EQ(outcome.code, ZqRegionUnavailable);
    EXPECT_EQ(outcome.detail, "connect failed: No such file or directory");
}

std::string FileText(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The asan preset brings UndefinedBehaviorSanitizer along, whose check of a
// pointer's dynamic type probes memory through a pipe: with no descriptor
// left it takes the failed pipe for a bad pointer ("invalid vptr").
bool UnderUndefinedBehaviorSanitizer() {
    return dlsym(RTLD_DEFAULT, "__ubsan_handle_dynamic_type_cache_miss") != nullptr;
}

// Every descriptor the process may open is taken, under a lowered limit,
// for as long as this lives.
class DescriptorsSpent {
public:
    DescriptorsSpent() {
        ::getrlimit(RLIMIT_NOFILE, &before_);
        rlimit lowered = before_;
        lowered.rlim_cur = std::min<rlim_t>(before_.rlim_cur, 256);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null >= 0) spent_.push_back(null);
        for (int fd; null >= 0 && (fd = ::fcntl(null, F_DUPFD_CLOEXEC, 0)) >= 0;)
            spent_.push_back(fd);
    }
    DescriptorsSpent(const DescriptorsSpent&) = delete;
    DescriptorsSpent& operator=(const DescriptorsSpent&) = delete;
    ~DescriptorsSpent() {
        for (int fd : spent_) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &before_);
    }

private:
    rlimit before_{};
    std::vector<int> spent_;
};

// A healthy backend: a listener whose backlog completes every connect.
struct ListeningBackend {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int port = 0;
    ListeningBackend() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd, 16);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~ListeningBackend() {
        ::close(fd);
    }
    std::string Text() const {
        return "tcp:127.0.0.1:" + std::to_string(port);
    }
};

// Out of descriptors, the host cannot open a socket to a backend: the
// request fails as the region unavailable, logged and counted as the host's
// own, and neither backend is blamed, marked down or tried in its stead,
// even with max-fails = 1.
TEST(RegionBackendTest, AConnectTheHostHasNoDescriptorForBlamesNoBackend) {
    if (UnderUndefinedBehaviorSanitizer())
        GTEST_SKIP() << "needs descriptors to run out, which UndefinedBehaviorSanitizer's own "
                        "checks cannot bear";
    ListeningBackend first;
    ListeningBackend second;
    char pattern[] = "/tmp/plvk-region-backend-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string log = std::string(pattern) + "/host.log";
    ConfigLoad load =
        ConfigFromText("t.ini", "[Host]\nlog = " + log + "\n[Region]\nbackend = " + first.Text() +
                                    " " + second.Text() + "\nmax-fails = 1\n");
    ASSERT_TRUE(load.config) << load.error;
    std::string error;
    const char* failedKey = nullptr;
    ASSERT_TRUE(ApplyOutputSettings(load.config->settings, error, failedKey)) << error;
    InstallConfig(load.config);
    WriteHostLogLine("plvk-host: test begins");

    HostConversation* conversation = NewHostConversation(nullptr);
    ConversationContext& ctx = conversation->context;
    ctx.conversationId = 3;
    std::string request = "POST /x WPX/1.0\r\nContent-Length: 2\r\n\r\nhi";
    size_t scanned = 0;
    FrameResult frame = FrameMessage(request.data(), request.size(), {65536, 65536}, scanned);
    ctx.receiveBuffer = request.data();
    ctx.receivedLength = static_cast<uint32_t>(request.size());
    ASSERT_EQ(NoteReceivedMessage(&ctx, frame.fields, frame.headerLength), ZqOk);
    RelayToBackends(conversation->side, true);
    asio::io_context loop;
    // The loop's own descriptors are made before they run out, as a
    // running host's are.
    asio::ip::tcp::socket warm(loop);
    int32_t result = -1;
    {
        DescriptorsSpent spent;
        RunOnFiber(loop, [&] {
            uint32_t tca = 0;
            result = ZqBxrSubmitRequest(&tca, nullptr, "", 8, &ctx, 0, request.data(),
                                        static_cast<uint32_t>(request.size()), 0, 0, 0, 0);
        });
    }
    EXPECT_EQ(result, ZqRegionUnavailable);
    std::vector<BackendStatus> backends = RegionBackendPool().Status();
    ASSERT_EQ(backends.size(), 2u);
    uint64_t hostsOwn = 0;
    std::string chosen;
    for (const BackendStatus& backend : backends) {
        SCOPED_TRACE(backend.text);
        EXPECT_STREQ(BackendStateName(backend.state), "up");
        EXPECT_EQ(backend.connectFailures, 0u);
        EXPECT_EQ(backend.failures[static_cast<int>(RegionFailure::Unavailable)], 0u);
        uint64_t own = backend.failures[static_cast<int>(RegionFailure::HostResources)];
        if (own != 0) chosen = backend.text;
        hostsOwn += own;
    }
    EXPECT_EQ(hostsOwn, 1u);
    std::string logged = FileText(log);
    EXPECT_NE(logged.find("] region " + chosen +
                          ": connect failed: Too many open files (the host's own limit; the "
                          "backend is not blamed)\n"),
              std::string::npos)
        << logged;
    EXPECT_EQ(logged.find("trying"), std::string::npos) << logged;

    ctx.receiveBuffer = nullptr;
    EndRegionExchanges(conversation->side);
    FreeConversationRecords(conversation);
    HostSettings defaults;
    ApplyOutputSettings(defaults, error, failedKey);
    InstallConfig(nullptr);
    std::filesystem::remove_all(pattern);
}

}  // namespace
