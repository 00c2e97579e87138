// Fibers on a real asio loop: waits that interleave, a pool that keeps its
// fibers, a guard page that reports an overflow, and the stack the deepest
// relay path takes with the real module.
#include "plvk-host/fiber/fiber.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "plvk-host/config/config.h"
#include "plvk-host/fiber/fiber_wait.h"
#include "plvk-host/hostops/host_conversation.h"
#include "plvk-host/output/output.h"
#include "plvk-host/regions/region_server.h"
#include "plvk-host/wire/framing.h"
#include "zq_host.h"

using namespace plvk;

namespace {

using namespace std::chrono_literals;

struct Work final : FiberWork {
    std::function<void()> run;
    std::function<void()> done;
    void Run() override {
        run();
    }
    void Done() override {
        if (done) done();
    }
};

void Sleep(std::chrono::milliseconds duration) {
    Fiber& fiber = *Fiber::Current();
    asio::steady_timer timer(fiber.Loop(), duration);
    AwaitIo(fiber, [&](FiberResumer resume) { timer.async_wait(resume); });
}

// Each fiber sleeps its own time; they end in the order of their times, not
// of their starts, and the loop never waits on one of them.
TEST(FiberTest, WaitsOnOneLoopInterleave) {
    asio::io_context loop;
    std::vector<int> ended;
    const int sleeps[] = {30, 10, 20};
    std::vector<Work> works(3);
    for (int i = 0; i < 3; ++i) {
        works[i].run = [&, i] {
            EXPECT_NE(Fiber::Current(), nullptr);
            Sleep(std::chrono::milliseconds(sleeps[i]));
            Sleep(std::chrono::milliseconds(sleeps[i]));
        };
        works[i].done = [&, i] {
            EXPECT_EQ(Fiber::Current(), nullptr);
            ended.push_back(i);
        };
        ASSERT_TRUE(FibersOf(loop).Start(works[i]));
    }
    EXPECT_EQ(FibersOf(loop).Busy(), 3u);
    loop.run();
    EXPECT_EQ(ended, (std::vector<int>{1, 2, 0}));
    // Idle again, and kept for the next work.
    EXPECT_EQ(FibersOf(loop).Busy(), 0u);
    EXPECT_EQ(FibersOf(loop).Idle(), 3u);
    Work again;
    again.run = [] {};
    ASSERT_TRUE(FibersOf(loop).Start(again));
    EXPECT_EQ(FibersOf(loop).Idle(), 3u);
}

// Work that ends without suspending has its Done run before Start returns,
// on the loop's stack, from where it may start the next work at once.
TEST(FiberTest, DoneMayStartTheNextWork) {
    asio::io_context loop;
    int runs = 0;
    Work second;
    second.run = [&] { ++runs; };
    Work first;
    first.run = [&] { ++runs; };
    first.done = [&] { ASSERT_TRUE(FibersOf(loop).Start(second)); };
    ASSERT_TRUE(FibersOf(loop).Start(first));
    EXPECT_EQ(runs, 2);
}

#if !defined(__SANITIZE_THREAD__)
// Deeper each call until the stack runs out; limit only keeps the compiler
// from calling it endless.
[[gnu::noinline]] int Deeper(volatile char* previous, int depth, int limit) {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    if (previous != nullptr) frame[1] = previous[0];
    if (depth == limit) return frame[1];
    return Deeper(frame, depth + 1, limit) + frame[1];
}

// Running past the stack's end reaches the guard page, and the process dies
// saying so, rather than writing over whatever lies below.
TEST(FiberDeathTest, AStackOverflowHitsTheGuardPageAndIsReported) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto overflow = [] {
        rlimit none{0, 0};
        setrlimit(RLIMIT_CORE, &none);
        ReportFiberStackOverflows();
        asio::io_context loop;
        FibersOf(loop).SetStack({64 * 1024});
        Work work;
        work.run = [] { Deeper(nullptr, 0, 1 << 30); };
        static_cast<void>(FibersOf(loop).Start(work));
    };
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_DEATH(overflow(), "stack-overflow");
#else
    EXPECT_DEATH(overflow(), "plvk-host: fiber stack overflow");
#endif
}
#endif

class OwnerOfNothing final : public ConversationOwner {
public:
    void SetReceiveTimeout(int32_t) override {}
    void RequestClose() override {}
};

// The deepest path a relayed request takes on its fiber: the module's event
// with trace lines and a dump of a large message, a region that cannot be
// reached, and the failure logged by host and module. It must leave most of
// the default stack spare; the figure is printed for the record.
TEST(FiberTest, TheDeepestRelayPathLeavesMostOfTheStackSpare) {
    void* module = dlopen(PLVK_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    auto connectorMain = reinterpret_cast<ConnectorMainFunction>(dlsym(module, "ConnectorMain"));
    ASSERT_NE(connectorMain, nullptr);
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("plvk-fiber-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ConfigLoad load =
        ConfigFromText("t.ini", "[Host]\nlog = " + (dir / "host.log").string() +
                                    "\ntrace-output = " + (dir / "trace.log").string() +
                                    "\n[Trace]\ntrace = yes\ndata-trace = dump\n[Region]\n"
                                    "backend = unix:" +
                                    (dir / "nobody.sock").string() + "\n");
    ASSERT_TRUE(load.config) << load.error;
    std::string error;
    const char* failedKey = nullptr;
    ASSERT_TRUE(ApplyOutputSettings(load.config->settings, error, failedKey)) << error;
    InstallConfig(load.config);
    ASSERT_EQ(connectorMain(1, nullptr), 0);
    connectorMain(4, nullptr);

    OwnerOfNothing owner;
    HostConversation* conversation = NewHostConversation(&owner);
    ASSERT_NE(conversation, nullptr);
    ConversationContext& ctx = conversation->context;
    ctx.conversationId = 7;
    ctx.state = ZqStateNewConversation;
    ASSERT_EQ(connectorMain(0, &ctx), 0);

    std::string message =
        "PUT /kv/a WPX/1.0\r\nContent-Length: 65536\r\n\r\n" + std::string(65536, 'x');
    size_t scanned = 0;
    FrameResult frame = FrameMessage(message.data(), message.size(), {65536, 1 << 20}, scanned);
    ASSERT_EQ(frame.status, FrameStatus::Complete);
    ctx.receiveBuffer = message.data();
    ctx.receivedLength = static_cast<uint32_t>(message.size());
    ctx.contentLength = static_cast<uint32_t>(frame.contentLength);
    ASSERT_EQ(NoteReceivedMessage(&ctx, frame.fields, frame.headerLength), ZqOk);
    ctx.state = ZqStateRequestReady;
    RelayToBackends(conversation->side, true);

    asio::io_context loop;
    FiberStackOptions stack = DefaultFiberStack();
    stack.measure = true;
    FibersOf(loop).SetStack(stack);
    Work work;
    int32_t result = -1;
    work.run = [&] { result = connectorMain(0, &ctx); };
    ASSERT_TRUE(FibersOf(loop).Start(work));
    loop.run();
    EXPECT_EQ(result, ZqRegionUnavailable);
    size_t used = FibersOf(loop).LastUsed()->StackUsed();
    std::printf("deepest relay path: %zu of %zu stack bytes\n", used, stack.bytes);
    EXPECT_GT(used, 0u);
    EXPECT_LT(used, stack.bytes / 4);

    ctx.receiveBuffer = nullptr;
    connectorMain(5, &ctx);
    EndRegionExchanges(conversation->side);
    FreeConversationRecords(conversation);
    std::filesystem::remove_all(dir);
}

}  // namespace
