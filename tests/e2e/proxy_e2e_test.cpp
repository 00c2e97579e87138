// PROXY listeners: the header a balancer writes first gives the client's
// address everywhere the conversation shows it; anything else closes.
#include <regex>
#include <string>
#include <string_view>

#include "host_fixture.h"
#include "tools/wpx_wire.h"

namespace e2e {
namespace {

using namespace std::string_literals;

// A version 2 header: PROXY over TCP and IPv4, with one TLV (0xE0, "ab")
// behind the addresses.
const std::string V2WithTlv = "\r\n\r\n\0\r\nQUIT\n"s + "\x21\x11\x00\x11"s + "\xc0\x00\x02\x07"s +
                              "\xc0\x00\x02\x01"s + "\x9c\x41\x24\xfe"s + "\xe0\x00\x02"s + "ab"s;
// The s suffix keeps the zero bytes, at which a plain literal would end. The last two bytes are
// the length of what follows: 0 here, and 0x11 = 17 in V2WithTlv, which is 12 bytes of addresses
// and ports plus 5 of TLV.
const std::string V2Local = "\r\n\r\n\0\r\nQUIT\n"s + "\x20\x00\x00\x00"s;

// Runs a host with a PROXY listener beside the plain one, and a control socket to ask what the
// host believes. socketPath_ and proxyPort_ hold good once StartWithProxy has run.
class ProxyTest : public HostTest {
protected:
    void StartWithProxy(std::string_view hostLines = {}) {
        socketPath_ = host_.dir + "/control.sock";
        StartHost("proxy-listen = 127.0.0.1:0\n" + std::string(hostLines),
                  "[Control]\nsocket = " + socketPath_ + "\n");
        std::smatch found;
        // Port 0 lets the system choose, so the real port is read from the line the host prints.
        // The match results point into this string, which therefore has to outlive them.
        std::string line = NextStdoutLine();
        ASSERT_TRUE(std::regex_match(
            line, found,
            std::regex(R"(plvk-host: listening on 127\.0\.0\.1:(\d+) \(PROXY protocol\))")))
            << line;
        proxyPort_ = std::stoi(found[1]);
    }
    // The client address show conversation gives for id.
    std::string ClientShown(int id) {
        Client control = UnixConnectedClient(socketPath_);
        std::smatch found;
        std::string answer = Command(control, "show conversation " + std::to_string(id));
        // The dot matches no line end, so the capture stops with the client's own line. The answer
        // is kept in a named string because the captures refer to it.
        if (!std::regex_search(answer, found, std::regex("client: (.*)\n"))) return "(none)";
        return found[1];
    }
    std::string socketPath_;
    int proxyPort_ = 0;
};

TEST_F(ProxyTest, TheHeadersSourceIsTheClientInLabelsLogAndShowConversation) {
    StartWithProxy();
    struct Row {
        const char* name;
        std::string header;
        const char* client;  // nullptr: the connection's own address
    } rows[] = {
        {"v1 TCP4", "PROXY TCP4 192.0.2.7 192.0.2.1 40001 9470\r\n", "192.0.2.7:40001"},
        {"v1 TCP6", "PROXY TCP6 2001:db8::7 2001:db8::1 40002 9470\r\n", "[2001:db8::7]:40002"},
        {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", nullptr},
        {"v2 with a TLV", V2WithTlv, "192.0.2.7:40001"},
        {"v2 LOCAL", V2Local, nullptr},
    };
    // Conversation ids are expected to start at 1 and grow by one per row, so the third row is
    // conversation 3. The control connections that ClientShown makes must not use up an id.
    int id = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ++id;
        Client client = ConnectedClient(proxyPort_);
        // The client's first request comes in the same segment as the header.
        ASSERT_TRUE(SendAll(client, row.header + wpx::RequestBytes("through")));
        EXPECT_EQ(NextReply(client).reply, wpx::ReplyBytes("through"));
        std::string shown = ClientShown(id);
        if (row.client == nullptr) {
            EXPECT_TRUE(shown.starts_with("127.0.0.1:")) << shown;
        } else {
            EXPECT_EQ(shown, row.client);
        }
        // A header line without a colon is a bad request, which makes the host end the
        // conversation and so write a log line that carries the tag.
        ASSERT_TRUE(SendAll(client, "X\r\nno colon\r\n\r\n"));
        EXPECT_EQ(OutcomeBeforeClose(client), ReadOutcome::Closed);
        // The log's tag: [ID:LISTENER:CLIENT].
        std::string tag(1, '[');
        tag += std::to_string(id) + ":127.0.0.1:" + std::to_string(proxyPort_) + ":";
        tag += row.client != nullptr ? row.client : "127.0.0.1:";
        EXPECT_TRUE(WaitForLogLine(tag)) << tag;
    }
    // The plain listener believes no header: there it is the request's.
    Client plain = ConnectedClient(host_.port);
    ASSERT_TRUE(SendAll(
        plain, "PROXY TCP4 192.0.2.7 192.0.2.1 40001 9470\r\n" + wpx::RequestBytes("after")));
    EXPECT_EQ(OutcomeBeforeClose(plain), ReadOutcome::Closed);
}

TEST_F(ProxyTest, ABadMissingOrSlowHeaderClosesTheConnectionAndSaysWhy) {
    StartWithProxy("header-timeout = 1\n");
    struct Row {
        const char* name;
        std::string bytes;  // sent, then nothing more
        const char* why;
    } rows[] = {
        {"a request without a header", wpx::RequestBytes("x"), "wrong signature"},
        {"a truncated v1 line, then silence", "PROXY TCP4 192.0.2.7", "none within 1 second"},
        {"nothing at all", "", "none within 1 second"},
        {"a v1 line too long", "PROXY UNKNOWN " + std::string(120, 'x') + "\r\n", "too long"},
        {"a v1 line with a bad address", "PROXY TCP4 192.0.2.777 ", "bad address"},
    };
    // Each from an address of its own: the log has a line a second for each.
    int source = 10;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string from = "127.0.0." + std::to_string(++source);
        Client client = ConnectedClient(proxyPort_, "127.0.0.1", 0, from.c_str());
        if (!row.bytes.empty()) {
            ASSERT_TRUE(SendAll(client, row.bytes));
        }
        bool closed = false;
        EXPECT_EQ(BytesUntilClose(client, closed), "");
        EXPECT_TRUE(closed);
        EXPECT_TRUE(WaitForLogLine("bad PROXY header from " + from + ":"));
        EXPECT_TRUE(WaitForLogLine(std::string(row.why) + "; connection closed")) << row.why;
    }
}

TEST_F(ProxyTest, AConnectionFromOutsideProxyFromIsRefusedAndLogged) {
    StartWithProxy("proxy-from = 192.0.2.0/24 2001:db8::/32\n");
    Client client = ConnectedClient(proxyPort_);
    ASSERT_TRUE(SendAll(
        client, "PROXY TCP4 192.0.2.7 192.0.2.1 40001 9470\r\n" + wpx::RequestBytes("spoofed")));
    bool closed = false;
    EXPECT_EQ(BytesUntilClose(client, closed), "");
    EXPECT_TRUE(closed);
    EXPECT_TRUE(WaitForLogLine(" refused: not in [Host] proxy-from"));
}

}  // namespace
}  // namespace e2e
