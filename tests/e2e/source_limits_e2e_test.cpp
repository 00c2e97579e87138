// Per-source limits: live conversations and new ones a second for each
// client source, at accept on plain and TLS listeners and right after the
// header on PROXY ones; a reload changes them for new conversations only.
#include <sys/resource.h>
#include <sys/socket.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "host_fixture.h"
#include "tools/wpx_wire.h"

namespace e2e {
namespace {

using namespace std::string_literals;

// A client from source that asks for one echo: Reply when served, Closed
// when the host refused it.
ReadOutcome Tried(int port, const char* source, const std::string& header = {}) {
    Client client = ConnectedClient(port, "127.0.0.1", AF_INET, source);
    if (client.fd < 0) return ReadOutcome::Malformed;
    if (!SendAll(client, header + wpx::RequestBytes("try"))) return ReadOutcome::Closed;
    return NextReply(client).outcome;
}

// A served client left open: a live conversation.
Client Live(int port, const char* source, const std::string& header = {}) {
    Client client = ConnectedClient(port, "127.0.0.1", AF_INET, source);
    if (client.fd >= 0 && SendAll(client, header + wpx::RequestBytes("live")) &&
        NextReply(client).reply == wpx::ReplyBytes("live"))
        return client;
    return Client();
}

// Tries until one is served and left open: conversations that ended may
// still be ending.
Client LiveWithin(int port, const char* source, milliseconds limit = WaitLimit) {
    for (Clock::time_point deadline = Clock::now() + limit; Clock::now() < deadline;) {
        Client client = Live(port, source);
        if (client.fd >= 0) return client;
        std::this_thread::sleep_for(milliseconds(20));
    }
    return Client();
}

class SourceLimitsTest : public HostTest {
protected:
    void Start(const std::string& hostLines, const std::string& sections = {}) {
        controlPath_ = host_.dir + "/control.sock";
        StartHost(hostLines, sections + "[Control]\nsocket = " + controlPath_ + "\n");
    }
    std::string Control(const std::string& line) {
        Client control = UnixConnectedClient(controlPath_);
        return Command(control, line);
    }
    int LogLinesWith(const std::string& text) {
        int count = 0;
        for (const std::string& line : LogLines()) count += line.find(text) != std::string::npos;
        return count;
    }
    std::string controlPath_;
};

// Room for this many sockets on each side of the test, or a skip.
bool RoomForSockets(rlim_t wanted) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur >= wanted) return true;
    if (limit.rlim_max < wanted) return false;
    limit.rlim_cur = wanted;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Without the per-source limit the first source would take every place
// max-conversations leaves, and the second would be refused.
TEST_F(SourceLimitsTest, OneSourceWithThousandsOfConversationsCannotCrowdOutAnother) {
    if (!RoomForSockets(4000)) GTEST_SKIP() << "fewer than 4000 descriptors allowed";
    Start("max-conversations = 1600\nmax-conversations-per-source = 1500\n");
    std::vector<Client> live;
    for (int i = 0; i < 1500; ++i) {
        live.push_back(Live(host_.port, "127.0.0.1"));
        ASSERT_GE(live.back().fd, 0) << "conversation " << i;
    }
    for (int i = 0; i < 100; ++i) ASSERT_EQ(Tried(host_.port, "127.0.0.1"), ReadOutcome::Closed);
    for (int i = 0; i < 50; ++i) {
        live.push_back(Live(host_.port, "127.0.0.2"));
        ASSERT_GE(live.back().fd, 0) << "the second source's conversation " << i;
    }
    std::string sources = Control("show sources");
    EXPECT_NE(sources.find("\nsource=127.0.0.1 conversations=1500 "), std::string::npos) << sources;
    EXPECT_NE(sources.find("\nsource=127.0.0.2 conversations=50 "), std::string::npos) << sources;
    EXPECT_NE(
        Control("show metrics").find("plvk_refused_total{reason=\"source_conversations\"} 100"),
        std::string::npos);
    // A hundred refusals within a second or two: a line or two, the rest counted.
    ASSERT_TRUE(
        WaitForLogLine("to the listener 127.0.0.1:" + std::to_string(host_.port) +
                       " refused: source 127.0.0.1 at [Host] max-conversations-per-source (1500)"));
    EXPECT_LE(LogLinesWith("refused: source 127.0.0.1 at"), 3);
}

TEST_F(SourceLimitsTest, ASourceOverItsRateIsRefusedAndComesBackWhenTheRateFalls) {
    Start("new-conversations-per-second-per-source = 1\nnew-conversations-burst = 5\n");
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Tried(host_.port, "127.0.0.1"), ReadOutcome::Reply) << i;
    Clock::time_point spent = Clock::now();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Tried(host_.port, "127.0.0.1"), ReadOutcome::Closed) << i;
    EXPECT_EQ(Tried(host_.port, "127.0.0.2"), ReadOutcome::Reply);
    EXPECT_TRUE(WaitForLogLine(
        "refused: source 127.0.0.1 over [Host] new-conversations-per-second-per-source (1, burst "
        "5)"));
    // A second on, the source has earned one conversation again, not two.
    std::this_thread::sleep_until(spent + milliseconds(1100));
    EXPECT_EQ(Tried(host_.port, "127.0.0.1"), ReadOutcome::Reply);
    if (Clock::now() - spent < milliseconds(1900)) {
        EXPECT_EQ(Tried(host_.port, "127.0.0.1"), ReadOutcome::Closed);
    }
    std::string metrics = Control("show metrics");
    EXPECT_NE(metrics.find("plvk_refused_total{reason=\"source_rate\"} "), std::string::npos);
    EXPECT_EQ(metrics.find("plvk_refused_total{reason=\"source_rate\"} 0\n"), std::string::npos)
        << metrics;
    // The last conversation ends a moment after its client has its reply.
    const std::regex ended(
        "\nsource=127\\.0\\.0\\.1 conversations=0 new-10s=[56] "
        "refused-10s=[2-4]\n");
    std::string sources;
    for (Clock::time_point deadline = Clock::now() + milliseconds(5000); Clock::now() < deadline;
         std::this_thread::sleep_for(milliseconds(20))) {
        sources = Control("show sources");
        if (std::regex_search(sources, ended)) break;
    }
    EXPECT_TRUE(std::regex_search(sources, ended)) << sources;
    std::string info = Control("show info");
    EXPECT_TRUE(std::regex_search(
        info, std::regex("\nrequest-rate: 1s=[0-9.]+ 10s=[0-9.]+ 60s=[0-9.]+\n"
                         "conversation-rate: 1s=[0-9.]+ 10s=[0-9.]+ 60s=[1-9][0-9.]*\n")))
        << info;
}

