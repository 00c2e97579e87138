// The TLS stream against an OpenSSL client in the process, over a loopback
// TCP connection whose segments each test cuts as it needs: records that
// share a segment, a record split across reads, the client's close_notify
// and its reset, and OpenSSL's record buffers given back while it waits.
#include "plvk-host/net/tls_stream.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "tls_peer.h"

using namespace plvk;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PLVK_SANITIZER_HEAP 1
// The sanitizers' run-time has it; not every compiler ships its header.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

// Bytes the heap holds now. A sanitizer's allocator keeps its own count,
// which mallinfo2 does not see.
size_t HeapInUse() {
#ifdef PLVK_SANITIZER_HEAP
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

bool Readable(int fd, int milliseconds = 2000) {
    pollfd wait{fd, POLLIN, 0};
    return ::poll(&wait, 1, milliseconds) == 1;
}

class TlsStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(tlspeer::ServerContext(), nullptr);
        ASSERT_TRUE(tlspeer::ConnectedPair(fds_));
        tlspeer::MakeNonBlocking(fds_[0]);
        stream_ = TlsStream::Make(tlspeer::ServerContext(), fds_[0]);
        ASSERT_NE(stream_, nullptr);
        Handshake();
    }
    void TearDown() override {
        stream_.reset();
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }

    // The client's flights to the server and the server's back, until both
    // are done.
    void Handshake() {
        for (int round = 0; round < 40; ++round) {
            bool clientDone = client_.Handshake();
            std::string flight = client_.Outgoing();
            ASSERT_TRUE(tlspeer::SendAll(fds_[1], flight));
            Readable(fds_[0], flight.empty() ? 20 : 1000);
            TlsStream::Handshake server = stream_->Accept();
            ASSERT_NE(server, TlsStream::Handshake::Failed) << stream_->FailureReason();
            if (Readable(fds_[1], 20)) {
                std::string back = tlspeer::Drain(fds_[1]);
                client_.Incoming(back.data(), back.size());
            }
            if (clientDone && server == TlsStream::Handshake::Done) {
                // TLS 1.3 tickets, which the client takes in its first read.
                client_.Read();
                return;
            }
        }
        FAIL() << "the handshake did not finish";
    }

    // What a read takes now; error says why it took nothing.
    std::string ReadNow(asio::error_code& error) {
        char data[4096];
        size_t count = stream_->Read(data, sizeof data, error);
        return std::string(data, count);
    }
    // The owner's wait: the socket's bytes into the stream's read-ahead.
    size_t ReadAhead() {
        EXPECT_TRUE(Readable(fds_[0]));
        asio::mutable_buffer ahead = stream_->Ahead();
        ssize_t count = ::recv(fds_[0], ahead.data(), ahead.size(), 0);
        if (count == 0) stream_->Ended();
        if (count > 0) stream_->Came(static_cast<size_t>(count));
        return count > 0 ? static_cast<size_t>(count) : 0;
    }

    int fds_[2] = {-1, -1};
    tlspeer::Client client_;
    std::unique_ptr<TlsStream> stream_;
};

TEST_F(TlsStreamTest, TheHandshakeNotesWhatWasNegotiated) {
    EXPECT_EQ(stream_->Facts().protocol, "TLSv1.3");
    EXPECT_FALSE(stream_->Facts().cipher.empty());
    EXPECT_EQ(stream_->Facts().clientSubject, "");
}

// Both records come off the socket in one read; the second is there for
// the next read without the socket's help, and the owner must not wait on
// the socket for it.
TEST_F(TlsStreamTest, TwoRecordsInOneSegmentAreBothReadWithoutAWait) {
    asio::error_code error;
    EXPECT_EQ(ReadNow(error), "");
    EXPECT_EQ(error, asio::error::would_block);
    client_.Write("first");
    client_.Write("second");
    ASSERT_TRUE(tlspeer::SendAll(fds_[1], client_.Outgoing()));
    ASSERT_GT(ReadAhead(), 0u);
    // What the read-ahead holds is readable now, before OpenSSL has seen it.
    EXPECT_TRUE(stream_->Buffered());
    std::string got = ReadNow(error);
    EXPECT_FALSE(error) << error.message();
    while (got.size() < std::string("firstsecond").size() && stream_->Buffered()) {
        std::string more = ReadNow(error);
        ASSERT_FALSE(error) << error.message();
        got += more;
    }
    EXPECT_EQ(got, "firstsecond");
    EXPECT_FALSE(stream_->Buffered());
    EXPECT_EQ(ReadNow(error), "");
    EXPECT_EQ(error, asio::error::would_block);
}

