/*
 * Exercises the exchange of a request and its reply between the host and a region backend, with
 * the test itself playing the region at the far end of a socket. The host's side runs on a fiber
 * of an io_context that the test drives by hand, while a blocking thread reads the request and
 * sends the reply. Outcomes, the conversation's send buffer and what reached the region are
 * compared afterwards. The BackendPathTest cases run once on asio's reactor and once on io_uring,
 * chosen before the links are made.
 */
#include "plvk-host/regions/region_backend.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "plvk-host/config/config.h"
#include "plvk-host/fiber/fiber.h"
#include "plvk-host/hostops/host_conversation.h"
#include "plvk-host/hostops/host_state.h"
#ifdef PLVK_HAS_URING
#include "plvk-host/net/uring_loop.h"
#include "plvk-host/net/uring_transport.h"
#endif
#include "plvk-host/output/output.h"
#include "plvk-host/regions/backend_pool.h"
#include "plvk-host/regions/region_server.h"
#include "plvk-host/wire/framing.h"
#include "zq_host.h"

using namespace plvk;

namespace {

// Runs work on a fiber of loop, and the loop until the work has ended.
void RunOnFiber(asio::io_context& loop, std::function<void()> work) {
    // Lives on this function's stack while the fiber uses it, so the function must not return
    // between a successful start and Done.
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
    // Started by the loop, as a conversation's event is: what the ring does
    // only its loop may do.
    std::optional<bool> started;
    // started is empty until the handler has run, which tells not yet asked from refused. The
    // handler refers to locals, and the loop below runs it before they go.
    asio::post(loop, [&] { started = FibersOf(loop).Start(fiberWork); });
    while (!started) loop.run_one();
    // Ends this helper only, not the calling test. Without it a refused start would leave the next
    // loop waiting for a Done that may not come.
    ASSERT_TRUE(*started);
    while (!fiberWork.done) loop.run_one();
    // An io_context that runs out of work counts as stopped and would return at once from the next
    // run; restart lets the same loop serve another call.
    loop.restart();
}

// The rows pin the form: the exact, case-sensitive version, one space, three digits, then either
// the end or a space and a reason. The reason may be empty or hold a tab, but the bytes 0x01 and
// 0x7f spoil the line.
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
// As the region server drops a link, on its loop: whatever still
// completes for it afterwards is reaped.
void DropOnLoop(asio::io_context& loop, std::shared_ptr<BackendLink>& link) {
    // Abandon needs the link alive, so it comes before the reset. link is the caller's own
    // pointer, caught by reference, and is null once the loop has run this.
    asio::post(loop, [&link] {
        link->Abandon();
        link.reset();
    });
    loop.run_for(std::chrono::milliseconds(100));
    loop.restart();
}

struct Exchange {
    RegionOutcome outcome;
    std::string requestSeen;
    std::string sent;  // what stands in the send buffer
    bool onRing = false;
};

// The ring takes a socket blocking; asio keeps it non-blocking.
bool OnRing(int fd) {
    // Meaningful only while the link holds the socket: a descriptor that is not open gives -1 and
    // reads as not on the ring.
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_NONBLOCK) == 0;
}