TEST_F(SourceLimitsTest, AReloadThatLowersALimitLeavesLiveConversationsAlone) {
    Start("max-conversations-per-source = 10\n");
    std::vector<Client> live;
    for (int i = 0; i < 8; ++i) {
        live.push_back(Live(host_.port, "127.0.0.1"));
        ASSERT_GE(live.back().fd, 0);
    }
    WriteFileAtomically(host_.configPath,
                        ConfigText(host_.dir, "max-conversations-per-source = 3\n",
                                   "[Control]\nsocket = " + controlPath_ + "\n"));
    kill(host_.pid, SIGHUP);
    ASSERT_TRUE(WaitForLogLine("plvk-host: configuration reloaded"));
    for (Client& client : live) {
        ASSERT_TRUE(SendAll(client, wpx::RequestBytes("still")));
        EXPECT_EQ(NextReply(client).reply, wpx::ReplyBytes("still"));
    }
    EXPECT_EQ(Tried(host_.port, "127.0.0.1"), ReadOutcome::Closed);
    EXPECT_TRUE(
        WaitForLogLine("refused: source 127.0.0.1 at [Host] max-conversations-per-source (3)"));
    // Below the new limit again, the source gets new conversations up to it.
    live.resize(2);
    live.push_back(LiveWithin(host_.port, "127.0.0.1"));
    ASSERT_GE(live.back().fd, 0);
    EXPECT_EQ(Tried(host_.port, "127.0.0.1"), ReadOutcome::Closed);
}

