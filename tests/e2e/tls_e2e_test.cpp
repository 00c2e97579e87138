// TLS listeners: real handshakes from Python's ssl module against
// certificates made here with openssl; refused handshakes are closed,
// logged with the peer and the reason, and counted; a reload takes a new
// certificate for new connections only, and a key others may read is
// refused at start and at a reload alike.
#include <fcntl.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host_fixture.h"
#include "tools/wpx_wire.h"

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

// Output and pipe of one client run. Whoever gets the pipe from popen hands it to pclose, which
// also waits for the child.
struct ClientRun {
    std::string output;
    FILE* pipe = nullptr;
};

// What a client left running has printed, up to its "waiting" line.
std::string OutputUntilWaiting(FILE* live) {
    char line[4096];
    std::string output;
    // The output so far is checked before another fgets: once "waiting" is there the client prints
    // no more until it is released, and one more read would block. End of file also ends the loop,
    // so a client that fails early returns what it printed and the caller's checks show it.
    while (output.find("waiting\n") == std::string::npos &&
           std::fgets(line, sizeof line, live) != nullptr)
        output += line;
    return output;
}

// The rest of what it prints, to its exit.
std::string OutputToTheEnd(FILE* live) {
    // fgets gives up only when the client's end of the pipe is closed, so the file named by
    // --wait-for has to exist before this is called, or both sides wait.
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
        if (std::system("command -v openssl >/dev/null") != 0)
            GTEST_SKIP() << "no openssl command to make the certificates (package openssl)";
        std::string script = host_.dir + "/certificates.sh";
        std::ofstream(script) << MakeCertificates;
        std::string command = "cd '" + host_.dir + "' && sh certificates.sh >certificates.log 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << FileText(host_.dir + "/certificates.log");
        controlPath_ = host_.dir + "/control.sock";
    }

    std::string File(std::string_view name) const {
        return host_.dir + "/" + std::string(name);
    }

    // The text of more lands between the key line and [Control], so it belongs to [TLS] and must
    // end with its own line end. Error checks below name the certificate and key by their place in
    // the configuration, so a line put in above them shifts those numbers.
    std::string TlsSection(std::string_view certificate = "server",
                           std::string_view more = {}) const {
        // Port 0 lets the kernel pick a free port; StartTls learns it from what the host prints.
        return "[TLS]\nlisten = 127.0.0.1:0\ncertificate = " + File(certificate) +
               ".pem\nkey = " + File(certificate) + ".key\n" + std::string(more) +
               "[Control]\nsocket = " + controlPath_ + "\n";
    }

    // Starts the host with a TLS listener; its port from the second line.
    void StartTls(std::string_view hostLines, const std::string& sections) {
        StartHost(hostLines, sections);
        ReadTlsPort();
    }

    // The same, the host's open-file limit lowered to descriptors.
    void StartTlsWithDescriptors(int descriptors, std::string_view hostLines,
                                 const std::string& sections) {
        StartHostUnder({"/bin/sh", "-c",
                        "ulimit -n " + std::to_string(descriptors) + " && exec \"$0\" \"$@\""},
                       hostLines, sections);
        ReadTlsPort();
    }

    void ReadTlsPort() {
        std::string line = NextStdoutLine();
        std::string_view prefix = "plvk-host: listening on 127.0.0.1:";
        ASSERT_TRUE(line.starts_with(prefix) && line.ends_with(" (TLS)")) << line;
        tlsPort_ = std::stoi(line.substr(prefix.size()));
    }

    // The shell splits arguments at blanks, so one string can carry several options. Standard
    // error is merged in, which puts a Python traceback into the failure message; "-W ignore"
    // keeps Python's warnings out of output whose beginning some tests compare.
    std::string ClientCommand(const std::string& arguments) const {
        return std::string(PLVK_PYTHON3) + " -W ignore " + PLVK_TLS_CLIENT + " " +
               std::to_string(tlsPort_) + " " + arguments + " 2>&1";
    }

    // The client's whole output.
    std::string RunClient(const std::string& arguments) const {
        ClientRun run;
        run.pipe = popen(ClientCommand(arguments).c_str(), "r");
        // A text that none of the expectations match, so a failed popen shows up as a failed
        // check.
        if (run.pipe == nullptr) return "(no client)";
        char buffer[4096];
        while (std::fgets(buffer, sizeof buffer, run.pipe) != nullptr) run.output += buffer;
        // Waits for the client to exit. Its status is not used: the tests judge by what was
        // printed.
        pclose(run.pipe);
        return run.output;
    }

    // Asks over a new control connection on each call, so it needs the [Control] section that
    // TlsSection adds.
    std::string Metrics() {
        Client control = UnixConnectedClient(controlPath_);
        return Command(control, "show metrics");
    }

    // The value of one line of show info, or "(none)".
    std::string Info(const std::string& key) {
        Client control = UnixConnectedClient(controlPath_);
        std::string info = Command(control, "show info");
        size_t at = info.find("\n" + key + ": ");
        if (at == std::string::npos) return "(none)";
        at += key.size() + 3;
        return info.substr(at, info.find('\n', at) - at);
    }

    // Whether the metrics come to hold line within the wait limit.
    bool MetricsReach(const std::string& line) {
        Clock::time_point deadline = Clock::now() + WaitLimit;
        while (Metrics().find(line) == std::string::npos) {
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(milliseconds(20));
        }
        return true;
    }

    std::string ShowConversation(int id) {
        Client control = UnixConnectedClient(controlPath_);
        return Command(control, "show conversation " + std::to_string(id));
    }

    std::string controlPath_;
    // 0 until StartTls has read the port.
    int tlsPort_ = 0;
};