// The first part of a record is taken and kept; the stream waits for the
// rest, which is not readable until it comes, and then reads it whole.
TEST_F(TlsStreamTest, ARecordSplitAcrossReadsIsReadOnceWhole) {
    std::string content(1500, 'x');
    client_.Write(content);
    std::string record = client_.Outgoing();
    ASSERT_GT(record.size(), content.size());
    ASSERT_TRUE(tlspeer::SendAll(fds_[1], record.substr(0, 700)));
    ASSERT_GT(ReadAhead(), 0u);
    asio::error_code error;
    EXPECT_EQ(ReadNow(error), "");
    EXPECT_EQ(error, asio::error::would_block);
    EXPECT_EQ(stream_->Wants(), TlsStream::Want::Read);
    // A part of a record that waits for the rest: nothing to read yet.
    EXPECT_FALSE(stream_->Buffered());
    ASSERT_TRUE(tlspeer::SendAll(fds_[1], record.substr(700)));
    ASSERT_GT(ReadAhead(), 0u);
    EXPECT_EQ(ReadNow(error), content);
    EXPECT_FALSE(error) << error.message();
}

TEST_F(TlsStreamTest, TheClientsCloseNotifyEndsTheStreamAsEof) {
    client_.CloseNotify();
    ASSERT_TRUE(tlspeer::SendAll(fds_[1], client_.Outgoing()));
    ASSERT_TRUE(Readable(fds_[0]));
    asio::error_code error;
    EXPECT_EQ(ReadNow(error), "");
    EXPECT_EQ(error, asio::error::eof);
    EXPECT_TRUE(stream_->PeerClosed());
    // The host's own close_notify goes out once.
    stream_->SendCloseNotify();
    stream_->SendCloseNotify();
    ASSERT_TRUE(Readable(fds_[1]));
    std::string alert = tlspeer::Drain(fds_[1]);
    EXPECT_FALSE(alert.empty());
}

// An abortive close: the read fails with the reset, and the stream is
// closed from then on.
TEST_F(TlsStreamTest, AResetEndsTheStreamWithTheError) {
    linger abort{1, 0};
    ASSERT_EQ(::setsockopt(fds_[1], SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
    ::close(fds_[1]);
    fds_[1] = -1;
    ASSERT_TRUE(Readable(fds_[0]));
    asio::error_code error;
    EXPECT_EQ(ReadNow(error), "");
    EXPECT_EQ(error, asio::error::connection_reset) << error.message();
    EXPECT_TRUE(stream_->PeerClosed());
    // No alert goes to a connection that failed.
    stream_->SendCloseNotify();
}

// A conversation that waits keeps a few hundred bytes of OpenSSL's, not its
// 16 KiB record buffers: the read that finds nothing more gives them back.
TEST_F(TlsStreamTest, AReadThatWaitsGivesOpenSslsRecordBuffersBack) {
    client_.Write("request");
    ASSERT_TRUE(tlspeer::SendAll(fds_[1], client_.Outgoing()));
    ASSERT_GT(ReadAhead(), 0u);
    asio::error_code error;
    char data[64];
    ASSERT_EQ(stream_->Read(data, sizeof data, error), 7u);
    std::string reply(1024, 'r');
    ASSERT_EQ(stream_->Write(reply.data(), reply.size(), error), reply.size());
    size_t before = HeapInUse();
    EXPECT_EQ(stream_->Read(data, sizeof data, error), 0u);
    EXPECT_EQ(error, asio::error::would_block);
    size_t after = HeapInUse();
    EXPECT_GE(before, after + 16 * 1024) << "heap in use went from " << before << " to " << after;
    // The next request still reads.
    client_.Write("next");
    ASSERT_TRUE(tlspeer::SendAll(fds_[1], client_.Outgoing()));
    ASSERT_GT(ReadAhead(), 0u);
    EXPECT_EQ(stream_->Read(data, sizeof data, error), 4u);
    EXPECT_EQ(std::string(data, 4), "next");
}

}  // namespace