// Every connection comes from the proxy's 127.0.0.1: the headers' sources
// are counted, each IPv6 one by its /64, and the proxy's own address is not.
TEST_F(SourceLimitsTest, APROXYListenerCountsTheHeadersSource) {
    Start("proxy-listen = 127.0.0.1:0\nmax-conversations-per-source = 2\n");
    std::smatch found;
    std::string line = NextStdoutLine();
    ASSERT_TRUE(std::regex_search(line, found, std::regex(R"(127\.0\.0\.1:(\d+) \(PROXY)")))
        << line;
    const int proxyPort = std::stoi(found[1]);
    const std::string v6Prefix = "\x20\x01\x0d\xb8\x00\x01\x00\x02"s;
    struct Row {
        const char* name;
        std::string header;
        bool served;
    } rows[] = {
        {"v1, a first", "PROXY TCP4 192.0.2.7 192.0.2.1 40001 9470\r\n", true},
        {"v2, the same source", V2Header(0x11, "\xc0\x00\x02\x07"s), true},
        {"v1, the same source a third time", "PROXY TCP4 192.0.2.7 192.0.2.1 40002 9470\r\n",
         false},
        {"v2, the same a fourth", V2Header(0x11, "\xc0\x00\x02\x07"s), false},
        {"v1, another source", "PROXY TCP4 198.51.100.7 192.0.2.1 40001 9470\r\n", true},
        {"v1 TCP6, a /64", "PROXY TCP6 2001:db8:1:2::1 ::1 40001 9470\r\n", true},
        {"v2 IPv6, another address of it", V2Header(0x21, v6Prefix + std::string(7, '\0') + '\x02'),
         true},
        {"v1 TCP6, a third of it", "PROXY TCP6 2001:db8:1:2:ffff::3 ::1 40001 9470\r\n", false},
        {"v1 TCP6, the next /64", "PROXY TCP6 2001:db8:1:3::1 ::1 40001 9470\r\n", true},
    };
    std::vector<Client> live;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.served) {
            live.push_back(Live(proxyPort, "127.0.0.1", row.header));
            EXPECT_GE(live.back().fd, 0);
        } else {
            EXPECT_EQ(Tried(proxyPort, "127.0.0.1", row.header), ReadOutcome::Closed);
        }
    }
    EXPECT_TRUE(
        WaitForLogLine("plvk-host: connection from 192.0.2.7:40002 to the PROXY listener "
                       "127.0.0.1:" +
                       std::to_string(proxyPort) + " refused: source 192.0.2.7 at"));
    EXPECT_TRUE(WaitForLogLine("refused: source 2001:db8:1:2::/64 at"));
    // Six conversations through the proxy: its own address is at none of them.
    EXPECT_EQ(Tried(host_.port, "127.0.0.1"), ReadOutcome::Reply);
    // That one on the plain listener was counted; it may still be ending.
    std::string sources = Control("show sources");
    for (Clock::time_point deadline = Clock::now() + WaitLimit;
         sources.find("source=127.0.0.1 conversations=1") != std::string::npos &&
         Clock::now() < deadline;
         sources = Control("show sources"))
        std::this_thread::sleep_for(milliseconds(10));
    for (const char* shown :
         {"\nsource=192.0.2.7 conversations=2 new-10s=2 refused-10s=2\n",
          "\nsource=2001:db8:1:2::/64 conversations=2 new-10s=2 refused-10s=1\n",
          "\nsource=198.51.100.7 conversations=1 ",
          "\nsource=2001:db8:1:3::/64 conversations=1 "}) {
        EXPECT_NE(sources.find(shown), std::string::npos) << shown << " in\n" << sources;
    }
    EXPECT_EQ(sources.find("source=127.0.0.1 conversations=1"), std::string::npos) << sources;
}

// One self-signed certificate for the TLS listener; clients do not verify it.
constexpr const char* MakeCertificate =
    "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 "
    "-subj /CN=localhost -keyout server.key -out server.pem >certificate.log 2>&1 && "
    "chmod 600 server.key";

