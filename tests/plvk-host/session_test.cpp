// A session on a real loopback connection and a loop of its own, against a
// connector that records its events and a host that records releases.
#include "plvk-host/conversation/session.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

#include "plvk-host/config/config.h"
#include "plvk-host/hostops/host_state.h"
#include "plvk-host/net/plain_transport.h"

using namespace plvk;

namespace {

using namespace std::chrono_literals;

// What the connector saw and what it is to do; guarded, since the events
// run on the session's loop and the test reads them from its own thread.
struct Recorded {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<uint32_t> events;
    std::vector<int32_t> released;
    int32_t receiveTimeout = 0;
    int32_t admitResult = 0;

    template <class Done>
    bool WaitFor(Done done) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return done(); });
    }
};

Recorded* recorded = nullptr;

int32_t RecordingConnector(uint32_t event, ConversationContext* ctx) {
    std::lock_guard lock(recorded->mutex);
    recorded->events.push_back(event);
    recorded->changed.notify_all();
    if (event == 0 && ctx->state == ZqStateNewConversation) {
        if (recorded->receiveTimeout != 0)
            HostConversationOf(ctx)->side->owner->SetReceiveTimeout(recorded->receiveTimeout);
        return recorded->admitResult;
    }
    return 0;
}

class RecordingHost final : public SessionHost {
public:
    ConnectorMainFunction Connector() const override {
        return RecordingConnector;
    }
    const std::string& ListenerText() const override {
        return listener_;
    }
    void SessionReleased(int32_t id) override {
        std::lock_guard lock(recorded->mutex);
        recorded->released.push_back(id);
        recorded->changed.notify_all();
    }

private:
    std::string listener_ = "127.0.0.1:1";
};

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        recorded = &record_;
    }
    void TearDown() override {
        client_.close();
        work_.reset();
        loop_.stop();
        if (thread_.joinable()) thread_.join();
        session_.reset();
        InstallConfig(std::make_shared<const HostConfig>());
        recorded = nullptr;
    }

    // A conversation on a new connection, begun on the session's loop.
    void Open(Session::Begins begins = Session::Begins::Serving) {
        asio::ip::tcp::acceptor acceptor(loop_, {asio::ip::make_address("127.0.0.1"), 0});
        client_.connect(acceptor.local_endpoint());
        asio::ip::tcp::socket accepted(loop_);
        acceptor.accept(accepted);
        HostConversation* conversation = NewHostConversation(nullptr);
        ASSERT_NE(conversation, nullptr);
        conversation->context.conversationId = 7;
        session_ =
            std::make_shared<Session>(host_, std::make_unique<PlainTransport>(std::move(accepted)),
                                      conversation, 7, "client");
        conversation->side->owner = session_.get();
        AddLiveConversations(1);
        session_->Start(begins);
        thread_ = std::thread([this] { loop_.run(); });
    }
    void Configure(const std::string& text) {
        ConfigLoad load = ConfigFromText("s.ini", text);
        ASSERT_TRUE(load.config) << load.error;
        InstallConfig(load.config);
    }
    // The client sees the host's end of the connection.
    bool ClientSeesClose() {
        char byte = 0;
        asio::error_code error;
        client_.read_some(asio::buffer(&byte, 1), error);
        return error == asio::error::eof || error == asio::error::connection_reset;
    }
    bool EventFiveRan() {
        return record_.WaitFor(
            [this] { return !record_.events.empty() && record_.events.back() == 5; });
    }

    Recorded record_;
    RecordingHost host_;
    asio::io_context loop_{1};
    asio::executor_work_guard<asio::io_context::executor_type> work_{loop_.get_executor()};
    asio::ip::tcp::socket client_{loop_};
    std::shared_ptr<Session> session_;
    std::thread thread_;
};

struct DeadlineRow {
    const char* name;
    std::string config;
    int32_t receiveTimeout;
    std::string sent;
};

// Found by gtest, so that the row prints as its name rather than its bytes.
void PrintTo(const DeadlineRow& row, std::ostream* out) {
    *out << row.name;
}

class SessionDeadlineTest : public SessionTest,
                            public ::testing::WithParamInterface<DeadlineRow> {};

// Each deadline ends the conversation on its own: event 5 runs, the client
// sees the close, and the host hears of the release once.
TEST_P(SessionDeadlineTest, EndsTheConversation) {
    const DeadlineRow& row = GetParam();
    Configure(row.config);
    record_.receiveTimeout = row.receiveTimeout;
    Open();
    if (!row.sent.empty()) asio::write(client_, asio::buffer(row.sent));
    EXPECT_TRUE(ClientSeesClose());
    EXPECT_TRUE(EventFiveRan());
    EXPECT_TRUE(record_.WaitFor([this] { return !record_.released.empty(); }));
    std::lock_guard lock(record_.mutex);
    EXPECT_EQ(record_.released, std::vector<int32_t>{7});
    EXPECT_EQ(record_.events, (std::vector<uint32_t>{0, 5}));
}

