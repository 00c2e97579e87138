// [Host] allow and deny at accept, on plain and PROXY listeners, and
// [Control] metrics-allow before the metrics listener.
#include <sys/socket.h>

#include <regex>
#include <string>

#include "host_fixture.h"
#include "tools/wpx_wire.h"

namespace e2e {
namespace {

using namespace std::string_literals;

// Compares the whole reply, so a connection that the host closes without answering gives false.
bool Served(Client& client) {
    return SendAll(client, wpx::RequestBytes("hello")) &&
           NextReply(client).reply == wpx::ReplyBytes("hello");
}

class AddressListTest : public HostTest {};

TEST_F(AddressListTest, AllowAndDenyDecideAtAcceptForEachSource) {
    struct Row {
        const char* name;
        const char* lists;   // [Host] lines
        const char* source;  // the client's own address
        int family;
        const char* refusal;  // nullptr: served
    } rows[] = {
        {"no lists", "", "127.0.0.2", AF_INET, nullptr},
        {"denied", "deny = 127.0.0.2\n", "127.0.0.2", AF_INET, "in [Host] deny"},
        {"not denied", "deny = 127.0.0.2\n", "127.0.0.3", AF_INET, nullptr},
        {"allowed", "allow = 127.0.0.0/30\n", "127.0.0.3", AF_INET, nullptr},
        {"not allowed", "allow = 127.0.0.0/30\n", "127.0.0.4", AF_INET, "not in [Host] allow"},
        {"deny wins over allow", "allow = 127.0.0.0/8\ndeny = 127.0.0.5/32\n", "127.0.0.5", AF_INET,
         "in [Host] deny"},
        {"IPv6 allowed", "allow = ::1/128\n", "::1", AF_INET6, nullptr},
        {"IPv6 denied", "deny = ::/0\n", "::1", AF_INET6, "in [Host] deny"},
        {"IPv6 not in an IPv4 allow", "allow = 127.0.0.0/8\n", "::1", AF_INET6,
         "not in [Host] allow"},
        // Blocks written as IPv4-mapped IPv6 are the IPv4 blocks they map.
        {"denied as mapped", "deny = ::ffff:127.0.0.2\n", "127.0.0.2", AF_INET, "in [Host] deny"},
        {"allowed as mapped", "allow = ::ffff:127.0.0.0/126\n", "127.0.0.3", AF_INET, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const bool six = row.family == AF_INET6;
        if (six && !Ipv6LoopbackUsable()) GTEST_SKIP() << "no IPv6 loopback here";
        StartHost(row.lists, {}, six ? "[::1]:0" : "127.0.0.1:0");
        Client client =
            ConnectedClient(host_.port, six ? "::1" : "127.0.0.1", row.family, row.source);
        // Holds for refused rows too: the connection itself succeeds, and the refusal shows as a
        // close before any reply.
        ASSERT_GE(client.fd, 0);
        if (row.refusal == nullptr) {
            EXPECT_TRUE(Served(client));
        } else {
            EXPECT_EQ(OutcomeBeforeClose(client), ReadOutcome::Closed);
            // An IPv6 address is logged in brackets. The search text stops at the colon because
            // the client's port differs on each run.
            EXPECT_TRUE(WaitForLogLine(std::string("plvk-host: connection from ") +
                                       (six ? "[::1]:" : std::string(row.source) + ":")));
            EXPECT_TRUE(WaitForLogLine(std::string(" refused: ") + row.refusal));
        }
        StopHostAndExpectCleanStop();
    }
}

const std::string Mapped10114 = std::string(10, '\0') + "\xff\xff\x0a\x01\x01\x04"s;

// Behind a balancer the client is the header's source, not the balancer,
// whatever transport the header names.
TEST_F(AddressListTest, APROXYListenerChecksTheHeadersAddress) {
    StartHost("proxy-listen = 127.0.0.1:0\ndeny = 192.0.2.0/24 ::ffff:10.0.0.0/104\n");
    std::smatch found;
    std::string line = NextStdoutLine();
    ASSERT_TRUE(std::regex_search(line, found, std::regex(R"(127\.0\.0\.1:(\d+) \(PROXY)")))
        << line;
    int proxyPort = std::stoi(found[1]);
    // refused is written as the log shows it: an address that came in an IPv6 header keeps its
    // brackets and its ::ffff: form, even where an IPv4 block matched it.
    struct Row {
        const char* name;
        std::string header;
        const char* refused;  // the client the log names; nullptr: served
    } rows[] = {
        {"v1 TCP4, denied", "PROXY TCP4 192.0.2.7 192.0.2.1 40001 9470\r\n", "192.0.2.7:40001"},
        {"v1 TCP4, in a mapped block", "PROXY TCP4 10.1.1.1 192.0.2.1 40001 9470\r\n",
         "10.1.1.1:40001"},
        {"v1 TCP6, mapped, in a mapped block", "PROXY TCP6 ::ffff:10.1.1.2 ::1 40001 9470\r\n",
         "[::ffff:10.1.1.2]:40001"},
        {"v2 UDP over IPv4, denied", V2Header(0x12, "\xc0\x00\x02\x08"s), "192.0.2.8:40001"},
        {"v2 TCP over IPv4, in a mapped block", V2Header(0x11, "\x0a\x01\x01\x03"s),
         "10.1.1.3:40001"},
        {"v2 UDP over IPv6, mapped, in a mapped block", V2Header(0x22, Mapped10114),
         "[::ffff:10.1.1.4]:40001"},
        {"v1 TCP4, not denied", "PROXY TCP4 198.51.100.7 192.0.2.1 40001 9470\r\n", nullptr},
        // The deprecated IPv4-compatible form is an IPv6 address.
        {"v1 TCP6, IPv4-compatible", "PROXY TCP6 ::10.1.1.5 ::1 40001 9470\r\n", nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The connection itself comes from loopback, which is in neither denied block, so a
        // refusal can only be due to the address in the header.
        Client client = ConnectedClient(proxyPort);
        ASSERT_TRUE(SendAll(client, row.header));
        if (row.refused == nullptr) {
            EXPECT_TRUE(Served(client));
            continue;
        }
        EXPECT_EQ(OutcomeBeforeClose(client), ReadOutcome::Closed);
        EXPECT_TRUE(WaitForLogLine(std::string("connection from ") + row.refused +
                                   " to the PROXY listener"));
    }
}

TEST_F(AddressListTest, RefusalsAreLoggedOnceASecondForEachAddressAndCounted) {
    StartHost("deny = 127.0.0.2\n",
              "[Control]\nmetrics-listen = 127.0.0.1:0\nmetrics-allow = 127.0.0.1\n");
    // Each round waits for the host's close before the next connects, so exactly 20 refusals have
    // happened when the loop ends.
    for (int i = 0; i < 20; ++i) {
        Client client = ConnectedClient(host_.port, "127.0.0.1", AF_INET, "127.0.0.2");
        EXPECT_EQ(OutcomeBeforeClose(client), ReadOutcome::Closed);
    }
    ASSERT_TRUE(WaitForLogLine("refused: in [Host] deny"));
    int logged = 0;
    for (const std::string& logLine : LogLines())
        logged += logLine.find("refused: in [Host] deny") != std::string::npos;
    // Twenty within a second or two: a line or two, not twenty.
    EXPECT_LE(logged, 3);

    // The metrics listener was given port 0, so its real port is read from the host's log.
    std::smatch found;
    std::string log = FileText(host_.logPath);
    ASSERT_TRUE(std::regex_search(log, found, std::regex(R"(metrics on 127\.0\.0\.1:(\d+))")));
    int metricsPort = std::stoi(found[1]);
    Client outsider = ConnectedClient(metricsPort, "127.0.0.1", AF_INET, "127.0.0.2");
    ASSERT_TRUE(SendAll(outsider, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(OutcomeBeforeClose(outsider), ReadOutcome::Closed);
    EXPECT_TRUE(WaitForLogLine("to the metrics listener refused: not in [Control] metrics-allow"));
    Client scraper = ConnectedClient(metricsPort);
    ASSERT_TRUE(SendAll(scraper, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
    bool closed = false;
    // Read until the close, because the counters can stand anywhere in the reply.
    std::string metrics = BytesUntilClose(scraper, closed);
    EXPECT_NE(metrics.find("plvk_refused_total{reason=\"deny\"} 20"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("plvk_refused_total{reason=\"metrics_allow\"} 1"), std::string::npos)
        << metrics;
}

}  // namespace
}  // namespace e2e
