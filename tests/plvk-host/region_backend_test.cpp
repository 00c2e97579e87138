/*
 * Drives a request and its reply between a host conversation and a region over real sockets, and
 * checks the outcome code, its detail text and what stands in the send buffer. ExchangeAgainst is
 * the common path: a plain thread plays the region at one end of a socket pair while
 * ExchangeWithRegion runs on a fiber at the other, on a loop that RunOnFiber turns. The tests vary
 * the reply, the size of its writes, the limits and the timeout. Checking status lines and
 * connecting to a missing path need no region.
 */
#include "plvk-host/regions/region_backend.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <functional>
#include <string>
#include <thread>

#include "plvk-host/fiber/fiber.h"
#include "plvk-host/hostops/host_conversation.h"
#include "plvk-host/regions/region_server.h"
#include "zq_host.h"

namespace {

// Runs work on a fiber of loop, and the loop until the work has ended.
void RunOnFiber(asio::io_context& loop, std::function<void()> work) {
    struct Work final : FiberWork {
        std::function<void()> run;
        bool done = false;
        void Run() override {
            run();
        }
        // The loop runs on the calling thread, so a plain bool is enough to end the wait below.
        // The flag is set here and not at the end of Run, so fiberWork stays on the stack until
        // the fiber has reported its end.
        void Done() override {
            done = true;
        }
    } fiberWork;
    fiberWork.run = std::move(work);
    ASSERT_TRUE(FibersOf(loop).Start(fiberWork));
    while (!fiberWork.done) loop.run_one();
    // run_one leaves the loop stopped once it is out of work; without the restart a later run on
    // the same loop would return at once.
    loop.restart();
}

TEST(RegionBackendTest, StatusLines) {
    struct Row {
        const char* line;
        bool good;
    };
    // A good line has the exact version in capitals, one space and three digits, then nothing or a
    // space and a text that may be empty. A tab may stand in the text, but the control bytes 0x01
    // and 0x7f may not.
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

// With closeAfter false the region's end stays open until the exchange is over, so the end of the
// reply has to come from its header and not from end of file. A writeEach of 0 sends the whole
// reply in one write.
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
        // A stream may hand over the request in pieces, so reads go on until its full length is
        // in. End of file or an error leaves requestSeen short.
        while (result.requestSeen.size() < request.size()) {
            ssize_t got = read(pair[1], buffer, sizeof buffer);
            if (got <= 0) break;
            result.requestSeen.append(buffer, static_cast<size_t>(got));
        }
        size_t step = writeEach == 0 ? reply.size() : writeEach;
        // With a reply of 42 bytes and a writeEach of 7 this makes six writes. An empty reply
        // makes step 0, but then the loop body never runs.
        for (size_t at = 0; at < reply.size(); at += step) {
            // This end is a blocking socket: a reply larger than the socket's buffer waits here
            // until the fiber reads, which is why the region has a thread of its own.
            EXPECT_GT(write(pair[1], reply.data() + at, std::min(step, reply.size() - at)), 0);
        }
        if (closeAfter) close(pair[1]);
    });
    HostConversation* conversation = NewHostConversation(nullptr);
    RunOnFiber(loop, [&] {
        result.outcome = ExchangeWithRegion(*link, backend, &conversation->context, request.data(),
                                            request.size());
    });
    // The thread fills requestSeen and uses pair[1], so it must have ended before the result is
    // returned or the descriptor closed.
    region.join();
    if (!closeAfter) close(pair[1]);
    const ConversationContext& ctx = conversation->context;
    // The copy goes by sendLength, not up to a NUL, and comes before the records are freed because
    // ctx refers into them.
    result.sent.assign(ctx.sendBuffer == nullptr ? "" : ctx.sendBuffer, ctx.sendLength);
    FreeConversationRecords(conversation);
    return result;
}

TEST(RegionBackendTest, AWholeReplyLandsInTheSendBuffer) {
    const std::string reply = "WPX/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    // One byte at a time splits the header at every place, even between CR and LF, and the result
    // must be the same as for a single write.
    for (size_t writeEach : {size_t{0}, size_t{1}, size_t{7}}) {
        SCOPED_TRACE(writeEach);
        Exchange exchange = ExchangeAgainst(reply, false, {}, writeEach);
        EXPECT_EQ(exchange.outcome.code, ZqOk) << exchange.outcome.detail;
        EXPECT_EQ(exchange.requestSeen, "GET /x WPX/1.0\r\nContent-Length: 2\r\n\r\nhi");
        EXPECT_EQ(exchange.sent, reply);
    }
}

TEST(RegionBackendTest, ALargeReplyGrowsTheBufferToItsLength) {
    // The reply is 300042 bytes with its header and arrives in five writes of at most 65536.
    std::string content(300000, 'x');
    const std::string reply =
        "WPX/1.0 200 OK\r\nContent-Length: " + std::to_string(content.size()) + "\r\n\r\n" +
        content;
    Exchange exchange = ExchangeAgainst(reply, false, {}, 65536);
    EXPECT_EQ(exchange.outcome.code, ZqOk) << exchange.outcome.detail;
    EXPECT_EQ(exchange.sent, reply);
}

TEST(RegionBackendTest, ConnectionCloseEndsTheConversationBehindTheReply) {
    // Content-Length 0 ends the reply at the blank line, so the region's close behind it does not
    // count as a reply broken off.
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
    // maxReplyBytes limits the content alone: the mid-reply row has a header of 37 bytes and
    // announces 4 of content, and is not too large. The 5 bytes of "hello" are, and the line with
    // 80 letters takes the header past 64.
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
        // Even where part of a reply had arrived, none of it may be left for the client.
        EXPECT_EQ(exchange.sent, "");
    }
}

TEST(RegionBackendTest, NoWholeReplyInTimeTimesOut) {
    RegionBackend backend;
    backend.replyTimeout = std::chrono::seconds(1);
    // The header lacks its blank line and the region stays open, so neither a whole reply nor end
    // of file can end the wait, only the one second limit.
    Exchange exchange = ExchangeAgainst("WPX/1.0 200 OK\r\n", false, backend);
    EXPECT_EQ(exchange.outcome.code, ZqRegionTimedOut);
    EXPECT_EQ(exchange.outcome.detail, "no reply within 1 second");
    EXPECT_EQ(exchange.sent, "");
}

TEST(RegionBackendTest, ARefusedConnectIsUnavailable) {
    std::string why;
    std::optional<RegionBackend> backend = RegionBackendOf("unix:/nonexistent/region.sock", why);
    // The text is accepted although nothing exists at that path; the failure comes only with the
    // connect below.
    ASSERT_TRUE(backend) << why;
    asio::io_context loop;
    auto link = std::make_shared<BackendLink>(loop);
    RegionOutcome outcome;
    RunOnFiber(loop, [&] { outcome = ConnectToRegion(*backend, *link); });
    EXPECT_EQ(outcome.code, ZqRegionUnavailable);
    EXPECT_EQ(outcome.detail, "connect failed: No such file or directory");
}

}  // namespace