INSTANTIATE_TEST_SUITE_P(
    Deadlines, SessionDeadlineTest,
    ::testing::Values(DeadlineRow{"ReceiveWithNothingSent", "", 1, ""},
                      DeadlineRow{"ReceiveWithHalfARequest", "", 1, "GET / HTTP/1.1\r\n"},
                      DeadlineRow{"Header", "[Host]\nheader-timeout = 1\n", 0,
                                  "GET / HTTP/1.1\r\n"}),
    [](const ::testing::TestParamInfo<DeadlineRow>& row) { return std::string(row.param.name); });

TEST_F(SessionTest, ABracketKeepsTheRecordsUntilItEnds) {
    Open();
    std::optional<AsyncBracket> bracket = SessionHandle(session_).BeginAsync();
    ASSERT_TRUE(bracket);
    EXPECT_EQ(bracket->Context()->conversationId, 7);
    client_.close();
    ASSERT_TRUE(EventFiveRan());
    // The end has begun: no new bracket, and the records wait for this one.
    EXPECT_FALSE(SessionHandle(session_).BeginAsync());
    EXPECT_EQ(bracket->Context()->conversationId, 7);
    {
        std::lock_guard lock(record_.mutex);
        EXPECT_TRUE(record_.released.empty());
    }
    // Whichever lets go last, the bracket or the loop just after event 5,
    // releases them.
    bracket.reset();
    ASSERT_TRUE(record_.WaitFor([this] { return !record_.released.empty(); }));
    std::lock_guard lock(record_.mutex);
    EXPECT_EQ(record_.released, std::vector<int32_t>{7});
}

TEST_F(SessionTest, AConversationNotAdmittedIsReleasedOnce) {
    record_.admitResult = -1;
    Open();
    EXPECT_TRUE(ClientSeesClose());
    ASSERT_TRUE(record_.WaitFor([this] { return !record_.released.empty(); }));
    EXPECT_FALSE(SessionHandle(session_).BeginAsync());
    std::lock_guard lock(record_.mutex);
    EXPECT_EQ(record_.released, std::vector<int32_t>{7});
    EXPECT_EQ(record_.events, (std::vector<uint32_t>{0, 5}));
}

struct BeginsRow {
    const char* name;
    Session::Begins begins;
    bool awaitsRequest;
};

void PrintTo(const BeginsRow& row, std::ostream* out) {
    *out << row.name;
}

class SessionBegunInStopTest : public SessionTest,
                               public ::testing::WithParamInterface<BeginsRow> {};

// Begun once the stop has, a conversation waits for a first request only
// when its client was in its intake at the stop; else it is one of those
// open at the stop, with nothing received, and closes at once.
TEST_P(SessionBegunInStopTest, AwaitsAFirstRequestOnlyAfterAnIntake) {
    const BeginsRow& row = GetParam();
    Open(row.begins);
    if (!row.awaitsRequest) {
        EXPECT_TRUE(ClientSeesClose());
        ASSERT_TRUE(record_.WaitFor([this] { return !record_.released.empty(); }));
        std::lock_guard lock(record_.mutex);
        EXPECT_EQ(record_.events, (std::vector<uint32_t>{0, 5}));
        return;
    }
    ASSERT_TRUE(record_.WaitFor([this] { return !record_.events.empty(); }));
    // One that does not wait has closed by now.
    pollfd readable{client_.native_handle(), POLLIN, 0};
    EXPECT_EQ(::poll(&readable, 1, 200), 0);
    asio::error_code ignored;
    asio::write(client_, asio::buffer(std::string("GET / HTTP/1.1\r\n\r\n")), ignored);
    EXPECT_TRUE(ClientSeesClose());
    ASSERT_TRUE(record_.WaitFor([this] { return !record_.released.empty(); }));
    std::lock_guard lock(record_.mutex);
    EXPECT_EQ(record_.events, (std::vector<uint32_t>{0, 0, 5}));
}

INSTANTIATE_TEST_SUITE_P(
    Begins, SessionBegunInStopTest,
    ::testing::Values(BeginsRow{"AsOneOpenAtTheStop", Session::Begins::Stopping, false},
                      BeginsRow{"AfterAnIntake", Session::Begins::StoppingAfterFirstRequest, true}),
    [](const ::testing::TestParamInfo<BeginsRow>& row) { return std::string(row.param.name); });

}  // namespace
