#include "plvk-host/admin/metrics_endpoint.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "plvk-host/base/endpoint.h"

using namespace plvk;

namespace {

std::string Answer(const char* status, const char* type, const std::string& body) {
    return std::string("HTTP/1.1 ") + status + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
}

const std::string Metrics = Answer("200 OK", "text/plain; version=0.0.4", "plvk_up 1\n");
const std::string NotFound = Answer("404 Not Found", "text/plain", "not found\n");
const std::string BadRequest = Answer("400 Bad Request", "text/plain", "bad request\n");
const std::string TooLarge =
    Answer("431 Request Header Fields Too Large", "text/plain", "request too large\n");

TEST(MetricsHttpAnswerTest, OnlyGetOfTheMetricsPathIsAnsweredWithThem) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"GET /metrics HTTP/1.1\r\nHost: x\r\nAccept: */*", Metrics},
        {"GET /metrics?name[]=up HTTP/1.0", Metrics},
        {"GET /metrics/ HTTP/1.1", NotFound},
        {"GET / HTTP/1.1", NotFound},
        {"POST /metrics HTTP/1.1", NotFound},
        {"get /metrics HTTP/1.1", NotFound},
        {"GET /metrics", BadRequest},
        {"GET /metrics HTTP/2", BadRequest},
        {"GET\r\n/metrics HTTP/1.1", BadRequest},
        {"", BadRequest},
    };
    for (const auto& [header, answer] : cases) {
        SCOPED_TRACE(header);
        EXPECT_EQ(MetricsHttpAnswer(
                      header, [] { return std::string("plvk_up 1\n"); }, Readiness::Ready),
                  answer);
    }
}

// A balancer reads the status alone; /metrics goes on answering whatever the
// state, for the scrapes during a drain.
TEST(MetricsHttpAnswerTest, ReadyAnswers200OnlyWhileTheHostTakesNewConversations) {
    const std::string ready = Answer("200 OK", "text/plain", "ready\n");
    const std::string draining = Answer("503 Service Unavailable", "text/plain", "draining\n");
    const std::string stopping = Answer("503 Service Unavailable", "text/plain", "stopping\n");
    struct Row {
        const char* header;
        Readiness readiness;
        std::string answer;
    };
    const Row rows[] = {
        {"GET /ready HTTP/1.1\r\nHost: x", Readiness::Ready, ready},
        {"GET /ready HTTP/1.0", Readiness::Draining, draining},
        {"GET /ready?check=1 HTTP/1.1", Readiness::Stopping, stopping},
        {"GET /metrics HTTP/1.1", Readiness::Draining, Metrics},
        {"GET /readyx HTTP/1.1", Readiness::Ready, NotFound},
        {"GET /ready/ HTTP/1.1", Readiness::Ready, NotFound},
        {"HEAD /ready HTTP/1.1", Readiness::Ready, NotFound},
        {"POST /ready HTTP/1.1", Readiness::Ready, NotFound},
        {"GET /ready", Readiness::Ready, BadRequest},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.header) + " when " + ReadinessName(row.readiness));
        EXPECT_EQ(MetricsHttpAnswer(
                      row.header, [] { return std::string("plvk_up 1\n"); }, row.readiness),
                  row.answer);
    }
}

// A client socket to 127.0.0.1:port whose reads give up after 10 s; -1 when
// it does not connect.
int ConnectedSocket(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    ::close(fd);
    return -1;
}

struct Received {
    std::string bytes;
    bool closed = false;  // by the endpoint, orderly or reset; not the read limit
};

// What fd receives up to the endpoint's close or the read limit; at most
// most bytes.
Received ReceivedUntilClose(int fd, size_t most = std::string::npos) {
    Received received;
    char buffer[65536];
    while (received.bytes.size() < most) {
        ssize_t count =
            ::recv(fd, buffer, std::min(sizeof buffer, most - received.bytes.size()), 0);
        if (count > 0) {
            received.bytes.append(buffer, static_cast<size_t>(count));
            continue;
        }
        received.closed = count == 0 || errno == ECONNRESET;
        break;
    }
    return received;
}