// One whole metrics line, such as plvk_tls_handshake_failures_total{reason="timeout"} 1. The
// closing line end matters: without it a count of 1 would also match 10.
std::string Failures(std::string_view reason, int count) {
    return "plvk_tls_handshake_failures_total{reason=\"" + std::string(reason) + "\"} " +
           std::to_string(count) + "\n";
}

TEST_F(TlsTest, AVerifiedHandshakeCarriesRequestsAndShowsItsProtocol) {
    StartTls({}, TlsSection());
    // This file must not exist yet. The client sends its first request, prints "waiting" and holds
    // the connection open until the file appears, which gives the test time to look at a live
    // conversation.
    std::string go = File("go");
    FILE* live = popen(
        ClientCommand("--ca " + File("test-ca.pem") + " --send hello --send again --wait-for " + go)
            .c_str(),
        "r");
    ASSERT_NE(live, nullptr);
    std::string output = OutputUntilWaiting(live);
    EXPECT_NE(output.find("handshake ok TLSv1.3 "), std::string::npos) << output;
    // The expected text has a bar at each header line's end, so "||" is the end of the header and
    // the 5 bytes of "hello" follow it.
    EXPECT_NE(output.find("reply: WPX/1.0 200 OK|Content-Type: application/octet-stream|"
                          "Content-Length: 5||hello\n"),
              std::string::npos)
        << output;
    // Asked while the client still waits, so that the conversation is open when the host describes
    // it.
    std::string shown = ShowConversation(1);
    EXPECT_NE(shown.find("\ntls: TLSv1.3 TLS_"), std::string::npos) << shown;
    // No client-ca is configured here, so there is no client certificate to show.
    EXPECT_EQ(shown.find("client-certificate:"), std::string::npos) << shown;
    // Opening the stream creates the empty file, and that alone releases the client to send
    // "again".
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
        // The host holds the hello's pieces until it is whole, then hands them on.
        {"the ClientHello in pieces of 40 bytes", "--hello-piece 40", {"after", "pieces"}},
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
    // Shows first that the client did complete the handshake and then reset; without that the log
    // line would prove nothing about the case.
    ASSERT_TRUE(output.starts_with("handshake ok ") && output.ends_with("\nreset\n")) << output;
    // Conversation 1, the host's own address and port, then the client's address. The client's
    // port is picked by the kernel and is left out.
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
        // Each from an address of its own: the log has a line a second for each.
        {"the client does not trust the host's CA",
         "--source 127.0.0.2 --ca " + File("other-ca.pem"),
         "handshake failed: CERTIFICATE_VERIFY_FAILED", "tlsv1 alert unknown ca",
         "certificate_refused"},
        {"TLS 1.1", "--source 127.0.0.3 --tls1_1", "handshake failed", "unsupported protocol",
         "protocol_version"},
        {"a silent client", "--source 127.0.0.4 --silent", "closed", "not done within 1 second",
         "timeout"},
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
    Client plain = ConnectedClient(tlsPort_, "127.0.0.1", 0, "127.0.0.5");
    ASSERT_TRUE(SendAll(plain, "POST /echo WPX/1.0\r\nContent-Length: 2\r\n\r\nhi"));
    EXPECT_EQ(OutcomeBeforeClose(plain), ReadOutcome::Closed);
    EXPECT_TRUE(WaitForLogLine("plvk-host: TLS handshake from 127.0.0.5:"));
    EXPECT_TRUE(WaitForLogLine("failed: not a TLS handshake (first byte 0x50 'P') [not_tls]"));
    EXPECT_NE(Metrics().find(Failures("not_tls", 1)), std::string::npos);
    // The plain listener is untouched by all this.
    Client echo = ConnectedClient(host_.port);
    ASSERT_TRUE(SendAll(echo, "POST /echo WPX/1.0\r\nContent-Length: 2\r\n\r\nhi"));
    EXPECT_EQ(NextReply(echo).outcome, ReadOutcome::Reply);
}

