// Conversations, the region server's asynchronous requests and the host's
// settings events, all at once on several threads. Run under AddressSanitizer
// and ThreadSanitizer this shows what a single thread cannot: no released
// trace file name or record is used, and the shared words do not race.
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connector/connector.h"
#include "fake_host/fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int ConversationThreads = 4;
constexpr int AsyncThreads = 2;
constexpr int LifetimesPerThread = 300;
constexpr int RequestsPerLifetime = 16;
constexpr long AsyncCallsPerThread = 400000;
constexpr long SettingsChanges = 20000;
constexpr auto RunTime = std::chrono::seconds(2);

const std::string Request = "POST /echo WPX/1.0\r\nContent-Length: 5\r\n\r\nhello";
constexpr uint32_t RequestHeaderLength = 40;
const std::string Reply = "WPX/1.0 200 OK\r\nContent-Length: 2\r\n\r\nhi";

// A live conversation that the region server's threads may name. The owner
// unpublishes it and waits for inUse to drop before the host discards it.
struct Slot {
    std::atomic<ConversationContext*> ctx{nullptr};
    std::atomic<int> inUse{0};
};

struct StressRun {
    Clock::time_point deadline;
    std::array<Slot, ConversationThreads> slots;
    std::atomic<int> conversationsRunning{ConversationThreads};
    std::atomic<long> wrongResults{0};
    std::atomic<long> lifetimes{0};
    std::atomic<long> asyncOnLiveConversations{0};

    bool TimeLeft() const {
        return Clock::now() < deadline;
    }
    void Expect(bool good) {
        if (!good) wrongResults.fetch_add(1);
    }
};

// The host's side of one conversation, lifetime after lifetime, on one thread.
void RunConversations(StressRun& run, int index) {
    Slot& slot = run.slots[index];
    for (int n = 0; n < LifetimesPerThread && (n == 0 || run.TimeLeft()); ++n) {
        auto conversation = std::make_unique<TestConversation>(index * 1000 + n);
        ConversationContext* ctx = conversation->Ctx();
        SharedStore(ctx->state, int32_t{ZqStateNewConversation});
        run.Expect(ConnectorMain(0, ctx) == 0);
        slot.ctx.store(ctx);
        for (int r = 0; r < RequestsPerLifetime; ++r) {
            conversation->Receive(Request, 5);
            SharedStore(ctx->state, int32_t{ZqStateRequestReady});
            run.Expect(ConnectorMain(0, ctx) == 0);
        }
        run.Expect(ConnectorMain(n % 2 == 0 ? 4 : 6, nullptr) == 0);
        run.Expect(ConnectorMain(5, ctx) == 0);
        slot.ctx.store(nullptr);
        while (slot.inUse.load() != 0) std::this_thread::yield();
        conversation->Discard();
        run.lifetimes.fetch_add(1);
    }
    run.conversationsRunning.fetch_sub(1);
}

// The region server: shutdown, close, send and an unknown code, round the
// live conversations.
void RunAsyncRequests(StressRun& run, AsyncActionCallback callback, int index) {
    constexpr std::array<int32_t, 4> actions = {ZqAsyncShutdown, ZqAsyncClose, ZqAsyncSend, 7};
    for (long k = 0; k < AsyncCallsPerThread && run.conversationsRunning.load() > 0; ++k) {
        Slot& slot = run.slots[(k + index) % ConversationThreads];
        slot.inUse.fetch_add(1);
        ConversationContext* ctx = slot.ctx.load();
        if (ctx != nullptr) {
            AsyncRequest request{};
            request.conversation = ctx;
            request.action = actions[(k / ConversationThreads) % actions.size()];
            request.mode = static_cast<int32_t>(k % 3);
            request.dataLength = static_cast<uint32_t>(k);
            const int32_t expected =
                request.action == ZqAsyncShutdown || request.action == ZqAsyncClose ? 0 : -1;
            run.Expect(callback(&request) == expected);
            run.asyncOnLiveConversations.fetch_add(1);
        }
        slot.inUse.fetch_sub(1);
        if (k % 256 == 0) run.Expect(ConnectorMain(6, nullptr) == 0);
    }
}

// The operator keeps renaming the trace file and the host keeps sending
// settings events, so every conversation keeps replacing its name.
void RunSettingsChanges(StressRun& run) {
    for (long k = 0; k < SettingsChanges && run.conversationsRunning.load() > 0; ++k) {
        if (k % 7 == 0) {
            SetConfigItem("Trace", "file", std::nullopt);
        } else {
            SetConfigItem("Trace", "file", "stress-" + std::to_string(k % 5) + ".trc");
        }
        // An event 4 a second later than the last one.
        SharedStore(SettingsStamp, SharedLoad(SettingsStamp) + 1);
        run.Expect(ConnectorMain(k % 2 == 0 ? 4 : 6, nullptr) == 0);
        // The record of calls would otherwise grow without bound.
        ClearCalls();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

class StressTest : public FakeHostTest {};

TEST_F(StressTest, ConversationsAsyncRequestsAndSettingsAtOnce) {
    ASSERT_EQ(ConnectorMain(1, nullptr), 0);
    AsyncActionCallback callback = RegisteredCallback();
    ASSERT_NE(callback, nullptr);
    SetConfigItem("Trace", "trace", "yes");
    SetConfigItem("Trace", "data-trace", "headers");
    SetConfigItem("Trace", "file", "stress.trc");
    SetContentOffset(RequestHeaderLength);
    SetRegionReply({.result = 0, .reply = Reply, .tca = 9});

    StressRun run;
    run.deadline = Clock::now() + RunTime;
    std::vector<std::thread> threads;
    for (int i = 0; i < ConversationThreads; ++i) {
        threads.emplace_back(RunConversations, std::ref(run), i);
    }
    for (int i = 0; i < AsyncThreads; ++i) {
        threads.emplace_back(RunAsyncRequests, std::ref(run), callback, i);
    }
    threads.emplace_back(RunSettingsChanges, std::ref(run));
    for (std::thread& thread : threads) thread.join();

    EXPECT_EQ(run.wrongResults.load(), 0);
    EXPECT_GE(run.lifetimes.load(), ConversationThreads);
    RecordProperty("lifetimes", std::to_string(run.lifetimes.load()));
    RecordProperty("async_requests", std::to_string(run.asyncOnLiveConversations.load()));
    for (const Slot& slot : run.slots) EXPECT_EQ(slot.ctx.load(), nullptr);
}

}  // namespace