bool SentWhole(int fd, const std::string& text) {
    return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// True while the endpoint keeps fd open and silent.
bool StillOpen(int fd) {
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

const std::string Request = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";

// A metrics endpoint on 127.0.0.1 served by a loop thread of its own, with
// the default limits unless a test serves it otherwise.
class MetricsEndpointTest : public ::testing::Test {
protected:
    void SetUp() override {
        Serve({}, [] { return std::string("plvk_up 1\n"); });
    }

    void Serve(MetricsLimits limits, MetricsEndpoint::Body body) {
        Stop();
        endpoint_ = std::make_unique<MetricsEndpoint>(loop_, std::move(body), readiness_, limits);
        std::string error;
        ASSERT_TRUE(endpoint_->Open(*EndpointOf("127.0.0.1:0"), error)) << error;
        const std::string& address = endpoint_->AddressText();
        port_ = static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
        endpoint_->Start();
        loop_.restart();
        thread_ = std::thread([this] { loop_.run(); });
    }

    void TearDown() override {
        Stop();
        for (int fd : sockets_) ::close(fd);
    }

    // Everything the endpoint sends for those writes, up to its close.
    std::string Exchange(const std::vector<std::string>& writes) {
        int fd = Connected();
        for (const std::string& text : writes) SentWhole(fd, text);
        return ReceivedUntilClose(fd).bytes;
    }

    // A connected socket, closed at the test's end.
    int Connected() {
        int fd = ConnectedSocket(port_);
        EXPECT_GE(fd, 0) << "port " << port_;
        sockets_.push_back(fd);
        return fd;
    }

    asio::io_context loop_;
    ReadinessFlag readiness_{Readiness::Ready};
    std::unique_ptr<MetricsEndpoint> endpoint_;

private:
    void Stop() {
        if (!thread_.joinable()) return;
        std::promise<void> closed;
        asio::post(loop_, [this, &closed] {
            endpoint_->Close();
            closed.set_value();
        });
        closed.get_future().get();
        work_.reset();
        thread_.join();
        work_.emplace(loop_.get_executor());
    }

    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
        loop_.get_executor()};
    std::thread thread_;
    uint16_t port_ = 0;
    std::vector<int> sockets_;
};

TEST_F(MetricsEndpointTest, AnswersOneRequestAConnectionHoweverItArrives) {
    EXPECT_EQ(endpoint_->AddressText().rfind("127.0.0.1:", 0), 0U);
    struct Case {
        const char* name;
        std::vector<std::string> writes;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"whole", {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"}, Metrics},
        {"in pieces", {"GET /met", "rics HTTP/1.1\r\n", "\r\n"}, Metrics},
        {"another path", {"GET /other HTTP/1.1\r\n\r\n"}, NotFound},
        {"ready", {"GET /ready HTTP/1.1\r\n\r\n"}, Answer("200 OK", "text/plain", "ready\n")},
        {"a header too long, unended", {std::string(9000, 'x')}, TooLarge},
        {"a header too long, ended",
         {"GET /metrics HTTP/1.1\r\nX: " + std::string(9000, 'x') + "\r\n\r\n"},
         TooLarge},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Exchange(row.writes), row.answer);
    }
    // The state as it is at each request, set from another thread.
    readiness_.store(Readiness::Draining);
    EXPECT_EQ(Exchange({"GET /ready HTTP/1.1\r\n\r\n"}),
              Answer("503 Service Unavailable", "text/plain", "draining\n"));
}

// Slow clients once filled every place and a scrape was reset at once, with
// no privilege needed on loopback. A deadline long enough not to come.
TEST_F(MetricsEndpointTest, SilentClientsBeyondTheBoundMakeRoomForAScraperOldestFirst) {
    Serve({.requestTime = std::chrono::hours(1), .mostClients = 64},
          [] { return std::string("plvk_up 1\n"); });
    std::vector<int> silent;
    for (int i = 0; i < 70; ++i) silent.push_back(Connected());
    const int scraper = Connected();
    ASSERT_TRUE(SentWhole(scraper, Request));
    EXPECT_EQ(ReceivedUntilClose(scraper).bytes, Metrics);
    for (size_t i = 0; i < silent.size(); ++i) {
        SCOPED_TRACE("silent client " + std::to_string(i));
        // 71 came to 64 places: the seven that waited longest made room.
        if (i < 7) {
            Received dropped = ReceivedUntilClose(silent[i]);
            EXPECT_TRUE(dropped.closed);
            EXPECT_EQ(dropped.bytes, "");
        } else {
            EXPECT_TRUE(StillOpen(silent[i]));
        }
    }
}

// A client whose answer is being written is not idle, however slowly it
// reads: the silent one goes, and with none silent the new one is refused.
TEST_F(MetricsEndpointTest, AClientBeingAnsweredKeepsItsPlace) {
    // More than loopback's socket buffers hold: the answer stays unwritten
    // while its client does not read. The second request, the scraper's, is
    // answered short.
    const std::string large(size_t{32} << 20, 'x');
    Serve({.requestTime = std::chrono::hours(1), .mostClients = 2},
          [&large, calls = 0]() mutable { return ++calls == 2 ? "plvk_up 1\n" : large; });
    const std::string status = "HTTP/1.1 200 OK";
    auto slowReader = [&] {
        int fd = Connected();
        EXPECT_TRUE(SentWhole(fd, Request));
        EXPECT_EQ(ReceivedUntilClose(fd, status.size()).bytes, status);
        return fd;
    };
    const int first = slowReader();
    const int silent = Connected();
    const int scraper = Connected();
    ASSERT_TRUE(SentWhole(scraper, Request));
    EXPECT_EQ(ReceivedUntilClose(scraper).bytes, Metrics);
    Received dropped = ReceivedUntilClose(silent);
    EXPECT_TRUE(dropped.closed);
    EXPECT_EQ(dropped.bytes, "");

    const int second = slowReader();
    Received refusal = ReceivedUntilClose(Connected());
    EXPECT_TRUE(refusal.closed);
    EXPECT_EQ(refusal.bytes, "");

    const std::string rest =
        Answer("200 OK", "text/plain; version=0.0.4", large).substr(status.size());
    for (int fd : {first, second}) {
        SCOPED_TRACE(fd == first ? "first" : "second");
        Received answer = ReceivedUntilClose(fd);
        EXPECT_TRUE(answer.closed);
        EXPECT_TRUE(answer.bytes == rest) << answer.bytes.size() << " bytes of " << rest.size();
    }
}

// The deadline is for the whole request: a byte now and then does not move it.
TEST_F(MetricsEndpointTest, AClientIsDroppedAtItsDeadlineSilentOrTrickling) {
    Serve({.requestTime = std::chrono::milliseconds(200)},
          [] { return std::string("plvk_up 1\n"); });
    const int silent = Connected();
    const int trickling = Connected();
    ASSERT_TRUE(SentWhole(trickling, "GET /metrics HTTP/1.1\r\n"));
    bool trickleClosed = false;
    for (int i = 0; i < 1000 && !trickleClosed; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        trickleClosed = !SentWhole(trickling, "X") || !StillOpen(trickling);
    }
    EXPECT_TRUE(trickleClosed) << "still open after 10 s of a byte each 10 ms";
    for (int fd : {silent, trickling}) {
        SCOPED_TRACE(fd == silent ? "silent" : "trickling");
        Received received = ReceivedUntilClose(fd);
        EXPECT_TRUE(received.closed);
        EXPECT_EQ(received.bytes, "");
    }
}

}  // namespace