// A connected pair of loopback TCP sockets, as socketpair makes.
void TcpPair(int pair[2]) {
    int listening = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so bind takes a free one and getsockname fills it in here; connect then
    // finds the listener by the same address.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(listening, 1), 0);
    EXPECT_EQ(getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length), 0);
    pair[0] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The kernel completes this from the listener's backlog before accept4 is called, so one
    // thread can make both ends.
    EXPECT_EQ(connect(pair[0], reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    pair[1] = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    close(listening);
}

// Runs one whole exchange and returns what both sides saw. A writeEach of 0 sends the reply in one
// write; otherwise it goes in pieces of that size. pair[0] is handed to the link, while pair[1] is
// closed by the region's thread with closeAfter and at the end without it.
Exchange ExchangeAgainst(const std::string& reply, bool closeAfter, RegionBackend backend = {},
                         size_t writeEach = 0, int family = AF_UNIX) {
    int pair[2];
    if (family == AF_INET) {
        TcpPair(pair);
    } else {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    }
    asio::io_context loop;
    auto link = std::make_shared<BackendLink>(loop, family, pair[0]);
    const std::string request = "GET /x WPX/1.0\r\nContent-Length: 2\r\n\r\nhi";
    Exchange result;
    // The region reads and writes with blocking calls, so it needs a thread while this one runs
    // the loop. The two write different members of result, and requestSeen is read only after the
    // join.
    std::thread region([&] {
        char buffer[256];
        while (result.requestSeen.size() < request.size()) {
            ssize_t got = read(pair[1], buffer, sizeof buffer);
            if (got <= 0) break;
            result.requestSeen.append(buffer, static_cast<size_t>(got));
        }
        // An empty reply gives a step of 0, but then the loop below is not entered.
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
    // Asked before the link is dropped, while the descriptor is still open.
    result.onRing = OnRing(pair[0]);
    DropOnLoop(loop, link);
    // With closeAfter the thread has closed it already, and its number may belong to another
    // descriptor by now.
    if (!closeAfter) close(pair[1]);
    const ConversationContext& ctx = conversation->context;
    // Copied out before the records are freed, since ctx refers into the conversation. A null
    // buffer is taken as empty text.
    result.sent.assign(ctx.sendBuffer == nullptr ? "" : ctx.sendBuffer, ctx.sendLength);
    FreeConversationRecords(conversation);
    return result;
}

TEST(RegionBackendTest, AWholeReplyLandsInTheSendBuffer) {
    const std::string reply = "WPX/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    // The reply has 42 bytes, so it arrives in 1, 42 and 6 writes. Cuts in the status line, in the
    // header's end and in the content must leave the same bytes.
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
    // The code differs from ZqOk to carry the region's wish to close, while the reply, its
    // Connection line included, is kept whole.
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
    // Low limits, shared by the rows, so that short replies can exceed them. The row closed
    // mid-reply declares 4 bytes, just the limit, and therefore fails for the close and not for
    // its size; 5 bytes are too large.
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
        // Stops here when no failure is set, as the next line reads the optional.
        ASSERT_TRUE(exchange.outcome.failure);
        EXPECT_EQ(*exchange.outcome.failure, row.failure);
        EXPECT_EQ(exchange.outcome.detail, row.detail);
        EXPECT_EQ(exchange.sent, "");
    }
}

TEST(RegionBackendTest, NoWholeReplyInTimeTimesOut) {
    RegionBackend backend;
    // The region sends a status line and keeps its end open, so this timer is what has to end the
    // exchange.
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
    // Made without a socket, unlike the links over a pair; ConnectToRegion has to open it.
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
    // Looks the runtime's handler up by name in the running program, so it needs no compile-time
    // switch and gives null when that runtime is not linked in.
    return dlsym(RTLD_DEFAULT, "__ubsan_handle_dynamic_type_cache_miss") != nullptr;
}

// Every descriptor the process may open is taken, under a lowered limit,
// for as long as this lives.
class DescriptorsSpent {
public:
    DescriptorsSpent() {
        ::getrlimit(RLIMIT_NOFILE, &before_);
        rlimit lowered = before_;
        // Only the soft limit goes down, and the minimum keeps it from going up. The hard limit
        // stays, so the destructor may raise the soft one again.
        lowered.rlim_cur = std::min<rlim_t>(before_.rlim_cur, 256);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null >= 0) spent_.push_back(null);
        // Each call takes the lowest free number and fails when none is left below the limit,
        // which ends the loop. If /dev/null could not be opened, null is negative and nothing is
        // taken.
        for (int fd; null >= 0 && (fd = ::fcntl(null, F_DUPFD_CLOEXEC, 0)) >= 0;)
            spent_.push_back(fd);
    }
    // A copy would close the same descriptors a second time.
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
    // Port 0 lets the kernel choose, so several listeners can stand side by side; the chosen port
    // is read back for Text. Nothing is accepted here: a test that wants the region's end calls
    // accept4 on fd.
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
    // A second backend gives the host somewhere to turn, so that not trying it is a result and not
    // a lack of choice.
    ListeningBackend second;
    // An array, not a literal, as mkdtemp writes the chosen name over the X characters; pattern is
    // the directory's path from then on.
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
    // ctx borrows the bytes of request, which therefore has to stay unchanged until the pointer is
    // cleared at the end.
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
        // The scope ends before the log is read back, so that opening the file has a descriptor to
        // use again.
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
    // Which backend is picked is left open. The count is summed over both and must be 1, and
    // chosen keeps the one that has it for the log line expected below.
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

    // The buffer is request's own memory, so the pointer is taken back before the conversation's
    // records go. The exchanges end before that too, and the output settings return to their
    // defaults before the log's directory is removed.
    ctx.receiveBuffer = nullptr;
    EndRegionExchanges(conversation->side);
    FreeConversationRecords(conversation);
    HostSettings defaults;
    ApplyOutputSettings(defaults, error, failedKey);
    InstallConfig(nullptr);
    std::filesystem::remove_all(pattern);
}

// The way the links a test makes go, for as long as this lives: asio's
// reactor, or the loop's ring, as a worker's with PLVK_HOST_IO=io_uring.
class LinkPath {
public:
    // Has to be made before the links it is meant for. The old value is copied because setenv may
    // overwrite what getenv points to.
    explicit LinkPath(bool ring) {
        // NOLINTNEXTLINE(concurrency-mt-unsafe): the tests run one at a time
        if (const char* was = std::getenv("PLVK_HOST_IO")) before_ = was;
        setenv("PLVK_HOST_IO", ring ? "io_uring" : "epoll", 1);  // NOLINT(concurrency-mt-unsafe)
#ifdef PLVK_HAS_URING
        SetBackendRing(ring ? &UringTransportOver : nullptr);
#endif
    }
    LinkPath(const LinkPath&) = delete;
    LinkPath& operator=(const LinkPath&) = delete;
    ~LinkPath() {
        SetBackendRing(nullptr);
        // A variable that was not set before is removed again, not left behind as an empty one.
        if (before_) {
            setenv("PLVK_HOST_IO", before_->c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
        } else {
            unsetenv("PLVK_HOST_IO");  // NOLINT(concurrency-mt-unsafe)
        }
    }

private:
    std::optional<std::string> before_;
};

// An empty text means the ring can be used; SetUp skips a ring case on anything else and shows the
// text as the reason.
std::string NoRingWhy() {
#ifdef PLVK_HAS_URING
    return UringUnavailableWhy();
#else
    return "built without liburing";
#endif
}

// Each case on asio's reactor and on the loop's ring.
class BackendPathTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        // A skipped case leaves path_ empty, so the environment is untouched and TearDown has
        // nothing to restore.
        if (GetParam() && !NoRingWhy().empty()) GTEST_SKIP() << "no io_uring: " << NoRingWhy();
        path_.emplace(GetParam());
    }
    void TearDown() override {
        path_.reset();
    }

private:
    std::optional<LinkPath> path_;
};

