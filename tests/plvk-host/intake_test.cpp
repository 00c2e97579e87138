// The intake chain on a real loopback connection and a loop of the test's:
// each listener kind's steps, what each refuses and what it hands over.
#include "plvk-host/intake/intake.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "plvk-host/base/endpoint.h"
#include "plvk-host/config/config.h"
#include "plvk-host/net/tls_serving.h"
#include "tls_peer.h"

using namespace plvk;

namespace {

using asio::ip::tcp;

struct Row {
    const char* name;
    ListenerKind kind;
    std::string config;  // [Host] lines
    std::string sent;    // what the client sends first
    // The client address handed over, or empty when refused.
    std::string peer;
    // A part of the host-log line a refusal writes.
    std::string logged;
    // What the transport reads after the intake: the client's own bytes.
    std::string afterwards;
};

class IntakeTest : public ::testing::Test {
protected:
    void Configure(const std::string& hostLines) {
        std::string text = "[Host]\n" + hostLines;
        ConfigLoad load = ConfigFromText("i.ini", text);
        ASSERT_TRUE(load.config) << load.error;
        InstallConfig(load.config);
    }
    void TearDown() override {
        InstallConfig(std::make_shared<const HostConfig>());
    }

    // Accepts one connection and runs the intake of kind on it, until it
    // hands over or refuses; the client is connected when client runs.
    template <class ClientSide>
    std::optional<Arrival> Take(ListenerKind kind, ClientSide client) {
        tcp::acceptor acceptor(loop_, {asio::ip::make_address("127.0.0.1"), 0});
        tcp::socket clientSocket(loop_);
        clientSocket.connect(acceptor.local_endpoint());
        tcp::socket accepted(loop_);
        acceptor.accept(accepted);
        std::optional<Arrival> arrival;
        TlsServing tls;
        if (kind == ListenerKind::Tls || kind == ListenerKind::ProxyTls) {
            tlspeer::WriteSelfSigned(folder_.Path());
            EXPECT_EQ(tls.Start(*TlsConfig()), "");
        }
        Intake intake(tls, sources_, [&arrival](Arrival came) { arrival = std::move(came); });
        std::thread peer([&] { client(clientSocket); });
        tcp::endpoint from = accepted.remote_endpoint();
        // The intake runs on the loop the acceptor handed the socket to.
        asio::post(loop_, [&] {
            intake.Take(kind, std::move(accepted), from, 42, "the listener under test");
        });
        loop_.run_for(std::chrono::seconds(3));
        loop_.restart();
        peer.join();
        client_ = std::move(clientSocket);
        return arrival;
    }
    std::shared_ptr<const HostConfig> TlsConfig() {
        auto config = std::make_shared<HostConfig>();
        config->fileName = "i.ini";
        config->settings.tls.certificate = folder_.Path() + "/cert.pem";
        config->settings.tls.key = folder_.Path() + "/key.pem";
        return config;
    }
    // A TLS client through the intake of kind, header first, handed over
    // from peer and reading its records.
    void TakeOneHandshake(ListenerKind kind, const std::string& header, const std::string& peer);
    // The client's side sees the host close.
    bool ClientSeesClose() {
        char byte = 0;
        asio::error_code error;
        client_.read_some(asio::buffer(&byte, 1), error);
        return error == asio::error::eof || error == asio::error::connection_reset;
    }

