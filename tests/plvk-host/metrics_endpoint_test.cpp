#include "plvk-host/admin/metrics_endpoint.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "plvk-host/base/endpoint.h"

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
        EXPECT_EQ(MetricsHttpAnswer(header, [] { return std::string("plvk_up 1\n"); }), answer);
    }
}

// A metrics endpoint on 127.0.0.1 served by a loop thread of its own.
class MetricsEndpointTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(endpoint_.Open(*EndpointOf("127.0.0.1:0"), error)) << error;
        port_ = static_cast<uint16_t>(
            std::stoi(endpoint_.AddressText().substr(endpoint_.AddressText().rfind(':') + 1)));
        endpoint_.Start();
        thread_ = std::thread([this] { loop_.run(); });
    }

    void TearDown() override {
        std::promise<void> closed;
        asio::post(loop_, [this, &closed] {
            endpoint_.Close();
            closed.set_value();
        });
        closed.get_future().get();
        work_.reset();
        thread_.join();
    }

    // Everything the endpoint sends for those writes, up to its close.
    std::string Exchange(const std::vector<std::string>& writes) const {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval limit{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port_);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string received;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            for (const std::string& text : writes)
                ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
            char buffer[4096];
            for (ssize_t count; (count = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
                received.append(buffer, static_cast<size_t>(count));
        }
        ::close(fd);
        return received;
    }

    asio::io_context loop_;
    MetricsEndpoint endpoint_{loop_, [] { return std::string("plvk_up 1\n"); }};

private:
    asio::executor_work_guard<asio::io_context::executor_type> work_{loop_.get_executor()};
    std::thread thread_;
    uint16_t port_ = 0;
};

TEST_F(MetricsEndpointTest, AnswersOneRequestAConnectionHoweverItArrives) {
    EXPECT_EQ(endpoint_.AddressText().rfind("127.0.0.1:", 0), 0U);
    struct Case {
        const char* name;
        std::vector<std::string> writes;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"whole", {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"}, Metrics},
        {"in pieces", {"GET /met", "rics HTTP/1.1\r\n", "\r\n"}, Metrics},
        {"another path", {"GET /other HTTP/1.1\r\n\r\n"}, NotFound},
        {"a header too long, unended", {std::string(9000, 'x')}, TooLarge},
        {"a header too long, ended",
         {"GET /metrics HTTP/1.1\r\nX: " + std::string(9000, 'x') + "\r\n\r\n"},
         TooLarge},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Exchange(row.writes), row.answer);
    }
}

}  // namespace
