// The transports on a real loopback connection and a loop of the test's,
// against events that record what they were told: completions come through
// the loop, a write the socket does not take at once finishes later, a
// linger drops what still comes until the client closes.
#include "plvk-host/net/transport.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <memory>
#include <string>
#include <thread>

#include "plvk-host/net/plain_transport.h"
#include "plvk-host/net/tls_transport.h"
#include "recorded_events.h"
#include "tls_peer.h"

using namespace plvk;

namespace {

using asio::ip::tcp;

using Recorded = RecordedEvents;

// The test's own thread plays both ends: client calls block directly, while the transport's
// completions arrive only when a test runs the loop.
class TransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Port 0 lets the kernel pick a free one. The connect returns before accept is called,
        // because the listening socket's backlog completes it, so one thread can do both.
        tcp::acceptor acceptor(loop_, {asio::ip::make_address("127.0.0.1"), 0});
        client_.connect(acceptor.local_endpoint());
        tcp::socket accepted(loop_);
        acceptor.accept(accepted);
        transport_ = std::make_unique<PlainTransport>(std::move(accepted));
        std::string local;
        transport_->SetUp(local, "-");
        EXPECT_EQ(local.substr(0, 10), "127.0.0.1:");
    }
    // Gives up quietly after 300 rounds, so callers must check the outcome themselves. A round
    // lasts up to 10 ms but ends early when the loop has no work left.
    void RunUntil(const std::function<bool()>& done) {
        for (int i = 0; i < 300 && !done(); ++i) {
            loop_.run_for(std::chrono::milliseconds(10));
            // A loop that ran out of work stays stopped, and later runs would return at once
            // without this.
            loop_.restart();
        }
    }

    // Declared first so that it is destroyed last, after the sockets that refer to it.
    asio::io_context loop_{1};
    tcp::socket client_{loop_};
    std::unique_ptr<Transport> transport_;
    std::shared_ptr<Recorded> events_ = std::make_shared<Recorded>();
};

TEST_F(TransportTest, AReadCompletesThroughTheLoopWithWhatCame) {
    char data[16];
    transport_->ReadSome(data, sizeof data, events_);
    asio::write(client_, asio::buffer(std::string("hello")));
    // The loop has not run since the read began, so an event here would mean a completion
    // delivered outside it.
    EXPECT_TRUE(events_->reads.empty());
    RunUntil([this] { return !events_->reads.empty(); });
    ASSERT_EQ(events_->reads.size(), 1u);
    EXPECT_FALSE(events_->reads[0].first);
    EXPECT_EQ(std::string(data, events_->reads[0].second), "hello");
    // A byte left unread is the client's next request, not its close.
    asio::write(client_, asio::buffer(std::string("x")));
    RunUntil([this] { return transport_->Unread(); });
    EXPECT_TRUE(transport_->Unread());
    EXPECT_FALSE(transport_->PeerClosed());
    client_.close();
    // The unread "x" stands before the end of the stream, so each round reads one byte: first that
    // one, then the close behind it.
    RunUntil([this] {
        char byte;
        asio::error_code error;
        transport_->ReadNow(&byte, 1, error);
        return transport_->PeerClosed();
    });
    EXPECT_TRUE(transport_->PeerClosed());
}

TEST_F(TransportTest, WhatTheSocketDoesNotTakeAtOnceGoesWhenTheClientReads) {
    // 8 MiB is more than the socket buffers hold while the client reads nothing, which forces a
    // partial write.
    std::string reply(8 << 20, 'r');
    asio::error_code error;
    size_t sent = transport_->WriteNow(reply.data(), reply.size(), error);
    ASSERT_EQ(error, asio::error::would_block);
    ASSERT_LT(sent, reply.size());
    transport_->WriteRest(reply.data() + sent, reply.size() - sent, events_);
    std::string got(reply.size(), '\0');
    // A blocking read of the whole reply needs its own thread, since this one must run the loop
    // that sends the rest.
    std::thread reader([this, &got] { asio::read(client_, asio::buffer(got)); });
    RunUntil([this] { return !events_->written.empty(); });
    // The write's completion only means the socket took the bytes; the client may still be
    // reading, so got is compared after the join.
    reader.join();
    ASSERT_EQ(events_->written.size(), 1u);
    EXPECT_FALSE(events_->written[0].first);
    // The event counts the rest alone: had 3,000,000 bytes gone at once, it would report
    // 5,388,608.
    EXPECT_EQ(events_->written[0].second, reply.size() - sent);
    EXPECT_TRUE(got == reply);
}

TEST_F(TransportTest, ALingerEndsTheHostsSideAndDropsUntilTheClientCloses) {
    transport_->Linger(events_);
    char byte = 0;
    asio::error_code error;
    // This blocking read ends although the loop has not run, so Linger itself must shut down the
    // sending side.
    client_.read_some(asio::buffer(&byte, 1), error);
    EXPECT_EQ(error, asio::error::eof);
    asio::write(client_, asio::buffer(std::string(100000, 'z')));
    loop_.run_for(std::chrono::milliseconds(100));
    loop_.restart();
    // Data that arrives does not end the linger; only the client's close below does.
    EXPECT_EQ(events_->lingerEnded, 0);
    client_.close();
    RunUntil([this] { return events_->lingerEnded != 0; });
    EXPECT_EQ(events_->lingerEnded, 1);
}

// Decrypted bytes the stream already holds are readable at once, whatever
// the socket says: the wait never sleeps on a socket that has nothing more.
TEST_F(TransportTest, TlsWaitsEndAtOnceForBytesTheStreamHolds) {
    ASSERT_NE(tlspeer::ServerContext(), nullptr);
    int fds[2];
    ASSERT_TRUE(tlspeer::ConnectedPair(fds));
    tlspeer::MakeNonBlocking(fds[0]);
    std::unique_ptr<TlsStream> stream = TlsStream::Make(tlspeer::ServerContext(), fds[0]);
    tlspeer::Client client;
    for (int round = 0; round < 40; ++round) {
        bool clientDone = client.Handshake();
        ASSERT_TRUE(tlspeer::SendAll(fds[1], client.Outgoing()));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        TlsStream::Handshake state = stream->Accept();
        ASSERT_NE(state, TlsStream::Handshake::Failed);
        std::string back = tlspeer::Drain(fds[1]);
        client.Incoming(back.data(), back.size());
        if (clientDone && state == TlsStream::Handshake::Done) break;
    }
    client.Read();
    // The socket now owns fds[0] and closes it, which leaves only fds[1] to close by hand.
    TlsTransport tls(tcp::socket(loop_, tcp::v4(), fds[0]), std::move(stream));
    client.Write("one two");
    ASSERT_TRUE(tlspeer::SendAll(fds[1], client.Outgoing()));
    // Three bytes are fewer than the seven in the record, so the first read leaves four decrypted
    // ones behind.
    char data[3];
    tls.ReadSome(data, sizeof data, events_);
    RunUntil([this] { return !events_->reads.empty(); });
    ASSERT_EQ(events_->reads.size(), 1u);
    EXPECT_EQ(std::string(data, events_->reads[0].second), "one");
    // " two" waits in the stream; the socket holds nothing.
    tls.WaitReadable(events_);
    // Runs only handlers that are ready and never sleeps, so a wait that depended on the socket
    // would leave the list empty.
    loop_.poll();
    loop_.restart();
    ASSERT_EQ(events_->readable.size(), 1u);
    EXPECT_FALSE(events_->readable[0]);
    // The wait reports the bytes without taking them.
    EXPECT_TRUE(tls.Unread());
    ::close(fds[1]);
}

}  // namespace