TEST_F(TlsTest, AnExpiredServerCertificateIsRefusedByAVerifyingClient) {
    // The script signs this certificate with -1 days, so its end date is already past. The host
    // still starts with it; the refusal comes from the client.
    StartTls({}, TlsSection("expired"));
    std::string output = RunClient("--ca " + File("test-ca.pem") + " --send x");
    EXPECT_TRUE(output.starts_with("handshake failed: CERTIFICATE_VERIFY_FAILED")) << output;
    // The client's alert as the host logs it. OpenSSL's text for this alert says "sslv3" whatever
    // protocol was agreed.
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
        {"no client certificate", ca + " --source 127.0.0.2", "peer did not return a certificate",
         "no_client_certificate"},
        {"a certificate of another CA",
         ca + " --source 127.0.0.3 --cert " + File("stranger.pem") + " --key " +
             File("stranger.key"),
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
    // The signal goes out only after both renames, so the host does not load a new certificate
    // with the old key.
    ASSERT_EQ(std::rename(File("renewed.key").c_str(), File("server.key").c_str()), 0);
    kill(host_.pid, SIGHUP);
    // A client started before this line could still be given the old certificate.
    ASSERT_TRUE(WaitForLogLine("plvk-host: configuration reloaded"));
    EXPECT_NE(RunClient(ca).find("subject=CN=localhost,O=renewed\n"), std::string::npos);

    // The first client's connection dates from before the reload; its second request shows that it
    // is still served.
    std::ofstream(go) << "";
    output += OutputToTheEnd(live);
    pclose(live);
    EXPECT_NE(output.find("||after\n"), std::string::npos) << output;

    // A key others may read is refused, and the pair in force stays.
    ASSERT_EQ(::chmod(File("server.key").c_str(), 0644), 0);
    // The certificate is changed as well, so a reload that wrongly went through would be seen: the
    // next client would no longer find O=renewed.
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
        // Both the start and the "-t" check below must end with status 1 and give the same message
        // for the same file.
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
        // Rows share server.key, so the mode goes back to 0600 before another row or a later start
        // needs it.
        ASSERT_EQ(::chmod(File(std::string(row.key) + ".key").c_str(), 0600), 0);
    }
}

