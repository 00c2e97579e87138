// TLS listeners: real handshakes from Python's ssl module against
// certificates made here with openssl; refused handshakes are closed,
// logged with the peer and the reason, and counted; a reload takes a new
// certificate for new connections only, and a key others may read is
// refused at start and at a reload alike.
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "host_fixture.h"

namespace e2e {
namespace {

// A CA and the certificates signed by it or by another CA: the server's,
// a renewed one, an expired one, a client's, and a stranger's.
constexpr const char* MakeCertificates = R"(set -e
ca() { openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
    -subj "/CN=$1" -keyout "$1.key" -out "$1.pem"; }
signed() { openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "$2" \
    -keyout "$1.key" -out "$1.csr"
  openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -CAcreateserial -days "$4" \
    -extfile san.ext -out "$1.pem"; }
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' > san.ext
ca test-ca; ca other-ca
signed server /CN=localhost test-ca 30
signed renewed /CN=localhost/O=renewed test-ca 30
signed expired /CN=localhost/O=expired test-ca -1
signed client "/CN=client-one/O=plvk tests" test-ca 30
signed stranger /CN=stranger other-ca 30
chmod 600 ./*.key
)";

struct ClientRun {
    std::string output;
    FILE* pipe = nullptr;
};

// What a client left running has printed, up to its "waiting" line.
std::string OutputUntilWaiting(FILE* live) {
    char line[4096];
    std::string output;
    while (output.find("waiting\n") == std::string::npos &&
           std::fgets(line, sizeof line, live) != nullptr)
        output += line;
    return output;
}

// The rest of what it prints, to its exit.
std::string OutputToTheEnd(FILE* live) {
    char line[4096];
    std::string output;
    while (std::fgets(line, sizeof line, live) != nullptr) output += line;
    return output;
}

class TlsTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        if (std::string(PLVK_PYTHON3).empty()) GTEST_SKIP() << "no python3";
        std::string script = host_.dir + "/certificates.sh";
        std::ofstream(script) << MakeCertificates;
        std::string command = "cd '" + host_.dir + "' && sh certificates.sh >certificates.log 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << FileText(host_.dir + "/certificates.log");
        controlPath_ = host_.dir + "/control.sock";
    }

    std::string File(std::string_view name) const {
        return host_.dir + "/" + std::string(name);
    }

    std::string TlsSection(std::string_view certificate = "server",
                           std::string_view more = {}) const {
        return "[TLS]\nlisten = 127.0.0.1:0\ncertificate = " + File(certificate) +
               ".pem\nkey = " + File(certificate) + ".key\n" + std::string(more) +
               "[Control]\nsocket = " + controlPath_ + "\n";
    }

    // Starts the host with a TLS listener; its port from the second line.
    void StartTls(std::string_view hostLines, const std::string& sections) {
        StartHost(hostLines, sections);
        std::string line = NextStdoutLine();
        std::string_view prefix = "plvk-host: listening on 127.0.0.1:";
        ASSERT_TRUE(line.starts_with(prefix) && line.ends_with(" (TLS)")) << line;
        tlsPort_ = std::stoi(line.substr(prefix.size()));
    }

    std::string ClientCommand(const std::string& arguments) const {
        return std::string(PLVK_PYTHON3) + " -W ignore " + PLVK_TLS_CLIENT + " " +
               std::to_string(tlsPort_) + " " + arguments + " 2>&1";
    }

    // The client's whole output.
    std::string RunClient(const std::string& arguments) const {
        ClientRun run;
        run.pipe = popen(ClientCommand(arguments).c_str(), "r");
        if (run.pipe == nullptr) return "(no client)";
        char buffer[4096];
        while (std::fgets(buffer, sizeof buffer, run.pipe) != nullptr) run.output += buffer;
        pclose(run.pipe);
        return run.output;
    }

    std::string Metrics() {
        Client control = UnixConnectedClient(controlPath_);
        return Command(control, "show metrics");
    }

    std::string ShowConversation(int id) {
        Client control = UnixConnectedClient(controlPath_);
        return Command(control, "show conversation " + std::to_string(id));
    }

    std::string controlPath_;
    int tlsPort_ = 0;
};

std::string Failures(std::string_view reason, int count) {
    return "plvk_tls_handshake_failures_total{reason=\"" + std::string(reason) + "\"} " +
           std::to_string(count) + "\n";
}

TEST_F(TlsTest, AVerifiedHandshakeCarriesRequestsAndShowsItsProtocol) {
    StartTls({}, TlsSection());
    std::string go = File("go");
    FILE* live = popen(
        ClientCommand("--ca " + File("test-ca.pem") + " --send hello --send again --wait-for " + go)
            .c_str(),
        "r");
    ASSERT_NE(live, nullptr);
    std::string output = OutputUntilWaiting(live);
    EXPECT_NE(output.find("handshake ok TLSv1.3 "), std::string::npos) << output;
    EXPECT_NE(output.find("reply: WPX/1.0 200 OK|Content-Type: application/octet-stream|"
                          "Content-Length: 5||hello\n"),
              std::string::npos)
        << output;
    std::string shown = ShowConversation(1);
    EXPECT_NE(shown.find("\ntls: TLSv1.3 TLS_"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("client-certificate:"), std::string::npos) << shown;
    std::ofstream(go) << "";
    output += OutputToTheEnd(live);
    pclose(live);
    EXPECT_NE(output.find("Content-Length: 5||again\n"), std::string::npos) << output;
    EXPECT_NE(Metrics().find("plvk_tls_handshakes_total 1\n"), std::string::npos);
}

// The host reads records ahead of what it decrypts: requests that arrive
// together, the first with the handshake's last flight, in records cut
// anywhere or spanning several, are all answered in order.
TEST_F(TlsTest, RequestsThatArriveTogetherAreAllAnsweredInOrder) {
    StartTls({}, TlsSection());
    std::string large(40000, 'x');
    struct Row {
        const char* name;
        std::string arguments;
        std::vector<std::string> contents;
    } rows[] = {
        {"one record each", "", {"one", "two", "three"}},
        {"records of seven bytes", "--record-size 7", {"split", "across", "records"}},
        {"a request of three records, then a small one", "", {large, "after"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string arguments = "--together " + row.arguments;
        for (const std::string& content : row.contents) arguments += " --send " + content;
        std::string output = RunClient(arguments);
        std::string expected = "handshake ok TLSv1.3 ";
        size_t at = output.find(expected);
        EXPECT_EQ(at, 0u) << output.substr(0, 300);
        for (const std::string& content : row.contents) {
            std::string reply =
                "reply: WPX/1.0 200 OK|Content-Type: application/octet-stream|"
                "Content-Length: " +
                std::to_string(content.size()) + "||" + content + "\n";
            at = output.find(reply, at);
            ASSERT_NE(at, std::string::npos)
                << content.substr(0, 20) << ": " << output.substr(0, 300);
        }
    }
}

// The address is the one accept gave: a client that resets right after
// its handshake has none by the time the conversation begins.
TEST_F(TlsTest, AClientThatResetsAtOnceIsLoggedWithItsAddress) {
    StartTls({}, TlsSection());
    std::string output = RunClient("--together --cut-and-reset");
    ASSERT_TRUE(output.starts_with("handshake ok ") && output.ends_with("\nreset\n")) << output;
    EXPECT_TRUE(
        WaitForLogLine("plvk-host: [1:127.0.0.1:" + std::to_string(tlsPort_) + ":127.0.0.1:"))
        << FileText(host_.logPath);
}

TEST_F(TlsTest, RefusedHandshakesAreClosedLoggedWithThePeerAndCounted) {
    StartTls("header-timeout = 1\n", TlsSection());
    struct Row {
        const char* name;
        std::string arguments;
        const char* client;  // the start of the client's output
        const char* logged;  // in the host's line
        const char* reason;
    } rows[] = {
        {"the client does not trust the host's CA", "--ca " + File("other-ca.pem"),
         "handshake failed: CERTIFICATE_VERIFY_FAILED", "tlsv1 alert unknown ca",
         "certificate_refused"},
        {"TLS 1.1", "--tls1_1", "handshake failed", "unsupported protocol", "protocol_version"},
        {"a silent client", "--silent", "closed", "not done within 1 second", "timeout"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string output = RunClient(row.arguments);
        EXPECT_TRUE(output.starts_with(row.client)) << output;
        EXPECT_TRUE(
            WaitForLogLine(std::string(row.logged) + " [" + row.reason + "]; connection closed"));
        EXPECT_NE(Metrics().find(Failures(row.reason, 1)), std::string::npos) << row.reason;
    }
    // A WPX request in plain text gets no reply.
    Client plain = ConnectedClient(tlsPort_);
    ASSERT_TRUE(SendAll(plain, "POST /echo WPX/1.0\r\nContent-Length: 2\r\n\r\nhi"));
    EXPECT_EQ(OutcomeBeforeClose(plain), ReadOutcome::Closed);
    EXPECT_TRUE(WaitForLogLine("plvk-host: TLS handshake from 127.0.0.1:"));
    EXPECT_TRUE(WaitForLogLine("failed: not a TLS handshake (first byte 0x50 'P') [not_tls]"));
    EXPECT_NE(Metrics().find(Failures("not_tls", 1)), std::string::npos);
    // The plain listener is untouched by all this.
    Client echo = ConnectedClient(host_.port);
    ASSERT_TRUE(SendAll(echo, "POST /echo WPX/1.0\r\nContent-Length: 2\r\n\r\nhi"));
    EXPECT_EQ(NextReply(echo).outcome, ReadOutcome::Reply);
}

TEST_F(TlsTest, AnExpiredServerCertificateIsRefusedByAVerifyingClient) {
    StartTls({}, TlsSection("expired"));
    std::string output = RunClient("--ca " + File("test-ca.pem") + " --send x");
    EXPECT_TRUE(output.starts_with("handshake failed: CERTIFICATE_VERIFY_FAILED")) << output;
    EXPECT_TRUE(WaitForLogLine("sslv3 alert certificate expired [certificate_refused]"));
}

TEST_F(TlsTest, WithClientCaOnlyAVerifiedClientCertificateIsLetIn) {
    StartTls({}, TlsSection("server", "client-ca = " + File("test-ca.pem") + "\n") +
                     "[Log]\naccess-log = " + File("access.log") + "\naccess-log-format = json\n");
    std::string go = File("go");
    std::string ca = " --ca " + File("test-ca.pem");
    FILE* live = popen(ClientCommand(ca + " --cert " + File("client.pem") + " --key " +
                                     File("client.key") + " --send one --send two --wait-for " + go)
                           .c_str(),
                       "r");
    ASSERT_NE(live, nullptr);
    std::string output = OutputUntilWaiting(live);
    EXPECT_NE(output.find("||one\n"), std::string::npos) << output;
    std::string shown = ShowConversation(1);
    EXPECT_NE(shown.find("\nclient-certificate: O=plvk tests,CN=client-one\n"), std::string::npos)
        << shown;
    EXPECT_TRUE(WaitForLogLine("client certificate O=plvk tests,CN=client-one; TLSv1.3 "));
    std::ofstream(go) << "";
    output += OutputToTheEnd(live);
    pclose(live);
    EXPECT_NE(output.find("||two\n"), std::string::npos) << output;

    struct Row {
        const char* name;
        std::string arguments;
        const char* logged;
        const char* reason;
    } rows[] = {
        {"no client certificate", ca, "peer did not return a certificate", "no_client_certificate"},
        {"a certificate of another CA",
         ca + " --cert " + File("stranger.pem") + " --key " + File("stranger.key"),
         "certificate verify failed (unable to get local issuer certificate)",
         "bad_client_certificate"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string refused = RunClient(row.arguments);
        EXPECT_EQ(refused.find("reply:"), std::string::npos) << refused;
        EXPECT_TRUE(WaitForLogLine(std::string(row.logged) + " [" + row.reason + "]"));
        EXPECT_NE(Metrics().find(Failures(row.reason, 1)), std::string::npos);
    }
    // The access log names the protocol and the verified subject on each line.
    StopHostAndExpectCleanStop();
    const std::string access = FileText(File("access.log"));
    size_t lines = 0;
    for (size_t at = access.find('\n'); at != std::string::npos; at = access.find('\n', at + 1))
        ++lines;
    EXPECT_EQ(lines, 3u) << access;
    const std::string tls = R"("tls":"TLSv1.3","subject":"O=plvk tests,CN=client-one",)";
    size_t named = 0;
    for (size_t at = access.find(tls); at != std::string::npos; at = access.find(tls, at + 1))
        ++named;
    EXPECT_EQ(named, 3u) << access;
}

TEST_F(TlsTest, AReloadServesANewCertificateToNewConnectionsOnly) {
    StartTls({}, TlsSection());
    std::string go = File("go");
    std::string ca = "--ca " + File("test-ca.pem");
    FILE* live =
        popen(ClientCommand(ca + " --send before --send after --wait-for " + go).c_str(), "r");
    ASSERT_NE(live, nullptr);
    std::string output = OutputUntilWaiting(live);
    EXPECT_NE(output.find("subject=CN=localhost\n"), std::string::npos) << output;

    // The renewed pair in place of the old one, as certbot would leave it.
    ASSERT_EQ(std::rename(File("renewed.pem").c_str(), File("server.pem").c_str()), 0);
    ASSERT_EQ(std::rename(File("renewed.key").c_str(), File("server.key").c_str()), 0);
    kill(host_.pid, SIGHUP);
    ASSERT_TRUE(WaitForLogLine("plvk-host: configuration reloaded"));
    EXPECT_NE(RunClient(ca).find("subject=CN=localhost,O=renewed\n"), std::string::npos);

    std::ofstream(go) << "";
    output += OutputToTheEnd(live);
    pclose(live);
    EXPECT_NE(output.find("||after\n"), std::string::npos) << output;

    // A key others may read is refused, and the pair in force stays.
    ASSERT_EQ(::chmod(File("server.key").c_str(), 0644), 0);
    ASSERT_EQ(std::rename(File("expired.pem").c_str(), File("server.pem").c_str()), 0);
    kill(host_.pid, SIGHUP);
    EXPECT_TRUE(WaitForLogLine("plvk-host: configuration not reloaded: " + host_.configPath +
                               ":9: [TLS] key " + File("server.key") +
                               ": group or others have access (mode 0644)"));
    EXPECT_NE(RunClient(ca).find("subject=CN=localhost,O=renewed\n"), std::string::npos);
}

TEST_F(TlsTest, AKeyOrCertificateThatCannotServeStopsTheStart) {
    struct Row {
        const char* name;
        const char* certificate;
        const char* key;
        mode_t keyMode;
        std::string error;
        const char* more = "";
    } rows[] = {
        {"a key others may read", "server", "server", 0644,
         ":9: [TLS] key " + File("server.key") + ": group or others have access (mode 0644)"},
        {"a key of another certificate", "server", "client", 0600,
         ":9: [TLS] key " + File("client.key") + ": does not match the certificate " +
             File("server.pem")},
        {"no certificate file", "missing", "server", 0600,
         ":8: [TLS] certificate " + File("missing.pem") + ": cannot open: "},
        {"ciphersuites OpenSSL does not know", "server", "server", 0600,
         ":10: [TLS] ciphersuites \"TLS_NO_SUCH_SUITE\": ", "ciphersuites = TLS_NO_SUCH_SUITE\n"},
        {"ciphers OpenSSL does not know", "server", "server", 0600,
         ":11: [TLS] ciphers \"NO-SUCH-CIPHER\": ",
         "min-protocol = TLSv1.2\nciphers = NO-SUCH-CIPHER\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(::chmod(File(std::string(row.key) + ".key").c_str(), row.keyMode), 0);
        WriteFileAtomically(
            host_.configPath,
            ConfigText(host_.dir, {},
                       "[TLS]\nlisten = 127.0.0.1:0\ncertificate = " + File(row.certificate) +
                           ".pem\nkey = " + File(row.key) + ".key\n" + row.more));
        std::string errors;
        EXPECT_EQ(ExitStatusOfFailedStart(errors), 1);
        EXPECT_NE(errors.find("plvk-host: " + host_.configPath + row.error), std::string::npos)
            << errors;
        // The check finds it as the start does.
        std::string out;
        EXPECT_EQ(
            ExitStatusOfRun({"-t", "-c", host_.configPath, "-m", PLVK_MODULE_PATH}, out, errors),
            1);
        EXPECT_NE(errors.find("plvk-host: " + host_.configPath + row.error), std::string::npos)
            << errors;
        ASSERT_EQ(::chmod(File(std::string(row.key) + ".key").c_str(), 0600), 0);
    }
}

}  // namespace
}  // namespace e2e