INSTANTIATE_TEST_SUITE_P(Io, BackendPathTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return param.param ? "IoUring" : "Epoll";
                         });

// The same 39 bytes as the request in ExchangeAgainst; a test compares what the region saw there
// with this, so the two must change together.
const std::string Request = "GET /x WPX/1.0\r\nContent-Length: 2\r\n\r\nhi";

// The header takes 36 bytes plus the digits of the length, so ReplyOf(5) has 37 + 5 = 42 bytes.
std::string ReplyOf(size_t contentLength) {
    return "WPX/1.0 200 OK\r\nContent-Length: " + std::to_string(contentLength) + "\r\n\r\n" +
           std::string(contentLength, 'r');
}

// The region's side of a connection: reads one request, then sends reply.
std::thread Answer(int region, std::string reply) {
    // The thread owns its copy of the reply, but region is only a number: the caller has to join
    // before closing it.
    return std::thread([region, reply = std::move(reply)] {
        std::string seen;
        char buffer[256];
        while (seen.size() < Request.size()) {
            ssize_t got = read(region, buffer, sizeof buffer);
            if (got <= 0) return;
            seen.append(buffer, static_cast<size_t>(got));
        }
        EXPECT_EQ(seen, Request);
        // MSG_NOSIGNAL turns a link that is already gone into a failed expectation instead of a
        // SIGPIPE that ends the test program.
        EXPECT_EQ(send(region, reply.data(), reply.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(reply.size()));
    });
}

// A link over a socket pair whose other end, region, the test speaks for,
// and a conversation whose send buffer its exchanges fill.
struct LinkRig {
    // Declared before link and so destroyed after it, as the link works on this loop.
    asio::io_context loop;
    int region = -1;
    int linkFd = -1;
    std::shared_ptr<BackendLink> link;
    HostConversation* conversation = NewHostConversation(nullptr);

    LinkRig() {
        int pair[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        link = std::make_shared<BackendLink>(loop, AF_UNIX, pair[0]);
        linkFd = pair[0];
        region = pair[1];
    }
    LinkRig(const LinkRig&) = delete;
    LinkRig& operator=(const LinkRig&) = delete;
    // The link goes first, while the loop, the conversation it fills and the region's end are
    // still there.
    ~LinkRig() {
        Drop();
        FreeConversationRecords(conversation);
        close(region);
    }

    // May be called repeatedly on one link, which is how the tests see it kept from request to
    // request. RunOnFiber leaves the loop ready for the next call.
    RegionOutcome Run(const RegionBackend& backend = {}) {
        RegionOutcome outcome;
        RunOnFiber(loop, [&] {
            outcome = ExchangeWithRegion(*link, backend, &conversation->context, Request.data(),
                                         Request.size());
        });
        return outcome;
    }
    RegionOutcome RunAnswered(const std::string& reply) {
        std::thread answer = Answer(region, reply);
        RegionOutcome outcome = Run();
        answer.join();
        return outcome;
    }
    std::string Sent() const {
        const ConversationContext& ctx = conversation->context;
        return {ctx.sendBuffer == nullptr ? "" : ctx.sendBuffer, ctx.sendLength};
    }
    // DropOnLoop leaves link null, so a test may drop early and the destructor's second call does
    // nothing.
    void Drop() {
        if (link) DropOnLoop(loop, link);
    }
    // The loop runs until done, for at most limit.
    bool RunUntil(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < end) {
            // The loop runs in slices of 5 ms, so done is asked again even when no handler has
            // run.
            loop.run_for(std::chrono::milliseconds(5));
            loop.restart();
        }
        return done();
    }
    // What reached the region and is still unread, without waiting.
    std::string Unread() const {
        std::string unread;
        char buffer[256];
        ssize_t got = 0;
        while ((got = recv(region, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
            unread.append(buffer, static_cast<size_t>(got));
        return unread;
    }
    // Whether the region's end sees the link's end closed within a while:
    // a reset when the link left bytes unread in the socket.
    bool RegionSeesClose() const {
        // A closed end makes the socket readable too, so poll wakes for it. A byte of data still
        // waiting gives false: what was sent has to be read before asking.
        pollfd wait{region, POLLIN, 0};
        if (poll(&wait, 1, 10000) != 1) return false;
        char byte = 0;
        ssize_t got = recv(region, &byte, 1, MSG_DONTWAIT);
        return got == 0 || (got < 0 && errno == ECONNRESET);
    }
};

// A reply of a mebibyte spans hundreds of the ring's receive buffers, more
// than it has (and, at 2 buffers, runs them out at every pass).
TEST_P(BackendPathTest, AReplyOfManyReceiveBuffersArrivesWhole) {
    const std::string reply = ReplyOf(1 << 20);
    for (int family : {AF_UNIX, AF_INET})
        for (const char* buffers : {"", "2"}) {
            SCOPED_TRACE(std::string(family == AF_UNIX ? "unix " : "tcp ") + buffers);
            // Set before ExchangeAgainst makes its loop and removed after it. The empty entry
            // leaves the variable unset.
            if (*buffers != '\0') setenv("PLVK_HOST_URING_BUFFERS", buffers, 1);  // NOLINT
            Exchange exchange = ExchangeAgainst(reply, false, {}, 0, family);
            unsetenv("PLVK_HOST_URING_BUFFERS");  // NOLINT(concurrency-mt-unsafe)
            EXPECT_EQ(exchange.outcome.code, ZqOk) << exchange.outcome.detail;
            // Compared as a truth value, so that a failure prints the size and not a mebibyte of
            // text.
            EXPECT_TRUE(exchange.sent == reply) << exchange.sent.size() << " bytes";
            EXPECT_EQ(exchange.requestSeen, Request);
            // Shows that the path asked for was the one taken; without it a fall back to the
            // reactor would pass unseen.
            EXPECT_EQ(exchange.onRing, GetParam());
        }
}

TEST_P(BackendPathTest, ARegionClosingMidReplyFailsTheExchangeWithNothingToSend) {
    // Half of its 600042 bytes is 300021: the whole header and 299979 bytes of content, so the
    // close comes while content is being gathered.
    const std::string large = ReplyOf(600000);
    const struct {
        const char* name;
        std::string reply;
        std::string detail;
    } rows[] = {
        {"before a byte", "", "closed the connection before replying"},
        {"in the header", "WPX/1.0 200 OK\r\nContent-Len", "closed the connection mid-reply"},
        {"in a large content", large.substr(0, large.size() / 2),
         "closed the connection mid-reply"},
    };
    for (int family : {AF_UNIX, AF_INET})
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(family == AF_UNIX ? "unix, " : "tcp, ") + row.name);
            // A close missed would show as the timeout.
            RegionBackend quick;
            quick.replyTimeout = std::chrono::seconds(5);
            Exchange exchange = ExchangeAgainst(row.reply, true, quick, 0, family);
            EXPECT_EQ(exchange.outcome.code, ZqRegionClosed);
            EXPECT_EQ(exchange.outcome.detail, row.detail);
            EXPECT_EQ(exchange.sent, "");
            EXPECT_EQ(exchange.onRing, GetParam());
        }
}

// A kept link the region closes, or writes to, between two requests is seen
// to be spoiled while idle: the next request fails without being sent.
TEST_P(BackendPathTest, AnIdleLinkTheRegionSpoiledFailsTheNextRequestUnsent) {
    // Both ways leave the region's end open for reading, since shutdown ends only its writing.
    // That is what lets Unread show that no byte of the next request was sent.
    const struct {
        const char* name;
        std::function<void(int)> spoil;
        int32_t code;
        std::string detail;
    } rows[] = {
        {"closed", [](int region) { shutdown(region, SHUT_WR); }, ZqRegionClosed,
         "closed the connection before replying"},
        {"wrote unasked", [](int region) { EXPECT_EQ(write(region, "WPX/1.0 200", 11), 11); },
         ZqBadRegionReply, "bad reply: bytes before the request"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LinkRig rig;
        const std::string reply = ReplyOf(5);
        for (int round = 0; round < 2; ++round) {
            ASSERT_EQ(rig.RunAnswered(reply).code, ZqOk);
            EXPECT_EQ(rig.Sent(), reply);
        }
        EXPECT_EQ(OnRing(rig.linkFd), GetParam());
        row.spoil(rig.region);
        // No exchange is under way here, so the loop has to be run for the link to notice.
        ASSERT_TRUE(rig.RunUntil([&] { return rig.link->SpoiledWhileIdle(); }));
        RegionOutcome outcome = rig.Run();
        EXPECT_EQ(outcome.code, row.code);
        EXPECT_EQ(outcome.detail, row.detail);
        // The last good round left a reply in the send buffer, and the failed request must not
        // offer it again.
        EXPECT_EQ(rig.Sent(), "");
        EXPECT_EQ(rig.Unread(), "");
        rig.Drop();
        EXPECT_TRUE(rig.RegionSeesClose());
    }
}

// Between requests the loop sleeps: the ring's eventfd, which has fired
// for the reply, wakes it no more until something completes.
TEST_P(BackendPathTest, AnIdleLinkLeavesItsLoopAsleep) {
    LinkRig rig;
    ASSERT_EQ(rig.RunAnswered(ReplyOf(5)).code, ZqOk);
    // run_for returns how many handlers ran. A wakeup that kept firing would run far more than 20
    // in 200 ms, while the bound leaves room for a few stray ones.
    size_t handlers = rig.loop.run_for(std::chrono::milliseconds(200));
    rig.loop.restart();
    EXPECT_LT(handlers, 20u);
}

// The region timeout, or the conversation's end, cuts an exchange whose
// reply is half in: the link is dropped with its receive still in flight,
// and what the region sends behind completes on nothing freed (the asan
// build checks that).
TEST_P(BackendPathTest, AnExchangeCutWithAReceiveInFlightDropsTheLinkCleanly) {
    // The header of ReplyOf(10) has 38 bytes, so 40 hold all of it and 2 of the 10 content bytes:
    // the exchange is left waiting for the other 8.
    const std::string half = ReplyOf(10).substr(0, 40);
    for (bool timeout : {true, false}) {
        SCOPED_TRACE(timeout ? "timeout" : "abandoned");
        LinkRig rig;
        RegionBackend backend;
        backend.replyTimeout = std::chrono::seconds(1);
        std::thread region([&] {
            char buffer[256];
            size_t seen = 0;
            while (seen < Request.size()) {
                ssize_t got = read(rig.region, buffer, sizeof buffer);
                if (got <= 0) return;
                seen += static_cast<size_t>(got);
            }
            EXPECT_EQ(write(rig.region, half.data(), half.size()),
                      static_cast<ssize_t>(half.size()));
            // Posted and not called, since the link is worked on by the loop's thread and this is
            // the region's. In the timeout case nothing is posted and the timer ends the exchange.
            if (!timeout) asio::post(rig.loop, [&rig] { rig.link->Abandon(); });
        });
        RegionOutcome outcome = rig.Run(backend);
        region.join();
        EXPECT_EQ(outcome.code, timeout ? ZqRegionTimedOut : ZqClosing) << outcome.detail;
        EXPECT_EQ(rig.Sent(), "");
        EXPECT_EQ(OnRing(rig.linkFd), GetParam());
        // Bytes the link's receive takes after the exchange has given up.
        const std::string late(65536, 'z');
        EXPECT_EQ(send(rig.region, late.data(), late.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(late.size()));
        rig.Drop();
        EXPECT_TRUE(rig.RegionSeesClose());
    }
}

// The socket's own descriptor, found by its local port.
int DescriptorBoundTo(uint16_t port) {
    // Starts behind the three standard streams. Numbers that are not open or not sockets fail in
    // getsockname and are passed over; -1 means no match, which OnRing then reads as not on the
    // ring.
    for (int fd = 3; fd < 4096; ++fd) {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
            address.sin_family == AF_INET && ntohs(address.sin_port) == port)
            return fd;
    }
    return -1;
}

// A TCP backend: connected on asio, then its exchanges on the path under
// test, the link kept from one to the next.
TEST_P(BackendPathTest, ATcpBackendConnectsAndServesOneLinkForEveryRequest) {
    ListeningBackend listening;
    std::string why;
    std::optional<RegionBackend> backend = RegionBackendOf(listening.Text(), why);
    ASSERT_TRUE(backend) << why;
    asio::io_context loop;
    auto link = std::make_shared<BackendLink>(loop);
    RegionOutcome connected;
    RunOnFiber(loop, [&] { connected = ConnectToRegion(*backend, *link); });
    ASSERT_EQ(connected.code, ZqOk) << connected.detail;
    // The connect was completed from the backlog, so a connection is already waiting here.
    int region = accept4(listening.fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(region, 0);
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    // The port the region sees as its peer is the link's local port, by which the test later finds
    // the link's descriptor.
    ASSERT_EQ(getpeername(region, reinterpret_cast<sockaddr*>(&peer), &length), 0);
    HostConversation* conversation = NewHostConversation(nullptr);
    const ConversationContext& ctx = conversation->context;
    // An empty content, a large one and a short one behind it: the last shows that the send
    // buffer's length comes down again on a reused conversation.
    for (size_t size : {size_t{0}, size_t{100000}, size_t{7}}) {
        SCOPED_TRACE(size);
        const std::string reply = ReplyOf(size);
        std::thread answer = Answer(region, reply);
        RegionOutcome outcome;
        RunOnFiber(loop, [&] {
            outcome = ExchangeWithRegion(*link, *backend, &conversation->context, Request.data(),
                                         Request.size());
        });
        answer.join();
        EXPECT_EQ(outcome.code, ZqOk) << outcome.detail;
        EXPECT_TRUE(std::string(ctx.sendBuffer, ctx.sendLength) == reply);
    }
    EXPECT_EQ(OnRing(DescriptorBoundTo(ntohs(peer.sin_port))), GetParam());
    DropOnLoop(loop, link);
    char byte = 0;
    // Waits for the link's end to close. A result of 0 also shows that the link sent nothing
    // beyond the three requests.
    EXPECT_EQ(read(region, &byte, 1), 0);
    close(region);
    FreeConversationRecords(conversation);
}

}  // namespace