// show info lists the TLS and PROXY listeners beside the plain ones, each
// under its own key, as the log's start line names them.
TEST_F(TlsTest, ShowInfoListsEveryKindOfListener) {
    StartHost("proxy-listen = 127.0.0.1:0\n", TlsSection());
    const std::string prefix = "plvk-host: listening on ";
    std::string proxyLine = NextStdoutLine();
    std::string tlsLine = NextStdoutLine();
    ASSERT_TRUE(proxyLine.starts_with(prefix) && proxyLine.ends_with(" (PROXY protocol)"))
        << proxyLine;
    ASSERT_TRUE(tlsLine.starts_with(prefix) && tlsLine.ends_with(" (TLS)")) << tlsLine;
    auto addressOf = [&prefix](const std::string& line) {
        return line.substr(prefix.size(), line.find(" (") - prefix.size());
    };
    Client control = UnixConnectedClient(controlPath_);
    std::string info = Command(control, "show info");
    for (const std::string& line : {"\nlisten: 127.0.0.1:" + std::to_string(host_.port) + "\n",
                                    "\nproxy-listen: " + addressOf(proxyLine) + "\n",
                                    "\ntls-listen: " + addressOf(tlsLine) + "\n"})
        EXPECT_NE(info.find(line), std::string::npos) << line << " not in:\n" << info;
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// One blocking OpenSSL client: the handshake, one request and its reply,
// then it waits as an idle conversation does.
class IdleTlsClient {
public:
    IdleTlsClient(SSL_CTX* context, int port) : client_(ConnectedClient(port)) {
        if (client_.fd < 0) return;
        // The fixture's clients are non-blocking; this one waits in each call.
        fcntl(client_.fd, F_SETFL, fcntl(client_.fd, F_GETFL) & ~O_NONBLOCK);
        ssl_ = SSL_new(context);
        SSL_set_fd(ssl_, client_.fd);
        if (SSL_connect(ssl_) != 1) return;
        std::string request = wpx::RequestBytes("warm");
        if (SSL_write(ssl_, request.data(), static_cast<int>(request.size())) <= 0) return;
        std::string expected = wpx::ReplyBytes("warm");
        std::string got;
        char chunk[512];
        while (got.size() < expected.size()) {
            int count = SSL_read(ssl_, chunk, sizeof chunk);
            if (count <= 0) return;
            got.append(chunk, count);
        }
        answered_ = got == expected;
    }
    IdleTlsClient(const IdleTlsClient&) = delete;
    IdleTlsClient& operator=(const IdleTlsClient&) = delete;
    ~IdleTlsClient() {
        if (ssl_ != nullptr) SSL_free(ssl_);
    }
    bool Answered() const {
        return answered_;
    }

private:
    Client client_;
    SSL* ssl_ = nullptr;
    bool answered_ = false;
};

// A waiting TLS conversation keeps its few hundred bytes of OpenSSL state
// and its read-ahead, not OpenSSL's two 16 KiB record buffers.
TEST_F(TlsTest, AnIdleConversationAfterARequestHoldsLittleMemory) {
#ifdef PLVK_E2E_SANITIZED
    GTEST_SKIP() << "resident memory is not the host's own under a sanitizer";
#endif
    StartTls("", TlsSection());
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    constexpr int Conversations = 100;
    // The first ones grow the heap to what any conversation needs.
    std::vector<std::unique_ptr<IdleTlsClient>> clients;
    for (int i = 0; i < 10; ++i)
        clients.push_back(std::make_unique<IdleTlsClient>(context, tlsPort_));
    const long before = ResidentBytes(host_.pid);
    for (int i = 0; i < Conversations; ++i) {
        clients.push_back(std::make_unique<IdleTlsClient>(context, tlsPort_));
        ASSERT_TRUE(clients.back()->Answered()) << "conversation " << i;
    }
    const long after = ResidentBytes(host_.pid);
    long each = (after - before) / Conversations;
    RecordProperty("bytes_per_idle_tls_conversation", static_cast<int>(each));
    // About 27 KiB each with them given back (the session, its input, the
    // SSL object, the read-ahead); more than 50 KiB when they stay.
    EXPECT_LT(each, 40 * 1024) << "before " << before << " bytes, after " << after;
    clients.clear();
    SSL_CTX_free(context);
}

// What GET /ready on the metrics listener answers: its status line.
std::string ReadyStatus(int port) {
    Client checker = ConnectedClient(port);
    if (!SendAll(checker, "GET /ready HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return "(not sent)";
    bool closed = false;
    std::string answer = BytesUntilClose(checker, closed);
    return answer.substr(0, answer.find("\r\n"));
}

int MetricsPort(const std::string& info) {
    std::string_view prefix = "\nmetrics-listen: 127.0.0.1:";
    size_t at = info.find(prefix);
    return at == std::string::npos ? 0 : std::atoi(info.c_str() + at + prefix.size());
}

// A key path turned into a FIFO and back as fast as renames go, while
// SIGHUP comes every few milliseconds, then left a FIFO: no reload waits on
// it, the control socket, /ready and new connections are answered
// throughout, and the pair in force stays.
TEST_F(TlsTest, SigHupWithTheKeyRacedToAFifoLeavesTheHostAnswering) {
    StartTls({}, TlsSection() + "metrics-listen = 127.0.0.1:0\n");
    Client control = UnixConnectedClient(controlPath_);
    int metricsPort = MetricsPort(Command(control, "show info"));
    ASSERT_NE(metricsPort, 0);
    // Both stay reachable under names of their own: a reload stuck on the
    // FIFO is let go at the end by a writer, so that the host can stop.
    const std::string fifo = File("key.fifo");
    const std::string real = File("key.real");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::link(File("server.key").c_str(), real.c_str()), 0);
    auto putInPlace = [this](const std::string& name) {
        std::string spare = File("key.next");
        (void)::link(name.c_str(), spare.c_str());
        return ::rename(spare.c_str(), File("server.key").c_str()) == 0;
    };
    std::atomic<bool> racing{true};
    std::thread racer([&] {
        while (racing) {
            putInPlace(fifo);
            putInPlace(real);
        }
    });
    std::string answers;
    for (int round = 0; round < 20; ++round) {
        for (int signal = 0; signal < 5; ++signal) {
            kill(host_.pid, SIGHUP);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::string info = Command(control, "show info");
        if (info.find("\nuptime: ") == std::string::npos) {
            answers = "show info in round " + std::to_string(round) + ": " + info;
            break;
        }
    }
    racing = false;
    racer.join();
    EXPECT_EQ(answers, "");
    ASSERT_TRUE(putInPlace(fifo));
    kill(host_.pid, SIGHUP);
    EXPECT_TRUE(WaitForLogLine("plvk-host: configuration not reloaded: " + host_.configPath +
                               ":9: [TLS] key " + File("server.key") +
                               ": is a FIFO, not a regular file; the TLS certificate and key in "
                               "force stay"));
    EXPECT_NE(Command(control, "show info").find("\nuptime: "), std::string::npos);
    EXPECT_EQ(ReadyStatus(metricsPort), "HTTP/1.1 200 OK");
    EXPECT_NE(RunClient("--ca " + File("test-ca.pem") + " --send x").find("subject=CN=localhost\n"),
              std::string::npos);
    // Whatever still waits on the FIFO is let go; then the key is a file again.
    for (int tries = 0; tries < 10; ++tries) {
        int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(putInPlace(real));
}

// A client CA of a MiB takes OpenSSL some hundred milliseconds to load:
// the control socket answers meanwhile, and the reload after it.
TEST_F(TlsTest, AReloadThatLoadsALargeClientCaHoldsNoOtherAnswer) {
    std::string ca = FileText(File("test-ca.pem"));
    std::string large;
    while (large.size() + ca.size() <= (size_t{1} << 20)) large += ca;
    std::ofstream(File("large-ca.pem"), std::ios::binary) << large;
    StartTls({}, TlsSection("server", "client-ca = " + File("large-ca.pem") + "\n"));
    Client reloading = UnixConnectedClient(controlPath_);
    Client asking = UnixConnectedClient(controlPath_);
    ASSERT_TRUE(SendAll(reloading, "reload\n"));
    EXPECT_NE(Command(asking, "show info").find("\nuptime: "), std::string::npos);
    EXPECT_EQ(NextAnswer(reloading, milliseconds(0)), "(none)");
    EXPECT_EQ(NextAnswer(reloading),
              "ok: configuration reloaded; conversations take it up at their next request\n");
}

// The first bytes of a ClientHello and then nothing: one byte, or the
// record header and the start of the message.
const std::string_view StalledHellos[] = {
    std::string_view("\x16", 1),
    std::string_view("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11),
};

// Whether the host has closed or reset client, without waiting.
bool ClosedByTheHost(const Client& client) {
    char byte = 0;
    ssize_t got = ::recv(client.fd, &byte, 1, MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Clients that connect to a TLS listener and stall may hold a quarter of the
// host's descriptors, its default max-handshakes; those beyond are closed at
// once, and the plain listener and the control socket keep the rest.
TEST_F(TlsTest, StalledHandshakesLeaveDescriptorsForEveryoneElse) {
#ifdef PLVK_E2E_UBSAN
    // UndefinedBehaviorSanitizer's own checks need a free descriptor: in a
    // host that has none left they abort it with a false "invalid vptr".
    GTEST_SKIP() << "UndefinedBehaviorSanitizer fails wrongly when descriptors run out";
#endif
    constexpr int Descriptors = 200, Stalled = 300, Most = Descriptors / 4;
    StartTlsWithDescriptors(Descriptors, "header-timeout = 60\n", TlsSection());
    std::vector<Client> stalled;
    for (int i = 0; i < Stalled; ++i) {
        stalled.push_back(ConnectedClient(tlsPort_));
        ASSERT_GE(stalled.back().fd, 0);
        ASSERT_TRUE(SendAll(stalled.back(), StalledHellos[i % 2]));
    }
    Client plain = ConnectedClient(host_.port);
    ASSERT_TRUE(SendAll(plain, "POST /echo WPX/1.0\r\nContent-Length: 2\r\n\r\nhi"));
    EXPECT_EQ(NextReply(plain).outcome, ReadOutcome::Reply);
    ASSERT_TRUE(
        MetricsReach("plvk_conversations_refused_total " + std::to_string(Stalled - Most) + "\n"));
    EXPECT_NE(Metrics().find("plvk_tls_handshakes_in_progress " + std::to_string(Most) + "\n"),
              std::string::npos);
    EXPECT_EQ(Info("tls-handshakes"), std::to_string(Most));
    EXPECT_EQ(Info("tls-max-handshakes"), std::to_string(Most));
    // The plain client's alone: a handshake is not a conversation yet.
    EXPECT_EQ(Info("conversations"), "1");
    int closed = 0;
    for (const Client& client : stalled) closed += ClosedByTheHost(client);
    EXPECT_EQ(closed, Stalled - Most);
    EXPECT_TRUE(WaitForLogLine("to the TLS listener 127.0.0.1:" + std::to_string(tlsPort_) +
                               " refused: max-handshakes (" + std::to_string(Most) +
                               ") under way"));
    // Once they go, their places are free again.
    stalled.clear();
    ASSERT_TRUE(MetricsReach("plvk_tls_handshakes_in_progress 0\n"));
    std::string output = RunClient("--ca " + File("test-ca.pem") + " --send after");
    EXPECT_NE(output.find("||after\n"), std::string::npos) << output;
}

// A sanitizer's allocator adds its own to every block.
#ifdef PLVK_E2E_SANITIZED
constexpr bool MemoryIsTheHosts = false;
#else
constexpr bool MemoryIsTheHosts = true;
#endif

// CPU time the process has used, user and system, in clock ticks.
long CpuTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    // State is field 3; utime and stime are 14 and 15.
    for (int at = 3; at <= 15 && fields >> field; ++at)
        if (at >= 14) ticks += std::stol(field);
    return ticks;
}

// Until its ClientHello is whole a connection holds no TLS state: a
// kilobyte or so, where OpenSSL's buffers took over 40; and waiting for the
// rest of it costs no CPU.
TEST_F(TlsTest, AStalledHandshakeCostsLittleMemoryAndNoCpu) {
    constexpr int Stalled = 500;
    constexpr long MostBytesEach = 8 * 1024;
    StartTls("header-timeout = 60\n", TlsSection());
    // What every connection shares comes first: OpenSSL's, the loops'.
    ASSERT_NE(RunClient("--send warm").find("||warm\n"), std::string::npos);
    const long before = ResidentBytes(host_.pid);
    std::vector<Client> stalled;
    for (int i = 0; i < Stalled; ++i) {
        stalled.push_back(ConnectedClient(tlsPort_));
        ASSERT_GE(stalled.back().fd, 0);
        ASSERT_TRUE(SendAll(stalled.back(), StalledHellos[i % 2]));
    }
    ASSERT_TRUE(MetricsReach("plvk_tls_handshakes_in_progress " + std::to_string(Stalled) + "\n"));
    // The last bytes sent have been read: a plain request after them is
    // answered on the same loops.
    Client plain = ConnectedClient(host_.port);
    ASSERT_TRUE(SendAll(plain, "POST /echo WPX/1.0\r\nContent-Length: 2\r\n\r\nhi"));
    EXPECT_EQ(NextReply(plain).outcome, ReadOutcome::Reply);
    const long after = ResidentBytes(host_.pid);
    if (MemoryIsTheHosts) {
        EXPECT_LT(after - before, Stalled * MostBytesEach)
            << (after - before) / Stalled << " bytes each";
    }
    // A wait that kept waking would use a core for each worker.
    const long ticks = CpuTicks(host_.pid);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_LT(CpuTicks(host_.pid) - ticks, sysconf(_SC_CLK_TCK) / 4);
}

// The numbers in log lines that hold back others from address: the lines
// written, and those they say were held.
struct PacedLines {
    int written = 0;
    long held = 0;
};

long NumberBefore(const std::string& line, size_t at) {
    size_t begin = at;
    while (begin > 0 && std::isdigit(static_cast<unsigned char>(line[begin - 1]))) --begin;
    return begin == at ? 0 : std::stol(line.substr(begin, at - begin));
}

PacedLines PacedLinesFor(const std::vector<std::string>& lines, const std::string& address,
                         const std::string& what = "TLS handshake from ") {
    PacedLines paced;
    const std::string failed = what + address + ":";
    const std::string more = " more like the last line for " + address + " not written";
    const std::string suffix = " more like it since the last such line)";
    for (const std::string& line : lines) {
        if (size_t at = line.find(more); at != std::string::npos) {
            paced.held += NumberBefore(line, at);
            continue;
        }
        if (line.find(failed) == std::string::npos) continue;
        ++paced.written;
        if (size_t at = line.find(suffix); at != std::string::npos)
            paced.held += NumberBefore(line, at);
    }
    return paced;
}

// A burst of port probes and broken handshakes from one address writes a
// line a second and says how many it held back; the metrics count each.
TEST_F(TlsTest, FailedHandshakesAreLoggedOnceASecondAndAllCounted) {
    constexpr int Probes = 2000, Broken = 300;
    StartTls({}, TlsSection());
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < Probes; ++i) ASSERT_GE(ConnectedClient(tlsPort_).fd, 0);
    // A whole record, too short for a ClientHello.
    const std::string_view broken("\x16\x03\x01\x00\x08\x01\x00\x00\x04\x03\x03\x00\x00", 13);
    for (int i = 0; i < Broken; ++i) {
        Client client = ConnectedClient(tlsPort_);
        ASSERT_TRUE(SendAll(client, broken));
        bool closed = false;
        BytesUntilClose(client, closed);
        ASSERT_TRUE(closed);
    }
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
    EXPECT_TRUE(MetricsReach(Failures("closed_silent", Probes)));
    EXPECT_TRUE(MetricsReach(Failures("other", Broken)));
    EXPECT_NE(Metrics().find(Failures("closed", 0)), std::string::npos);
    ASSERT_TRUE(WaitForLogLine(" more like the last line for 127.0.0.1 not written"));
    std::vector<std::string> lines = LogLines();
    PacedLines paced = PacedLinesFor(lines, "127.0.0.1");
    EXPECT_LE(paced.written, seconds + 2) << FileText(host_.logPath);
    EXPECT_EQ(paced.written + paced.held, Broken) << FileText(host_.logPath);
}

// PROXY TLS listeners: the header a balancer writes, then the client's own
// handshake, passed through.
using namespace std::string_literals;

std::string Hex(std::string_view bytes) {
    static constexpr char Digits[] = "0123456789abcdef";
    std::string hex;
    for (char byte : bytes) {
        hex += Digits[static_cast<unsigned char>(byte) >> 4];
        hex += Digits[static_cast<unsigned char>(byte) & 0xf];
    }
    return hex;
}

// PROXY TCP4 from 192.0.2.8:40002 to 127.0.0.1:443, version 2.
const std::string V2From192028 = "\r\n\r\n\0\r\nQUIT\n"s + "\x21\x11\x00\x0c"s +
                                 "\xc0\x00\x02\x08"s + "\x7f\x00\x00\x01"s + "\x9c\x42\x01\xbb"s;

std::string V1From(std::string_view address, int port) {
    return "PROXY TCP4 " + std::string(address) + " 127.0.0.1 " + std::to_string(port) + " 443\r\n";
}

class ProxyTlsTest : public TlsTest {
protected:
    void StartProxyTls(std::string_view hostLines) {
        std::string sections = TlsSection();
        sections.replace(sections.find("listen = "), 6, "proxy-listen");
        StartHost(hostLines, sections);
        std::string line = NextStdoutLine();
        std::string_view prefix = "plvk-host: listening on 127.0.0.1:";
        ASSERT_TRUE(line.starts_with(prefix) && line.ends_with(" (PROXY protocol, TLS)")) << line;
        tlsPort_ = std::stoi(line.substr(prefix.size()));
    }
    std::string Listener() const {
        return "the PROXY TLS listener 127.0.0.1:" + std::to_string(tlsPort_);
    }
};

TEST_F(ProxyTlsTest, AnythingButAGoodHeaderFromAProxyInProxyFromIsRefusedBeforeTheHandshake) {
    StartProxyTls("proxy-from = 127.0.0.1 127.0.0.3\ndeny = 192.0.2.66\n");
    struct Row {
        const char* name;
        std::string arguments;
        std::string logged;  // the host's line, from its start
    } rows[] = {
        {"a bad header", "--proxy " + Hex("PROXY TCP9 nonsense\r\n"),
         "bad PROXY header from 127.0.0.1:"},
        // The ClientHello is read as a header, and no TLS state is built for it.
        {"a TLS client without a header", "--source 127.0.0.3", "bad PROXY header from 127.0.0.3:"},
        {"a good header from a proxy not in proxy-from",
         "--source 127.0.0.2 --proxy " + Hex(V1From("192.0.2.7", 40001)),
         "connection from 127.0.0.2:"},
        {"a good header whose source is in deny", "--proxy " + Hex(V1From("192.0.2.66", 40066)),
         "connection from 192.0.2.66:40066 to " + Listener() + " refused: in [Host] deny"},
        {"a good header, then TLS 1.1", "--tls1_1 --proxy " + Hex(V1From("192.0.2.9", 40009)),
         "TLS handshake from 192.0.2.9:40009 on " + Listener() + " failed: "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string output = RunClient(row.arguments + " --send x");
        EXPECT_TRUE(output.starts_with("handshake failed")) << output;
        EXPECT_TRUE(WaitForLogLine("plvk-host: " + row.logged)) << FileText(host_.logPath);
    }
    EXPECT_TRUE(WaitForLogLine(" on " + Listener() + ": wrong signature; connection closed"));
    EXPECT_TRUE(WaitForLogLine(" to " + Listener() + " refused: not in [Host] proxy-from"));
    std::string metrics = Metrics();
    for (const std::string& line :
         {"plvk_proxy_header_failures_total 2\n"s, "plvk_refused_total{reason=\"proxy_from\"} 1\n"s,
          "plvk_refused_total{reason=\"deny\"} 1\n"s, Failures("protocol_version", 1),
          Failures("not_tls", 0), Failures("closed", 0), Failures("closed_silent", 0),
          "plvk_tls_handshakes_total 0\n"s})
        EXPECT_NE(metrics.find(line), std::string::npos) << line << " not in:\n" << metrics;
    EXPECT_EQ(Info("tls-handshakes"), "0");
}

TEST_F(ProxyTlsTest, AGoodHeaderThenAHandshakeIsServedAsTheHeadersSource) {
    StartProxyTls({});
    struct Row {
        const char* name;
        std::string header;
        const char* client;
    } rows[] = {
        {"v1", V1From("192.0.2.7", 40001), "192.0.2.7:40001"},
        {"v2", V2From192028, "192.0.2.8:40002"},
    };
    int id = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string proxy = " --proxy " + Hex(row.header);
        std::string output = RunClient("--ca " + File("test-ca.pem") + " --send hello" + proxy);
        EXPECT_TRUE(output.starts_with("handshake ok TLSv1.3 ")) << output;
        EXPECT_NE(output.find("||hello\n"), std::string::npos) << output;
        // A request cut short leaves a line with the conversation's tag.
        output = RunClient("--together --cut-and-reset" + proxy);
        EXPECT_TRUE(output.ends_with("\nreset\n")) << output;
        id += 2;
        std::string tag = "plvk-host: [" + std::to_string(id) +
                          ":127.0.0.1:" + std::to_string(tlsPort_) + ":" + row.client + "]";
        EXPECT_TRUE(WaitForLogLine(tag)) << tag << "\n" << FileText(host_.logPath);
    }
    EXPECT_NE(Metrics().find("plvk_tls_handshakes_total 4\n"), std::string::npos);
    EXPECT_EQ(Info("tls-proxy-listen"), "127.0.0.1:" + std::to_string(tlsPort_));
    EXPECT_EQ(Info("tls-listen"), "none");
}

// A proxy that sends broken headers in a burst: a line a second, and each counted.
TEST_F(ProxyTlsTest, BadHeadersAreLoggedOnceASecondAndAllCounted) {
    constexpr int Broken = 300;
    StartProxyTls({});
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < Broken; ++i) {
        Client client = ConnectedClient(tlsPort_);
        ASSERT_TRUE(SendAll(client, "PROXY TCP9 nonsense\r\n"));
        bool closed = false;
        BytesUntilClose(client, closed);
        ASSERT_TRUE(closed);
    }
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
    EXPECT_TRUE(MetricsReach("plvk_proxy_header_failures_total " + std::to_string(Broken) + "\n"));
    ASSERT_TRUE(WaitForLogLine(" more like the last line for 127.0.0.1 not written"));
    PacedLines paced = PacedLinesFor(LogLines(), "127.0.0.1", "bad PROXY header from ");
    EXPECT_LE(paced.written, seconds + 2) << FileText(host_.logPath);
    EXPECT_EQ(paced.written + paced.held, Broken) << FileText(host_.logPath);
}

// A TLS client whose bytes go through memory, so that the test says when
// each part of its handshake reaches the host.
class SteppedTlsClient {
public:
    SteppedTlsClient(SSL_CTX* context, int port)
        : client_(ConnectedClient(port)),
          ssl_(SSL_new(context)),
          fromHost_(BIO_new(BIO_s_mem())),
          toHost_(BIO_new(BIO_s_mem())) {
        SSL_set_bio(ssl_, fromHost_, toHost_);
        SSL_set_connect_state(ssl_);
        (void)SSL_do_handshake(ssl_);
    }
    SteppedTlsClient(const SteppedTlsClient&) = delete;
    SteppedTlsClient& operator=(const SteppedTlsClient&) = delete;
    ~SteppedTlsClient() {
        SSL_free(ssl_);
    }

    // The first count bytes of the ClientHello, and nothing after them.
    bool SendHelloStart(size_t count) {
        std::string hello = Outgoing();
        held_ = hello.substr(count);
        return SendAll(client_, hello.substr(0, count));
    }
    // The rest of the handshake, then request: its reply, or empty.
    std::string FinishAndAsk(const std::string& request) {
        if (!SendAll(client_, held_)) return {};
        while (SSL_is_init_finished(ssl_) == 0)
            if (!Flush() || !Receive() || (SSL_do_handshake(ssl_) != 1 && !Retry())) return {};
        if (SSL_write(ssl_, request.data(), static_cast<int>(request.size())) <= 0 || !Flush())
            return {};
        std::string reply;
        char chunk[512];
        for (;;) {
            int count = SSL_read(ssl_, chunk, sizeof chunk);
            if (count > 0) reply.append(chunk, static_cast<size_t>(count));
            ReadResult whole = WholeReply(reply);
            if (whole.outcome == ReadOutcome::Reply) return whole.reply;
            if (count <= 0 && (!Retry() || !Receive())) return {};
        }
    }
    Client& Socket() {
        return client_;
    }

private:
    static ReadResult WholeReply(const std::string& bytes) {
        size_t end = bytes.find("\r\n\r\n");
        size_t length = bytes.find("Content-Length: ");
        if (end == std::string::npos || length == std::string::npos) return {};
        size_t whole = end + 4 + std::stoul(bytes.substr(length + 16));
        if (bytes.size() < whole) return {};
        return {ReadOutcome::Reply, bytes.substr(0, whole)};
    }
    bool Retry() const {
        return BIO_should_retry(SSL_get_rbio(ssl_)) != 0;
    }
    std::string Outgoing() {
        std::string bytes;
        char chunk[4096];
        for (int count = 0; (count = BIO_read(toHost_, chunk, sizeof chunk)) > 0;)
            bytes.append(chunk, static_cast<size_t>(count));
        return bytes;
    }
    bool Flush() {
        std::string bytes = Outgoing();
        return bytes.empty() || SendAll(client_, bytes);
    }
    // What the host sent next, within the wait limit.
    bool Receive() {
        pollfd readable{client_.fd, POLLIN, 0};
        if (::poll(&readable, 1, static_cast<int>(WaitLimit.count())) != 1) return false;
        char chunk[16384];
        ssize_t count = ::recv(client_.fd, chunk, sizeof chunk, 0);
        if (count <= 0) return false;
        BIO_write(fromHost_, chunk, static_cast<int>(count));
        return true;
    }

    Client client_;
    SSL* ssl_;
    BIO* fromHost_;  // the SSL object owns both
    BIO* toHost_;
    std::string held_;
};

// A client halfway through its ClientHello when the stop comes is not
// dropped: it finishes the handshake, its request is answered, and the stop
// ends then, well before the grace time.
TEST_F(TlsTest, AClientInItsHandshakeAtTheStopIsAnswered) {
    StartTls("header-timeout = 1\ngrace-seconds = 120\n", TlsSection());
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SteppedTlsClient halfway(context, tlsPort_);
    ASSERT_TRUE(halfway.SendHelloStart(10));
    // Answered, so accepted, after it: accept takes them in order.
    ASSERT_TRUE(IdleTlsClient(context, tlsPort_).Answered());
    kill(host_.pid, SIGTERM);
    ASSERT_TRUE(WaitForLogLine("plvk-host: stopping; ")) << FileText(host_.logPath);
    EXPECT_EQ(halfway.FinishAndAsk(wpx::RequestBytes("after the stop")),
              wpx::ReplyBytes("after the stop"));
    bool closed = false;
    BytesUntilClose(halfway.Socket(), closed);
    EXPECT_TRUE(closed);
    ExpectCleanExitBy(Clock::now() + WaitLimit);
    SSL_CTX_free(context);
}

}  // namespace
}  // namespace e2e
