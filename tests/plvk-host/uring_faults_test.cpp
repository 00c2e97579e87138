// The io_uring transport on a real ring and loopback connections, a loop of
// the test's: what the kernel completes after the conversation has gone,
// replies still going at the close, reads straight from the ring's buffers,
// and a ring with few receive buffers.
#ifdef PLVK_HAS_URING
#include <dirent.h>
#include <gtest/gtest.h>
#include <liburing.h>
#include <sys/socket.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "plvk-host/net/uring_loop.h"
#include "plvk-host/net/uring_transport.h"
#include "recorded_events.h"

using namespace plvk;

namespace {

using asio::ip::tcp;

using Recorded = RecordedEvents;

size_t OpenDescriptors() {
    size_t count = 0;
    DIR* fds = ::opendir("/proc/self/fd");
    while (fds != nullptr && ::readdir(fds) != nullptr) ++count;
    if (fds != nullptr) ::closedir(fds);
    return count;
}

class UringFaultsTest : public ::testing::Test {
protected:
    // Two receive buffers, so that a buffer not given back is missed at once.
    void SetUp() override {
        ::setenv("PLVK_HOST_URING_BUFFERS", "2", 1);  // NOLINT(concurrency-mt-unsafe)
        OnLoop([this] { ring_ = UringLoop::Of(loop_); });
        ::unsetenv("PLVK_HOST_URING_BUFFERS");  // NOLINT(concurrency-mt-unsafe)
        if (ring_ == nullptr) GTEST_SKIP() << "no io_uring here: " << UringUnavailableWhy();
    }

    void RunUntil(const std::function<bool()>& done, int rounds = 300) {
        for (int i = 0; i < rounds && !done(); ++i) {
            loop_.run_for(std::chrono::milliseconds(10));
            loop_.restart();
        }
    }
    void OnLoop(const std::function<void()>& call) {
        bool done = false;
        asio::post(loop_, [&] {
            call();
            done = true;
        });
        RunUntil([&] { return done; });
    }
    // A connection whose host side is a ring transport; the client's
    // receive buffer small, so that a reply of any size waits for it.
    std::unique_ptr<Transport> Connected(tcp::socket& client) {
        tcp::acceptor acceptor(loop_, {asio::ip::make_address("127.0.0.1"), 0});
        client.open(tcp::v4());
        client.set_option(asio::socket_base::receive_buffer_size(4096));
        client.connect(acceptor.local_endpoint());
        tcp::socket accepted(loop_);
        acceptor.accept(accepted);
        accepted.set_option(asio::socket_base::send_buffer_size(4096));
        auto transport = std::make_unique<UringTransport>(*ring_, std::move(accepted));
        std::string local;
        transport->SetUp(local, "-");
        return transport;
    }
    // What the client reads, the loop running, until the host closes.
    std::string ReadUntilClosed(tcp::socket& client, bool& closed) {
        client.non_blocking(true);
        std::string got;
        closed = false;
        RunUntil(
            [&] {
                char buffer[65536];
                asio::error_code error;
                for (;;) {
                    size_t count = client.read_some(asio::buffer(buffer), error);
                    if (error) break;
                    got.append(buffer, count);
                }
                closed = error && error != asio::error::would_block;
                return closed;
            },
            1000);
        return got;
    }