// Refused before the handshake: the refused client costs no key exchange.
// One whose handshake fails gives its place back.
TEST_F(SourceLimitsTest, ATLSListenerCountsAtAcceptBeforeTheHandshake) {
    if (std::string(PLVK_PYTHON3).empty()) GTEST_SKIP() << "no python3";
    std::string make = "cd '" + host_.dir + "' && " + MakeCertificate;
    if (std::system(make.c_str()) != 0) GTEST_SKIP() << "no openssl to make a certificate";
    Start("max-conversations-per-source = 2\n",
          "[TLS]\nlisten = 127.0.0.1:0\ncertificate = " + host_.dir +
              "/server.pem\nkey = " + host_.dir + "/server.key\n");
    std::string line = NextStdoutLine();
    std::smatch found;
    ASSERT_TRUE(std::regex_search(line, found, std::regex(R"(127\.0\.0\.1:(\d+) \(TLS\))")))
        << line;
    const int tlsPort = std::stoi(found[1]);
    auto client = [&](const std::string& arguments) {
        return std::string(PLVK_PYTHON3) + " -W ignore " + PLVK_TLS_CLIENT + " " +
               std::to_string(tlsPort) + " " + arguments + " 2>&1";
    };
    auto run = [&](const std::string& arguments) {
        std::string output;
        FILE* pipe = popen(client(arguments).c_str(), "r");
        if (pipe == nullptr) return std::string("(no client)");
        char buffer[4096];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
        pclose(pipe);
        return output;
    };
    // Two live conversations from 127.0.0.1, each waiting after its first reply.
    std::string go = host_.dir + "/go";
    std::vector<FILE*> waiting;
    for (int i = 0; i < 2; ++i) {
        waiting.push_back(popen(client("--send a --send b --wait-for " + go).c_str(), "r"));
        ASSERT_NE(waiting.back(), nullptr);
        char buffer[4096];
        std::string output;
        while (output.find("waiting\n") == std::string::npos &&
               std::fgets(buffer, sizeof buffer, waiting.back()) != nullptr)
            output += buffer;
        ASSERT_NE(output.find("handshake ok "), std::string::npos) << output;
    }
    EXPECT_NE(run("--send c").find("handshake failed"), std::string::npos);
    EXPECT_TRUE(
        WaitForLogLine("to the TLS listener 127.0.0.1:" + std::to_string(tlsPort) +
                       " refused: source 127.0.0.1 at [Host] max-conversations-per-source"));
    std::string metrics = Control("show metrics");
    EXPECT_NE(metrics.find("plvk_refused_total{reason=\"source_conversations\"} 1\n"),
              std::string::npos);
    EXPECT_NE(metrics.find("plvk_tls_handshake_failures_total{reason=\"closed\"} 0\n"),
              std::string::npos)
        << metrics;
    EXPECT_NE(run("--source 127.0.0.2 --send d").find("reply: WPX/1.0 200"), std::string::npos);
    // Three handshakes that fail from 127.0.0.3, one after the other; had
    // any kept its place, the last real one would be refused.
    for (int i = 0; i < 3; ++i) {
        Client plain = ConnectedClient(tlsPort, "127.0.0.1", AF_INET, "127.0.0.3");
        ASSERT_TRUE(SendAll(plain, wpx::RequestBytes("not TLS")));
        EXPECT_EQ(OutcomeBeforeClose(plain), ReadOutcome::Closed);
    }
    EXPECT_TRUE(WaitForLogLine("[not_tls]"));
    std::string served;
    for (Clock::time_point deadline = Clock::now() + WaitLimit;
         served.find("reply: ") == std::string::npos && Clock::now() < deadline;)
        served = run("--source 127.0.0.3 --send e --send f");
    EXPECT_NE(served.find("reply: WPX/1.0 200"), std::string::npos) << served;
    std::ofstream(go) << "";
    for (FILE* pipe : waiting) pclose(pipe);
}

}  // namespace
}  // namespace e2e