    // First, so that it outlives every arrival's hold on it.
    SourceTable sources_{1024};
    asio::io_context loop_{1};
    tcp::socket client_{loop_};
    tlspeer::Folder folder_;
};

TEST_F(IntakeTest, EachKindRunsItsStepsAndHandsOverOrRefuses) {
    const Row rows[] = {
        {"a plain client", ListenerKind::Plain, "", "hello", "127.0.0.1", "", "hello"},
        {"a plain client in deny", ListenerKind::Plain, "deny = 127.0.0.1\n", "hello", "",
         "refused: in [Host] deny", ""},
        {"a plain client not in allow", ListenerKind::Plain, "allow = 192.0.2.0/24\n", "hello", "",
         "refused: not in [Host] allow", ""},
        {"a PROXY header's source", ListenerKind::Proxy, "",
         "PROXY TCP4 192.0.2.1 127.0.0.1 5000 80\r\nhello", "192.0.2.1:5000", "", "hello"},
        {"a proxy not in proxy-from", ListenerKind::Proxy, "proxy-from = 192.0.2.0/24\n",
         "PROXY TCP4 192.0.2.1 127.0.0.1 5000 80\r\nhello", "", "not in [Host] proxy-from", ""},
        {"a PROXY header's source in deny", ListenerKind::Proxy, "deny = 192.0.2.1\n",
         "PROXY TCP4 192.0.2.1 127.0.0.1 5000 80\r\nhello", "", "refused: in [Host] deny", ""},
        {"a bad PROXY header", ListenerKind::Proxy, "", "PROXY TCP9 nonsense\r\n", "",
         "bad PROXY header from 127.0.0.1", ""},
        {"plain text to a TLS listener", ListenerKind::Tls, "", "POST / WPX/1.0\r\n\r\n", "",
         "not a TLS handshake (first byte 0x50 'P')", ""},
        {"a TLS client in deny", ListenerKind::Tls, "deny = 127.0.0.0/8\n", "\x16", "",
         "refused: in [Host] deny", ""},
        {"a ClientHello to a PROXY TLS listener", ListenerKind::ProxyTls, "",
         "\x16\x03\x01\x00\x08\x01\x00\x00\x04", "", "bad PROXY header from 127.0.0.1", ""},
        {"a PROXY TLS header's source in deny", ListenerKind::ProxyTls, "deny = 192.0.2.1\n",
         "PROXY TCP4 192.0.2.1 127.0.0.1 5000 80\r\n\x16", "", "refused: in [Host] deny", ""},
        {"a PROXY TLS header from a proxy not in proxy-from", ListenerKind::ProxyTls,
         "proxy-from = 192.0.2.0/24\n", "PROXY TCP4 192.0.2.1 127.0.0.1 5000 80\r\n\x16", "",
         "not in [Host] proxy-from", ""},
        // The handshake is the header's source's.
        {"a PROXY TLS header, then plain text", ListenerKind::ProxyTls, "",
         "PROXY TCP4 192.0.2.1 127.0.0.1 5000 80\r\nPOST / WPX/1.0\r\n\r\n", "",
         "TLS handshake from 192.0.2.1:5000 on the listener under test failed: not a TLS "
         "handshake",
         ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Configure(row.config);
        testing::internal::CaptureStderr();
        std::optional<Arrival> arrival = Take(
            row.kind, [&row](tcp::socket& client) { asio::write(client, asio::buffer(row.sent)); });
        std::string log = testing::internal::GetCapturedStderr();
        if (row.peer.empty()) {
            EXPECT_FALSE(arrival);
            EXPECT_NE(log.find(row.logged), std::string::npos) << log;
            EXPECT_TRUE(ClientSeesClose());
            continue;
        }
        ASSERT_TRUE(arrival);
        EXPECT_EQ(arrival->id, 42);
        ASSERT_TRUE(arrival->peer);
        std::string peer = EndpointText(*arrival->peer);
        EXPECT_EQ(peer.substr(0, row.peer.size()), row.peer);
        EXPECT_EQ(arrival->transport->Facts(), nullptr);
        // Only the header was taken off the socket.
        std::string local;
        arrival->transport->SetUp(local, "-");
        std::string got(64, '\0');
        asio::error_code error;
        size_t count = arrival->transport->ReadNow(got.data(), got.size(), error);
        EXPECT_EQ(got.substr(0, count), row.afterwards) << error.message();
    }
}

TEST_F(IntakeTest, ATlsHandshakeHandsOverATransportThatReadsTheClientsRecords) {
    const struct {
        const char* name;
        ListenerKind kind;
        std::string header;  // sent before the handshake
        std::string peer;
    } rows[] = {
        {"TLS", ListenerKind::Tls, "", "127.0.0.1:"},
        {"PROXY then TLS", ListenerKind::ProxyTls, "PROXY TCP4 192.0.2.1 127.0.0.1 5000 80\r\n",
         "192.0.2.1:5000"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TakeOneHandshake(row.kind, row.header, row.peer);
    }
}

void IntakeTest::TakeOneHandshake(ListenerKind kind, const std::string& header,
                                  const std::string& peer) {
    Configure("");
    std::optional<Arrival> arrival = Take(kind, [&header](tcp::socket& client) {
        if (!header.empty()) asio::write(client, asio::buffer(header));
        SSL_CTX* context = SSL_CTX_new(TLS_client_method());
        SSL* ssl = SSL_new(context);
        SSL_set_fd(ssl, client.native_handle());
        if (SSL_connect(ssl) == 1) SSL_write(ssl, "hello", 5);
        // The server's tickets, and the record out before the socket closes.
        SSL_free(ssl);
        SSL_CTX_free(context);
    });
    ASSERT_TRUE(arrival);
    ASSERT_TRUE(arrival->peer);
    EXPECT_TRUE(EndpointText(*arrival->peer).starts_with(peer)) << EndpointText(*arrival->peer);
    ASSERT_NE(arrival->transport->Facts(), nullptr);
    EXPECT_EQ(arrival->transport->Facts()->protocol, "TLSv1.3");
    std::string local;
    arrival->transport->SetUp(local, "-");
    std::string got(64, '\0');
    asio::error_code error;
    size_t count = 0;
    for (int tries = 0; tries < 100 && count == 0; ++tries) {
        count = arrival->transport->ReadNow(got.data(), got.size(), error);
        if (count == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(got.substr(0, count), "hello") << error.message();
}

}  // namespace