    asio::io_context loop_{1};
    UringLoop* ring_ = nullptr;
    std::shared_ptr<Recorded> events_ = std::make_shared<Recorded>();
};

// Receives the kernel completes after the conversation has gone still give
// their buffers back: with two buffers in all, a lost one would leave the
// next conversation nothing to receive into.
TEST_F(UringFaultsTest, CompletionsForAConnectionAlreadyClosedGiveTheirBuffersBack) {
    const size_t before = OpenDescriptors();
    for (int i = 0; i < 16; ++i) {
        SCOPED_TRACE(i);
        tcp::socket client(loop_);
        std::unique_ptr<Transport> transport = Connected(client);
        OnLoop([&] { transport->WaitReadable(events_); });
        asio::write(client, asio::buffer(std::string(3 * 4096, 'x')));
        // Gone before the loop has reaped what the bytes completed.
        OnLoop([&] {
            transport->Close();
            transport.reset();
        });
        OnLoop([] {});
    }
    // The close ended each wait at once; nothing came after.
    EXPECT_EQ(events_->readable, std::vector<asio::error_code>(16, asio::error::operation_aborted));
    OnLoop([] {});
    EXPECT_EQ(OpenDescriptors(), before);

    tcp::socket client(loop_);
    std::unique_ptr<Transport> transport = Connected(client);
    char data[64];
    OnLoop([&] { transport->ReadSome(data, sizeof data, events_); });
    asio::write(client, asio::buffer(std::string("after them")));
    RunUntil([this] { return !events_->reads.empty(); });
    ASSERT_EQ(events_->reads.size(), 1u);
    EXPECT_EQ(std::string(data, events_->reads[0].second), "after them");
    OnLoop([&] { transport.reset(); });
}

// A waiting read takes what fits of a completion straight from its buffer;
// the rest is kept for the reads after it, in order, across buffers.
TEST_F(UringFaultsTest, AWaitingReadTakesWhatFitsAndTheRestComesInOrder) {
    tcp::socket client(loop_);
    std::unique_ptr<Transport> transport = Connected(client);
    std::string sent(3 * 4096 + 100, '\0');
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i % 251);
    std::string got;
    char data[1000];
    OnLoop([&] { transport->ReadSome(data, sizeof data, events_); });
    asio::write(client, asio::buffer(sent));
    for (size_t reads = 1; got.size() < sent.size(); ++reads) {
        RunUntil([&] { return events_->reads.size() >= reads; });
        ASSERT_EQ(events_->reads.size(), reads) << got.size() << " bytes so far";
        ASSERT_FALSE(events_->reads.back().first);
        got.append(data, events_->reads.back().second);
        if (got.size() < sent.size())
            OnLoop([&] { transport->ReadSome(data, sizeof data, events_); });
    }
    EXPECT_TRUE(got == sent);
    OnLoop([&] { transport.reset(); });
}

// Once what came is read, the loop sleeps: its ring wakes it no more.
TEST_F(UringFaultsTest, AnIdleRingLeavesItsLoopAsleep) {
    tcp::socket client(loop_);
    std::unique_ptr<Transport> transport = Connected(client);
    char data[64];
    for (int i = 0; i < 20; ++i) {
        events_->reads.clear();
        OnLoop([&] { transport->ReadSome(data, sizeof data, events_); });
        asio::write(client, asio::buffer(std::string("ping")));
        RunUntil([this] { return !events_->reads.empty(); });
        ASSERT_EQ(events_->reads.size(), 1u);
    }
    OnLoop([&] { transport->ReadSome(data, sizeof data, events_); });
    std::clock_t before = std::clock();
    RunUntil([] { return false; }, 30);
    double seconds = static_cast<double>(std::clock() - before) / CLOCKS_PER_SEC;
    EXPECT_LT(seconds, 0.1) << "the loop woke on and on over 0.3 s";
    OnLoop([&] { transport.reset(); });
}

// Replies taken before the close go out whole, then the host's side
// closes, though the conversation has gone meanwhile; a client that takes
// nothing is closed on once it goes, not at the send timeout.
TEST_F(UringFaultsTest, AConversationClosedWithSendsInFlightSendsThemThenCloses) {
    struct Row {
        const char* name;
        bool clientReads;
    };
    for (const Row row : {Row{"the client reads", true}, Row{"the client goes", false}}) {
        SCOPED_TRACE(row.name);
        const size_t before = OpenDescriptors();
        tcp::socket client(loop_);
        std::unique_ptr<Transport> transport = Connected(client);
        std::string reply(200000, '\0');
        for (size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<char>('a' + i % 23);
        OnLoop([&] {
            asio::error_code error;
            EXPECT_EQ(transport->WriteNow(reply.data(), reply.size(), error), reply.size());
            transport->Close();
            transport.reset();
        });
        if (row.clientReads) {
            bool closed = false;
            std::string got = ReadUntilClosed(client, closed);
            EXPECT_TRUE(closed);
            EXPECT_TRUE(got == reply) << got.size() << " of " << reply.size() << " bytes";
        }
        client.close();
        RunUntil([&] { return OpenDescriptors() == before; });
        EXPECT_EQ(OpenDescriptors(), before) << "the host's socket still open";
    }
}

}  // namespace
#endif
