// plvk-host relaying to region programs over real sockets. The test region
// answers as each request's path says, so every failure of a backend can be
// made on purpose and its reply bytes are known exactly.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host_fixture.h"
#include "tools/wpx_wire.h"

namespace e2e {
namespace {

// These run one after another while a single stall of ten seconds lasts, so all of them together
// have to fit into that time.
constexpr int ConversationsBesideAStall = 100;

const char* const FailureCauses[] = {"unavailable", "timeout", "bad_reply",
                                     "too_large",   "closed",  "host_resources"};

// extraHeaders is whole lines, each with its own line end, placed behind Content-Length.
// RequestTo("/kv/a", "abc") gives the request line, "Content-Length: 3", an empty line and "abc".
// The order matters where /whole sends the request back and its bytes are compared.
std::string RequestTo(std::string_view path, std::string_view content = {},
                      std::string_view extraHeaders = {}) {
    std::string request = "POST " + std::string(path) +
                          " WPX/1.0\r\nContent-Length: " + std::to_string(content.size()) + "\r\n";
    request += extraHeaders;
    request += "\r\n";
    request += content;
    return request;
}

// The test region's answer to the request-th request on its connection-th
// connection; extraHeader is whole lines.
std::string RegionReply(int connection, int request, std::string_view content,
                        std::string_view extraHeader = {}) {
    std::string reply = "WPX/1.0 200 OK\r\nX-Connection: " + std::to_string(connection) +
                        "\r\nX-Request: " + std::to_string(request) + "\r\n";
    // The extra lines stand between X-Request and Content-Length. Replies are compared as whole
    // byte strings, so the order here has to be the one the region writes.
    reply += extraHeader;
    reply += "Content-Length: " + std::to_string(content.size()) + "\r\n\r\n";
    reply += content;
    return reply;
}

// What the test region sends for /big/size.
std::string BigContent(size_t size) {
    std::string content(size, '\0');
    // The alphabet over and over: size 30 gives a to z and then abcd. A piece lost or moved in a
    // large reply shows up unless its length is a multiple of 26.
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + i % 26);
    return content;
}

int PortOfAddress(const std::string& address) {
    return std::atoi(address.substr(address.rfind(':') + 1).c_str());
}

// N of the region's next line when it is "opened N", else -1.
int OpenedNumber(RegionProgram& region) {
    std::string line = region.NextLine();
    if (!line.starts_with("opened ")) {
        // A function that returns a value cannot use ASSERT, so the failure is recorded and the
        // caller goes on with -1, which matches no connection of the region.
        ADD_FAILURE() << "region line \"" << line << "\" where \"opened N\" was awaited";
        return -1;
    }
    return std::atoi(line.c_str() + 7);
}

// A TCP socket bound to a loopback port that nobody listens on: connects are
// refused for as long as it stays open.
struct RefusingPort {
    int fd = -1;
    // Stays 0 when the socket could not be made or bound, which is how a user of this type learns
    // of it.
    int port = 0;
    RefusingPort() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The address still has port 0 here, so bind picks a free one and getsockname reads it
        // back. There is no listen on purpose: a bound port without a listener refuses connects,
        // and holding it keeps other programs from taking it.
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) return;
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~RefusingPort() {
        if (fd >= 0) close(fd);
    }
};

// Raw connects to a listener that never accepts, until one does not
// complete: the queue is then full and a further connect hangs.
std::vector<Client> FilledQueue(int port) {
    std::vector<Client> connects;
    for (int i = 0; i < 64; ++i) {
        Client client;
        // Nonblocking, so that connect returns at once and the wait is left to poll, which has a
        // limit.
        client.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool done = connect(client.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        pollfd entry{client.fd, POLLOUT, 0};
        // A poll result of 0 after 300 ms means that the connect has neither completed nor failed,
        // so the queue has no room. That last client is returned with the others, still pending.
        // After 64 connects without this the attempt is given up as a failure.
        if (!done && poll(&entry, 1, 300) == 0) {
            connects.push_back(std::move(client));
            return connects;
        }
        connects.push_back(std::move(client));
    }
    ADD_FAILURE() << "the listen queue did not fill";
    return connects;
}

// Connections to a Unix socket that accepts none, until its backlog refuses.
std::vector<Client> FilledUnixQueue(const std::string& path) {
    std::vector<Client> connects;
    for (int i = 0; i < 64; ++i) {
        Client client;
        client.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The structure starts zeroed and one byte fewer than its size is copied, so the path
        // keeps its ending zero even at full length.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        // A nonblocking connect to a full Unix backlog fails at once with EAGAIN instead of
        // staying pending as a TCP one does, so no poll is needed. The client that was refused
        // holds no place in the queue and is not returned.
        if (connect(client.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
            errno == EAGAIN)
            return connects;
        connects.push_back(std::move(client));
    }
    ADD_FAILURE() << "the Unix listen queue did not fill";
    return connects;
}

// The control socket's answer to command.
std::string ControlAnswer(const std::string& socketPath, const std::string& command) {
    // A new control connection for each command, so that no command depends on what an earlier one
    // left unread.
    Client control = UnixConnectedClient(socketPath);
    return Command(control, command);
}

// The value of sample name in a metrics text, or -1 when it is missing.
double SampleValue(const std::string& text, const std::string& name) {
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        // The last line may lack a line end. It then runs to the end of the text, and the step
        // past it ends the loop.
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + at, end - at);
        at = end + 1;
        // name includes the labels. The space required behind it keeps a name from matching a
        // longer one that begins the same way, and what follows the space is read as the number.
        if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ' ')
            return std::stod(std::string(line.substr(name.size() + 1)));
    }
    // The counts looked for are zero or more, so -1 tells a missing sample from one that is 0.
    return -1;
}

// SampleValue compares plain text, so the labels have to come in the order in which the host
// writes them: backend, then cause.
std::string FailuresSample(const std::string& backend, const char* cause) {
    return "plvk_region_failures_total{backend=\"" + backend + "\",cause=\"" + cause + "\"}";
}

// Runs region programs beside the host. The usual order is to start a region first, since the
// system picks its port, then the host with the region's address as its backend. The region's
// printed lines tell when backend connections open and close, and the host's log and control
// socket tell what it made of them.
class RegionTest : public HostTest {
protected:
    // The address goes behind the options as the last argument. The ASSERT below leaves only this
    // function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop their own test.
    void StartRegion(RegionProgram& region, const std::string& address,
                     std::vector<std::string> options = {}) {
        options.push_back(address);
        std::string why;
        // The first region writes to region1.stderr, the next to region2.stderr, so several
        // regions of one test do not write over each other.
        std::string stderrPath = host_.dir + "/region" + std::to_string(++regions_) + ".stderr";
        ASSERT_TRUE(region.Start(PLVK_TEST_REGION_PATH, options, stderrPath, why)) << why;
    }

    // [Region] comes last, so regionLines, whole lines with their ends, falls into that section.
    // backend may be several addresses with spaces between them.
    std::string Sections(const std::string& backend, std::string_view regionLines) {
        return "[Control]\nsocket = " + ControlPath() + "\n[Region]\nbackend = " + backend + "\n" +
               std::string(regionLines);
    }

    // The host with a control socket and this [Region] section.
    void StartWithBackend(const std::string& backend, std::string_view regionLines = {}) {
        StartHost({}, Sections(backend, regionLines));
    }

    // One fixed place in the test's directory, used both for the configuration and for asking, so
    // the two cannot disagree.
    std::string ControlPath() const {
        return host_.dir + "/control.sock";
    }

    // Stopped cleanly, ready for StartHost again with a new log.
    void StopForARestart() {
        // The host has to be gone before its output is closed and its log removed. With the old
        // log left in place, the waits and counts for the next host would find lines of the last
        // one.
        StopHostAndExpectCleanStop();
        close(host_.stdoutFd);
        host_.stdoutFd = -1;
        std::remove(host_.logPath.c_str());
    }

    // The "[ID:LISTENER:CLIENT]" of the first conversation's log line ending
    // in text, or empty.
    std::string TagOfLineEndingIn(const std::string& text) {
        for (const std::string& line : LogLines()) {
            // Lines about the host itself have no bracket behind the program name and are passed
            // over, as are lines with another ending.
            size_t tag = line.find("plvk-host: [");
            if (tag == std::string::npos || !line.ends_with(text)) continue;
            size_t end = line.find("] ", tag);
            // The bracket is the twelfth character of "plvk-host: [", hence the 11; the closing
            // bracket is included. The end is sought as bracket and space because an IPv6 address
            // in the tag has a closing bracket of its own, with a colon behind it.
            if (end != std::string::npos) return line.substr(tag + 11, end + 1 - (tag + 11));
        }
        return {};
    }

    // Counts in one reading of the log and does not wait. Where a line may still be on its way,
    // wait for a sign of it first.
    int LinesEndingIn(const std::string& text) {
        std::vector<std::string> lines = LogLines();
        return static_cast<int>(std::count_if(
            lines.begin(), lines.end(), [&](const auto& line) { return line.ends_with(text); }));
    }

    // Counts the regions started in this test, and goes on counting over restarts of the host.
    int regions_ = 0;
};

// The answers every other test relies on, from the region alone.
TEST_F(RegionTest, TestRegionAnswersAsTheRequestPathSays) {
    RegionProgram region;
    ASSERT_NO_FATAL_FAILURE(StartRegion(region, "tcp:127.0.0.1:0"));
    struct Row {
        const char* path;
        std::string content;
        // A function of the connection number because most replies carry it in X-Connection. The
        // lambdas in the table capture nothing, which is what lets them become plain function
        // pointers.
        std::string (*answer)(int connection);
    };
    const Row rows[] = {
        {"/kv/a", "abc", [](int n) { return RegionReply(n, 1, "abc"); }},
        // A stall ends at the peer's close, which this client's half-close looks like.
        {"/stall/20000", "x", [](int) { return std::string(); }},
        {"/whole?q=1", "ab",
         [](int n) { return RegionReply(n, 1, RequestTo("/whole?q=1", "ab")); }},
        {"/big/30", "", [](int n) { return RegionReply(n, 1, BigContent(30)); }},
        {"/close", "c", [](int n) { return RegionReply(n, 1, "c", "Connection: close\r\n"); }},
        {"/extra", "e", [](int n) { return RegionReply(n, 1, "e") + "EXTRA"; }},
        {"/broken", "",
         [](int) {
             return std::string(
                 "WPX/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
         }},
        {"/badstatus", "",
         [](int) { return std::string("WPX/1.0 OK\r\nContent-Length: 0\r\n\r\n"); }},
        {"/cut", "",
         [](int) {
             // Promises 100 bytes of content and delivers ten, which the host will meet as a
             // region closing mid-reply.
             return std::string("WPX/1.0 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
         }},
        {"/silent", "", [](int) { return std::string(); }},
    };
    // The region numbers its connections from 1 in the order it takes them. Rows run one at a
    // time, so row and connection number go together.
    int connection = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        ++connection;
        Client client = ConnectedClient(PortOfAddress(region.Address()));
        ASSERT_TRUE(SendAll(client, RequestTo(row.path, row.content)));
        // Closes the sending side alone: the region sees that no more requests come and ends the
        // connection, while its reply can still be read here. Reading up to that close also
        // catches bytes beyond the reply, such as the EXTRA of /extra.
        shutdown(client.fd, SHUT_WR);
        bool closed = false;
        EXPECT_EQ(BytesUntilClose(client, closed), row.answer(connection));
        EXPECT_TRUE(closed);
        // Both lines are taken here, row by row. One left unread would be mistaken for the next
        // row's.
        EXPECT_EQ(region.NextLine(), "opened " + std::to_string(connection));
        EXPECT_EQ(region.NextLine(), "closed " + std::to_string(connection));
    }
    // Stop gives the region's exit status, so a region that ended badly fails the test even if its
    // replies were right.
    EXPECT_EQ(region.Stop(), 0);
}

TEST_F(RegionTest, RepliesComeBackByteForByte) {
    RegionProgram region;
    ASSERT_NO_FATAL_FAILURE(StartRegion(region, "tcp:127.0.0.1:0"));
    StartWithBackend(region.Address());
    struct Row {
        const char* name;
        std::string path;
        std::string content;
        std::string extraHeaders;
        std::string replyContent;  // empty: the content
    };
    // The length is given because the content has a zero inside, at which a plain literal would
    // end. The literal has 24 characters written out, and 25 takes in its ending zero too, so the
    // content itself ends with a zero byte.
    const std::string binary("\r\n\0\r\n\r\nWPX/1.0 200 OK\r\n\xff", 25);
    const std::string large = wpx::ContentFor(1, 4, 300000);
    const Row rows[] = {
        {"no content", "/", "", "", ""},
        {"text", "/kv/a", "abc", "", ""},
        {"binary that looks like framing", "/", binary, "", ""},
        {"large content", "/", large, "", ""},
        {"the request itself, as the client sent it", "/whole", "xyz",
         "X-Trace: on\r\ncontent-type: text/plain\r\n",
         RequestTo("/whole", "xyz", "X-Trace: on\r\ncontent-type: text/plain\r\n")},
        {"a large reply to a small request", "/big/1000000", "", "", BigContent(1000000)},
    };
    // All rows share this client, so X-Connection stays 1 while X-Request counts up to 6 in the
    // last row. A byte left over from one reply would spoil the next.
    Client client = ConnectedClient(host_.port);
    int request = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ++request;
        ASSERT_TRUE(SendAll(client, RequestTo(row.path, row.content, row.extraHeaders)));
        ReadResult result = NextReply(client);
        ASSERT_EQ(result.outcome, ReadOutcome::Reply) << OutcomeName(result.outcome);
        const std::string& content = row.replyContent.empty() ? row.content : row.replyContent;
        // Compared inside EXPECT_TRUE so that a mismatch prints 200 bytes instead of two replies
        // of up to a million.
        EXPECT_TRUE(result.reply == RegionReply(1, request, content))
            << result.reply.substr(0, 200);
    }
    EXPECT_EQ(region.NextLine(), "opened 1");
}

TEST_F(RegionTest, EachConversationHasOneBackendConnectionFromItsFirstRequestToItsEnd) {
    RegionProgram region;
    ASSERT_NO_FATAL_FAILURE(StartRegion(region, "tcp:127.0.0.1:0"));
    StartWithBackend(region.Address());
    // client is an index into clients, while connection and request are the numbers the region
    // counts from 1 and writes into its reply.
    struct Step {
        int client;
        int connection;  // the region's X-Connection expected
        int request;
    };
    // Client 2 is accepted before client 1 sends anything and asks last: a
    // backend connection is opened at a first request, not at accept.
    std::vector<Client> clients(3);
    clients[0] = ConnectedClient(host_.port);
    clients[2] = ConnectedClient(host_.port);
    clients[1] = ConnectedClient(host_.port);
    // The step {1, 2, 1} reads: the client at index 1 is the second to ask, so it gets the
    // region's connection 2, and this is request 1 on it. The steps mix the clients so that a
    // request sent over another conversation's connection shows in the numbers.
    const Step steps[] = {{0, 1, 1}, {0, 1, 2}, {1, 2, 1}, {0, 1, 3}, {1, 2, 2}, {2, 3, 1}};
    for (const Step& step : steps) {
        SCOPED_TRACE("client " + std::to_string(step.client) + ", request " +
                     std::to_string(step.request));
        std::string content = wpx::ContentFor(step.client, step.request, 50);
        ASSERT_TRUE(SendAll(clients[step.client], RequestTo("/", content)));
        EXPECT_EQ(NextReply(clients[step.client]).reply,
                  RegionReply(step.connection, step.request, content));
        // The region's lines are read at first requests alone. If a later request opened another
        // connection, its line would come up at the next read and not match.
        if (step.request == 1) {
            EXPECT_EQ(region.NextLine(), "opened " + std::to_string(step.connection));
        }
    }
    // Connection n belongs to clients[n - 1] because the clients first asked in index order.
    // Putting an empty Client in its place closes the old one, and the odd order shows that each
    // close reaches its own backend connection.
    for (int connection : {2, 1, 3}) {
        clients[connection - 1] = Client();
        EXPECT_EQ(region.NextLine(), "closed " + std::to_string(connection));
    }
    // The host's line for a request it could not handle ends in "; closing", so a count of 0 says
    // that these conversations ended without a failure.
    EXPECT_EQ(LinesEndingIn("; closing"), 0);
}

// Where a row's host is sent: to the region that answers, to a bound port without a listener, or
// to a region started with --no-accept whose queue was filled beforehand, over TCP or over a Unix
// socket.
enum class Backend { TestRegion, Refused, NotAccepting, NotAcceptingUnix };

// One way for a backend to fail and its traces: the result number and the connector's text in the
// log, the end of the host's own line about the region, and the cause under which the failure is
// counted.
struct FailureRow {
    const char* name;
    Backend backend;
    const char* path;
    int result;
    const char* connectorText;
    std::string detail;  // the end of the host's line, after the backend
    const char* cause;
};

// Result, text and cause go together: 17 is unavailable, 18 timeout, 19 bad_reply, 20 too_large
// and 21 closed. The times and sizes rest on the settings the test gives its host: a stall of 3000
// ms outlasts the reply timeout of 1 second, and /big/1001 is one byte over the limit of 1000.
const FailureRow FailureRows[] = {
    {"refused", Backend::Refused, "/", 17, "region unavailable",
     "connect failed: Connection refused", "unavailable"},
    {"connect timeout", Backend::NotAccepting, "/", 17, "region unavailable",
     "connect timed out after 1 second", "unavailable"},
    // A full Unix backlog refuses at once; the host waits for room as for TCP.
    {"connect timeout on a full Unix backlog", Backend::NotAcceptingUnix, "/", 17,
     "region unavailable", "connect timed out after 1 second", "unavailable"},
    {"reply timeout", Backend::TestRegion, "/stall/3000", 18, "region timed out",
     "no reply within 1 second", "timeout"},
    {"chunked", Backend::TestRegion, "/broken", 19, "bad region reply",
     "bad reply: Transfer-Encoding", "bad_reply"},
    {"bad status line", Backend::TestRegion, "/badstatus", 19, "bad region reply",
     "bad reply: bad status line", "bad_reply"},
    {"bytes beyond the reply", Backend::TestRegion, "/extra", 19, "bad region reply",
     "bad reply: bytes beyond the reply", "bad_reply"},
    {"content over max-reply-bytes", Backend::TestRegion, "/big/1001", 20, "region reply too large",
     "reply too large: content too long", "too_large"},
    {"closed mid-reply", Backend::TestRegion, "/cut", 21, "region closed the connection",
     "closed the connection mid-reply", "closed"},
    {"closed before replying", Backend::TestRegion, "/silent", 21, "region closed the connection",
     "closed the connection before replying", "closed"},
};

// Each row on a host of its own, so that its log lines and counters are its
// alone; the test region serves them all.
TEST_F(RegionTest, EachFailureClosesItsConversationAloneWithNothingSent) {
    RegionProgram region;
    ASSERT_NO_FATAL_FAILURE(StartRegion(region, "tcp:127.0.0.1:0"));
    // Declared outside the loop, like the queues below, so that the port goes on refusing and the
    // queues stay full for all rows.
    RefusingPort refusing;
    ASSERT_NE(refusing.port, 0);
    RegionProgram deaf;
    ASSERT_NO_FATAL_FAILURE(StartRegion(deaf, "tcp:127.0.0.1:0", {"--no-accept"}));
    // Without these connects the system would complete the host's connect on the region's behalf
    // even though nothing accepts it, and the row would see a reply timeout instead of a connect
    // timeout.
    std::vector<Client> queue = FilledQueue(PortOfAddress(deaf.Address()));
    RegionProgram deafUnix;
    ASSERT_NO_FATAL_FAILURE(
        StartRegion(deafUnix, "unix:" + host_.dir + "/deaf.sock", {"--no-accept"}));
    // Takes off the five characters of "unix:" to get the bare path.
    std::vector<Client> unixQueue = FilledUnixQueue(deafUnix.Address().substr(5));

    for (const FailureRow& row : FailureRows) {
        SCOPED_TRACE(row.name);
        std::string backend = row.backend == Backend::TestRegion ? region.Address()
                              : row.backend == Backend::Refused
                                  ? "tcp:127.0.0.1:" + std::to_string(refusing.port)
                              : row.backend == Backend::NotAccepting ? deaf.Address()
                                                                     : deafUnix.Address();
        StartWithBackend(backend,
                         "connect-timeout = 1\nreply-timeout = 1\nmax-reply-bytes = 1000\n");
        // A failed ASSERT inside StartWithBackend returns from that function alone, so the test
        // has to ask whether one failed before it goes on.
        ASSERT_FALSE(HasFatalFailure());
        const bool served = row.backend == Backend::TestRegion;
        // The bystander: a conversation that is open before the failing one and must come through
        // untouched. With a backend that does not serve, it sends nothing, as its own request
        // would fail too.
        Client other = ConnectedClient(host_.port);
        Client failing = ConnectedClient(host_.port);
        int otherConnection = 0;
        if (served) {
            ASSERT_TRUE(SendAll(other, RequestTo("/", "first")));
            // The region outlives the rows and its numbers run on, so the number is read here and
            // not assumed.
            otherConnection = OpenedNumber(region);
            EXPECT_EQ(NextReply(other).reply, RegionReply(otherConnection, 1, "first"));
        }

        ASSERT_TRUE(SendAll(failing, RequestTo(row.path, "doomed")));
        // The line has to be taken now, before the close is looked for further down. Backends that
        // do not serve print none, and the 0 is then not used.
        const int failingConnection = served ? OpenedNumber(region) : 0;
        EXPECT_EQ(OutcomeBeforeClose(failing), ReadOutcome::Closed);
        const std::string notHandled =
            "request not handled (result " + std::to_string(row.result) + "); closing";
        // Waited for before the other lines are looked up, because those lookups read the log as
        // it stands.
        ASSERT_TRUE(WaitForLogLine(notHandled));
        EXPECT_EQ(LinesEndingIn("Palvik connector: " + std::string(row.connectorText)), 1);
        std::string tag = TagOfLineEndingIn("region " + backend + ": " + row.detail);
        EXPECT_FALSE(tag.empty()) << "no line \"region " << backend << ": " << row.detail << "\"";
        // Equal tags show that the line about the region and the line about the request belong to
        // the same conversation.
        EXPECT_EQ(tag, TagOfLineEndingIn(notHandled));
        if (served) {
            EXPECT_EQ(region.NextLine(), "closed " + std::to_string(failingConnection));
            // At the limit exactly, and on the connection it had.
            ASSERT_TRUE(SendAll(other, RequestTo("/big/1000")));
            // Request 2 on the connection the bystander had before: the failure beside it neither
            // closed nor replaced that connection. Its 1000 bytes are just within the limit that
            // /big/1001 passes.
            EXPECT_EQ(NextReply(other).reply, RegionReply(otherConnection, 2, BigContent(1000)));
        }

        std::string metrics = ControlAnswer(ControlPath(), "show metrics");
        // The row's own cause must stand at 1 and the other four at 0. A sample that is missing
        // reads as -1 and fails as well.
        for (const char* cause : FailureCauses)
            EXPECT_EQ(SampleValue(metrics, FailuresSample(backend, cause)),
                      std::strcmp(cause, row.cause) == 0 ? 1 : 0)
                << cause << "\n"
                << metrics;
        other = Client();
        // The bystander's close is taken here so that the next row, which uses the same region,
        // starts with no line waiting.
        if (served) {
            EXPECT_EQ(region.NextLine(), "closed " + std::to_string(otherConnection));
        }
        // Gives the next row an empty log and counters that start at 0, on which the exact counts
        // above depend.
        StopForARestart();
    }
}

TEST_F(RegionTest, AReplyWithConnectionCloseArrivesWholeThenTheConversationEnds) {
    RegionProgram region;
    ASSERT_NO_FATAL_FAILURE(StartRegion(region, "tcp:127.0.0.1:0"));
    StartWithBackend(region.Address());
    Client client = ConnectedClient(host_.port);
    ASSERT_TRUE(SendAll(client, RequestTo("/", "first")));
    EXPECT_EQ(NextReply(client).reply, RegionReply(1, 1, "first"));
    // The request behind the closing one is never answered.
    ASSERT_TRUE(SendAll(client, RequestTo("/close", "last") + RequestTo("/", "never")));
    bool closed = false;
    // Everything up to the close is compared, so an answer to the second request, or an error in
    // its place, would show as extra bytes.
    EXPECT_EQ(BytesUntilClose(client, closed), RegionReply(1, 2, "last", "Connection: close\r\n"));
    EXPECT_TRUE(closed);
    EXPECT_EQ(region.NextLine(), "opened 1");
    // With "closed 1" straight behind "opened 1", the unanswered request was not carried to the
    // region over a new connection.
    EXPECT_EQ(region.NextLine(), "closed 1");

    Client next = ConnectedClient(host_.port);
    ASSERT_TRUE(SendAll(next, RequestTo("/", "next")));
    // Connection 2, request 1: the end of one conversation leaves the backend in use for the next.
    EXPECT_EQ(NextReply(next).reply, RegionReply(2, 1, "next"));
    EXPECT_EQ(LinesEndingIn("; closing"), 0);
}

// The longest path a Unix socket address holds.
TEST_F(RegionTest, AUnixSocketBackendServes) {
    std::string path = host_.dir + "/";
    // Keeps the subtraction below from wrapping around and leaves room for a file name of at least
    // eight characters.
    ASSERT_LT(path.size(), 100u);
    // Fills the path up to 107 characters, which with the ending zero is all that the 108 bytes of
    // a Unix address can take. A directory of 30 characters gives 31 with its slash and 76 times
    // u.
    path += std::string(107 - path.size(), 'u');
    RegionProgram region;
    ASSERT_NO_FATAL_FAILURE(StartRegion(region, "unix:" + path));
    // The region must report the path whole: a shortened one would still serve, but would not test
    // the longest.
    ASSERT_EQ(region.Address(), "unix:" + path);
    StartWithBackend(region.Address());
    std::vector<Client> clients;
    for (int connection = 1; connection <= 2; ++connection) {
        clients.push_back(ConnectedClient(host_.port));
        for (int request = 1; request <= 2; ++request) {
            std::string content = wpx::ContentFor(connection, request, 5000);
            ASSERT_TRUE(SendAll(clients.back(), RequestTo("/", content)));
            EXPECT_EQ(NextReply(clients.back()).reply, RegionReply(connection, request, content));
        }
        EXPECT_EQ(region.NextLine(), "opened " + std::to_string(connection));
    }
    clients.clear();
    // Both clients left at once, so the two closes may be printed in either order. Sorting makes
    // the comparison independent of it.
    std::vector<std::string> closes = {region.NextLine(), region.NextLine()};
    std::sort(closes.begin(), closes.end());
    EXPECT_EQ(closes, (std::vector<std::string>{"closed 1", "closed 2"}));
}

// One worker: the stalled request waits on a fiber of the loop that serves
// every other conversation meanwhile.
TEST_F(RegionTest, AStalledConversationHoldsUpNoOtherOnItsWorker) {
    RegionProgram region;
    ASSERT_NO_FATAL_FAILURE(StartRegion(region, "tcp:127.0.0.1:0"));
    // Written by hand because the host is then started with arguments of its own, to get a single
    // worker. The reply timeout of 60 seconds lies well above the stall of ten, so the late reply
    // is not cut off.
    WriteFileAtomically(
        host_.configPath,
        ConfigText(host_.dir, {}, Sections(region.Address(), "reply-timeout = 60\n")));
    StartHostWithArguments({"--config", host_.configPath, "--listen", "127.0.0.1:0", "--threads",
                            "1", "--module", PLVK_MODULE_PATH});
    Client stalled = ConnectedClient(host_.port);
    ASSERT_TRUE(SendAll(stalled, RequestTo("/stall/10000", "late")));
    // Once the region has opened this connection, the stalled conversation holds number 1 and the
    // wait is under way before the others begin.
    ASSERT_EQ(region.NextLine(), "opened 1");

    int answered = 0;
    for (int i = 0; i < ConversationsBesideAStall; ++i) {
        // Looks without waiting: TimedOut means that nothing has come for the stalled client yet.
        // Any other outcome means the stall is over, and conversations after that would prove
        // nothing, so the loop stops.
        if (OutcomeBeforeClose(stalled, milliseconds(0)) != ReadOutcome::TimedOut) break;
        Client client = ConnectedClient(host_.port);
        std::string content = wpx::ContentFor(i, 1, 100);
        if (!SendAll(client, RequestTo("/", content))) break;
        // The stalled conversation has connection 1, so the first of these, with i = 0, gets
        // connection 2. The count stops at the first fault, and the check after the loop shows how
        // far it came.
        if (NextReply(client).reply != RegionReply(i + 2, 1, content)) break;
        ++answered;
    }
    EXPECT_EQ(answered, ConversationsBesideAStall) << "answered before the stalled reply came";
    std::string metrics = ControlAnswer(ControlPath(), "show metrics");
    // Of 101 requests one is still waiting: the relays that were answered have been taken off the
    // count.
    EXPECT_EQ(SampleValue(metrics, "plvk_relays_in_flight{worker=\"0\"}"), 1) << metrics;
    EXPECT_NE(ControlAnswer(ControlPath(), "show info").find("\nrelays-in-flight: 1\n"),
              std::string::npos);
    // Waits up to 30 seconds, as most of the stall of ten may still lie ahead.
    ReadResult late = NextReply(stalled, milliseconds(30000));
    EXPECT_EQ(late.reply, RegionReply(1, 1, "late")) << OutcomeName(late.outcome);
}

// Every way a conversation ends reaches one whose request waits on a region
// that would take ten minutes: the conversation ends at once, logged once,
// and its backend connection closes with it. shutdown and trace keep their
// meaning: the reply comes first.
TEST_F(RegionTest, EveryEndReachesAConversationWaitingOnItsRegionAtOnce) {
    struct Row {
        const char* name;
        const char* path;
        const char* command;  // null: the client leaves
        const char* logged;   // the end's line, when it does not wait for the reply
        bool replyFirst;
    };
    const Row rows[] = {
        {"close", "/stall/600000", "close 1", "closed on the region's request", false},
        {"client leaves", "/stall/600000", nullptr,
         "client closed the connection while the region was answering", false},
        {"shutdown", "/stall/1000", "shutdown 1", nullptr, true},
        {"trace", "/stall/1000", "trace 1 on", nullptr, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A region and a host of its own for each row: the commands name conversation 1 and the
        // checks expect connection 1.
        RegionProgram region;
        ASSERT_NO_FATAL_FAILURE(StartRegion(region, "tcp:127.0.0.1:0"));
        // 600 seconds is as long as the longest stall, so an end that comes at once cannot be the
        // work of the reply timeout.
        StartWithBackend(region.Address(), "reply-timeout = 600\n");
        Client client = ConnectedClient(host_.port);
        ASSERT_TRUE(SendAll(client, RequestTo(row.path, "late")));
        // Waits until the request has led to a backend connection, so that the end meets a
        // conversation that has already turned to its region.
        ASSERT_EQ(region.NextLine(), "opened 1");
        if (row.command != nullptr) {
            // rfind from position 0 gives 0 just when the answer begins with "ok", whatever text
            // follows.
            EXPECT_EQ(ControlAnswer(ControlPath(), row.command).rfind("ok", 0), 0u);
        } else {
            client = Client();
        }
        if (!row.replyFirst) {
            // A client that left has no descriptor any more. For that row, the region's line and
            // the log alone show the end.
            if (client.fd >= 0) {
                EXPECT_EQ(OutcomeBeforeClose(client), ReadOutcome::Closed);
            }
            EXPECT_EQ(region.NextLine(), "closed 1");
            ASSERT_TRUE(WaitForLogLine(row.logged));
            EXPECT_EQ(LinesEndingIn(row.logged), 1);
        } else {
            EXPECT_EQ(NextReply(client).reply, RegionReply(1, 1, "late"));
            // One of the two is made a std::string because comparing two char pointers would
            // compare addresses.
            if (std::string(row.name) == "shutdown") {
                EXPECT_EQ(OutcomeBeforeClose(client), ReadOutcome::Closed);
            } else {
                // Tracing does not end the conversation: it is still known as number 1, shows the
                // setting, and answers its next request on the same backend connection.
                EXPECT_NE(ControlAnswer(ControlPath(), "show conversation 1").find("trace: on\n"),
                          std::string::npos);
                ASSERT_TRUE(SendAll(client, RequestTo("/", "next")));
                EXPECT_EQ(NextReply(client).reply, RegionReply(1, 2, "next"));
            }
        }
        // The stop's last line says no region conversation is left open.
        StopForARestart();
    }
}

// A stop must not wait out the reply timeout of a region that does not
// answer: at the grace time the wait ends and the conversation closes, and
// the host stops cleanly, also with every descriptor it may have in use.
// The asan preset brings UndefinedBehaviorSanitizer along, in the host as
// here: its check of a pointer's dynamic type probes memory through a pipe,
// and with no descriptor left takes the failed pipe for a bad pointer
// ("invalid vptr") and aborts.
bool UnderUndefinedBehaviorSanitizer() {
    return dlsym(RTLD_DEFAULT, "__ubsan_handle_dynamic_type_cache_miss") != nullptr;
}

TEST_F(RegionTest, AStopEndsAWaitOnAStalledRegionAtTheGraceTime) {
    for (bool fullTable : {false, true}) {
        SCOPED_TRACE(fullTable ? "full descriptor table" : "descriptors to spare");
        // Its checks cannot bear a table with no descriptor free (above).
        if (fullTable && UnderUndefinedBehaviorSanitizer()) continue;
        RegionProgram region;
        ASSERT_NO_FATAL_FAILURE(StartRegion(region, "tcp:127.0.0.1:0"));
        rlimit saved{};
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
        // The host inherits the low limit; this process keeps it only while it spawns.
        rlimit low{64, saved.rlim_max};
        if (fullTable) {
            ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
        }
        StartHost("grace-seconds = 1\n", Sections(region.Address(), "reply-timeout = 600\n"));
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
        ASSERT_FALSE(HasFatalFailure());
        Client stalled = ConnectedClient(host_.port);
        ASSERT_TRUE(SendAll(stalled, RequestTo("/stall/600000", "late")));
        ASSERT_EQ(region.NextLine(), "opened 1");
        std::vector<Client> crowd;
        if (fullTable) {
            for (int i = 0; i < 80; ++i) crowd.push_back(ConnectedClient(host_.port));
            ASSERT_TRUE(WaitForLogLine("Too many open files"));
        }

        kill(host_.pid, SIGTERM);
        ExpectCleanExitBy(Clock::now() + WaitLimit);
        EXPECT_EQ(OutcomeBeforeClose(stalled), ReadOutcome::Closed);
        EXPECT_EQ(LinesEndingIn("closed: grace time over"), 1);
        close(host_.stdoutFd);
        host_.stdoutFd = -1;
        std::remove(host_.logPath.c_str());
    }
}

// A region that speaks between requests has its words taken for no reply:
// the next request fails, and nothing it said reaches the client.
TEST_F(RegionTest, BytesARegionSendsUnaskedFailTheNextRequest) {
    RegionProgram region;
    ASSERT_NO_FATAL_FAILURE(StartRegion(region, "tcp:127.0.0.1:0"));
    StartWithBackend(region.Address());
    Client client = ConnectedClient(host_.port);
    // The reply to this path is a normal one and reaches the client whole. The bytes nobody asked
    // for come after it.
    ASSERT_TRUE(SendAll(client, RequestTo("/unasked", "a")));
    EXPECT_EQ(NextReply(client).reply, RegionReply(1, 1, "a"));
    // Gives the unasked bytes time to reach the host before the next request. If they came behind
    // that request, they could pass for its reply, which is another case than the one tested here.
    std::this_thread::sleep_for(milliseconds(300));
    ASSERT_TRUE(SendAll(client, RequestTo("/", "b")));
    EXPECT_EQ(OutcomeBeforeClose(client), ReadOutcome::Closed);
    // The detail tells this failure from "bytes beyond the reply", which is for extra bytes that
    // arrive together with a reply.
    EXPECT_EQ(LinesEndingIn("region " + region.Address() + ": bad reply: bytes before the request"),
              1);
}

// A header that claims 16 MiB of content commits no memory for it before the
// content comes.
TEST_F(RegionTest, AReplyHeaderClaimingMuchCommitsNoMemoryBeforeItsContent) {
#ifdef PLVK_E2E_SANITIZED
    GTEST_SKIP() << "resident memory is not the host's own under a sanitizer";
#endif
    constexpr int Claims = 40;
    RegionProgram region;
    ASSERT_NO_FATAL_FAILURE(StartRegion(region, "tcp:127.0.0.1:0"));
    // The limit equals the claim exactly, so the header is not turned down as too large, and the
    // reply timeout of 60 seconds keeps all claims waiting while memory is measured.
    StartWithBackend(region.Address(), "reply-timeout = 60\nmax-reply-bytes = 16777216\n");
    // Measured once the host is up, so that its own start is not counted.
    long before = ResidentBytes(host_.pid);
    std::vector<Client> clients;
    for (int i = 0; i < Claims; ++i) {
        clients.push_back(ConnectedClient(host_.port));
        ASSERT_TRUE(SendAll(clients.back(), RequestTo("/claim/16777216")));
        ASSERT_EQ(region.NextLine(), "opened " + std::to_string(i + 1));
    }
    // The claims have all come in once the control socket answers after them.
    std::this_thread::sleep_for(milliseconds(300));
    long after = ResidentBytes(host_.pid);
    // Allows 40 times 256 KiB, which is 10 MiB, for all that 40 conversations need. The claims add
    // up to 640 MiB, so committing even a few of them would go over.
    EXPECT_LT(after - before, Claims * 256L * 1024) << "before " << before << ", after " << after;
}

TEST_F(RegionTest, SighupSendsNewConversationsToTheNewBackendAndKeepsLiveOnes) {
    RegionProgram first, second;
    ASSERT_NO_FATAL_FAILURE(StartRegion(first, "tcp:127.0.0.1:0"));
    ASSERT_NO_FATAL_FAILURE(StartRegion(second, "tcp:127.0.0.1:0"));
    StartWithBackend(first.Address());
    Client live = ConnectedClient(host_.port);
    ASSERT_TRUE(SendAll(live, RequestTo("/", "a")));
    EXPECT_EQ(NextReply(live).reply, RegionReply(1, 1, "a"));
    EXPECT_EQ(first.NextLine(), "opened 1");
    Client idle = ConnectedClient(host_.port);  // accepted before, asks after

    WriteFileAtomically(host_.configPath,
                        ConfigText(host_.dir, {}, Sections(second.Address(), {})));
    kill(host_.pid, SIGHUP);
    // The reload happens some time after the signal. A request sent before this line could still
    // be handled under the old configuration.
    ASSERT_TRUE(WaitForLogLine("plvk-host: configuration reloaded"));
    ASSERT_TRUE(SendAll(live, RequestTo("/", "b")));
    EXPECT_EQ(NextReply(live).reply, RegionReply(1, 2, "b"));
    ASSERT_TRUE(SendAll(idle, RequestTo("/", "c")));
    // Accepted under the old configuration but served by the second region as its connection 1:
    // the backend is picked at the first request, not at accept.
    EXPECT_EQ(NextReply(idle).reply, RegionReply(1, 1, "c"));
    EXPECT_EQ(second.NextLine(), "opened 1");
    Client fresh = ConnectedClient(host_.port);
    ASSERT_TRUE(SendAll(fresh, RequestTo("/", "d")));
    EXPECT_EQ(NextReply(fresh).reply, RegionReply(2, 1, "d"));
    EXPECT_EQ(second.NextLine(), "opened 2");
    live = Client();
    // The region's lines come in order, so a connection opened to the first region after the
    // reload would be read here in place of the close.
    EXPECT_EQ(first.NextLine(), "closed 1") << "the first region saw another connection";

    // A bad value leaves the second region in place.
    std::string badText = ConfigText(host_.dir, {}, Sections("tcp:", {}));
    WriteFileAtomically(host_.configPath, badText);
    kill(host_.pid, SIGHUP);
    const std::string badLine = std::to_string(
        std::count(badText.begin(), badText.begin() + badText.find("backend ="), '\n') + 1);
    EXPECT_TRUE(WaitForLogLine("plvk-host: configuration not reloaded: " + host_.configPath + ":" +
                               badLine + ": backend \"tcp:\""));
    Client after = ConnectedClient(host_.port);
    ASSERT_TRUE(SendAll(after, RequestTo("/", "e")));
    // Connection 3 of the second region: the failed reload changed nothing for new conversations.
    EXPECT_EQ(NextReply(after).reply, RegionReply(3, 1, "e"));
    EXPECT_EQ(second.NextLine(), "opened 3");
}

TEST_F(RegionTest, BadRegionSettingsStopTheStartNamingTheLine) {
    struct Row {
        const char* key;
        std::string value;
    };
    // Each value is wrong by itself. The long Unix path has 1 + 107 = 108 characters, one more
    // than AUnixSocketBackendServes uses, and 3601 and 86401 are one second past an hour and a
    // day.
    const Row rows[] = {
        {"backend", "foo"},
        {"backend", "tcp:"},
        {"backend", "tcp:host"},
        {"backend", "tcp:h:99999"},
        {"backend", "tcp:127.0.0.1:0"},
        {"backend", "tcp::::1:80"},
        {"backend", "unix:"},
        {"backend", "unix:/" + std::string(107, 's')},
        {"connect-timeout", "0"},
        {"connect-timeout", "3601"},
        {"connect-timeout", "five"},
        {"reply-timeout", "0"},
        {"reply-timeout", "86401"},
        {"reply-timeout", "30s"},
        {"max-reply-bytes", "-1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.key) + " = " + row.value);
        std::string text = ConfigText(
            host_.dir, {}, "[Region]\n" + std::string(row.key) + " = " + row.value + "\n");
        WriteFileAtomically(host_.configPath, text);
        const auto line = std::count(text.begin(), text.begin() + text.find("[Region]"), '\n') + 2;
        std::string errors;
        EXPECT_EQ(ExitStatusOfFailedStart(errors), 1) << errors;
        EXPECT_NE(errors.find("plvk-host: " + host_.configPath + ":" + std::to_string(line) + ": "),
                  std::string::npos)
            << errors;
        // The message has to quote the value as it was written, beside giving the place.
        EXPECT_NE(errors.find("\"" + row.value + "\""), std::string::npos) << errors;
    }
}

// The line show backends gives for backend, up to its last-failure's value.
std::string BackendLine(const std::string& shown, const std::string& backend) {
    // The space behind the address keeps a port such as 80 from matching 8000.
    size_t at = shown.find("backend=" + backend + " ");
    if (at == std::string::npos) return "(none)";
    size_t end = shown.find(" last-failure=", at);
    // Cut off before the last failure's value, which differs from run to run, so that the rest can
    // be compared as one string. Without that field, the rest of the text is returned.
    return shown.substr(at, end - at);
}

std::string ShownBackend(const std::string& backend, const char* state, int conversations,
                         int failures) {
    // Written in the order of fields that show backends uses, for comparing with what BackendLine
    // cuts out.
    return "backend=" + backend + " state=" + state +
           " conversations=" + std::to_string(conversations) +
           " failures=" + std::to_string(failures);
}

// A conversation's first request, answered by the region whose "opened N"
// line follows.
void Converse(Client& client, RegionProgram& region, int connection, const std::string& content) {
    // The client must not have asked before, as request 1 is expected, and the region must have no
    // unread line. An ASSERT here leaves this function alone, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(SendAll(client, RequestTo("/", content)));
    EXPECT_EQ(NextReply(client).reply, RegionReply(connection, 1, content));
    EXPECT_EQ(region.NextLine(), "opened " + std::to_string(connection));
}

TEST_F(RegionTest, NewConversationsSpreadOverTheBackendsByTheirLiveConversations) {
    RegionProgram first, second;
    ASSERT_NO_FATAL_FAILURE(StartRegion(first, "tcp:127.0.0.1:0"));
    ASSERT_NO_FATAL_FAILURE(StartRegion(second, "unix:" + host_.dir + "/second.sock"));
    // No balance is set, so the default decides: the backend with the fewest live conversations.
    StartWithBackend(first.Address() + " " + second.Address());
    std::vector<Client> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(ConnectedClient(host_.port));
        ASSERT_TRUE(SendAll(clients.back(), RequestTo("/", "x")));
        // Which region answers is left open here. Waiting for the reply matters: the conversation
        // then counts on its backend before the next one chooses, so four end as two and two.
        EXPECT_EQ(NextReply(clients.back()).outcome, ReadOutcome::Reply);
    }
    std::string shown = ControlAnswer(ControlPath(), "show backends");
    EXPECT_EQ(BackendLine(shown, first.Address()), ShownBackend(first.Address(), "up", 2, 0))
        << shown;
    EXPECT_EQ(BackendLine(shown, second.Address()), ShownBackend(second.Address(), "up", 2, 0))
        << shown;
    std::string metrics = ControlAnswer(ControlPath(), "show metrics");
    for (RegionProgram* region : {&first, &second}) {
        // Counted over both regions, TCP and Unix alike: the label is the address as it stands in
        // the configuration.
        const std::string label = "{backend=\"" + region->Address() + "\"}";
        EXPECT_EQ(SampleValue(metrics, "plvk_region_backend_conversations" + label), 2) << metrics;
        EXPECT_EQ(SampleValue(metrics, "plvk_region_connections_total" + label), 2) << metrics;
        EXPECT_EQ(SampleValue(metrics, "plvk_region_backend_up" + label), 1) << metrics;
    }
}

// Round-robin, so that the third conversation is the dead region's.
TEST_F(RegionTest, AFirstConnectThatFailsMovesTheConversationToTheNextBackendUnseen) {
    RegionProgram first, second;
    ASSERT_NO_FATAL_FAILURE(StartRegion(first, "tcp:127.0.0.1:0"));
    ASSERT_NO_FATAL_FAILURE(StartRegion(second, "tcp:127.0.0.1:0"));
    StartWithBackend(first.Address() + " " + second.Address(), "balance = round-robin\n");
    {
        Client onFirst = ConnectedClient(host_.port);
        ASSERT_NO_FATAL_FAILURE(Converse(onFirst, first, 1, "a"));
    }
    // The first conversation is over on both sides before the next begins, so the dead region will
    // leave no live conversation behind.
    EXPECT_EQ(first.NextLine(), "closed 1");
    Client onSecond = ConnectedClient(host_.port);
    ASSERT_NO_FATAL_FAILURE(Converse(onSecond, second, 1, "b"));
    const std::string dead = first.Address();
    // Once the region has stopped, nothing listens on its port and connects are refused at once.
    EXPECT_EQ(first.Stop(), 0);

    // The dead one's turn, then the one it is down for: both answered.
    Client moved = ConnectedClient(host_.port);
    // Turns so far went first, second, and this one falls to the first again. Its connect fails,
    // yet the client gets a normal reply from the second region's connection 2 and sees nothing of
    // the move.
    ASSERT_NO_FATAL_FAILURE(Converse(moved, second, 2, "c"));
    Client skipping = ConnectedClient(host_.port);
    ASSERT_NO_FATAL_FAILURE(Converse(skipping, second, 3, "d"));
    // One such line for two conversations: the second of them did not try the dead region again.
    EXPECT_EQ(LinesEndingIn("region " + dead + ": connect failed: Connection refused; trying " +
                            second.Address()),
              1);
    EXPECT_EQ(LinesEndingIn("; closing"), 0);
    std::string shown = ControlAnswer(ControlPath(), "show backends");
    EXPECT_EQ(BackendLine(shown, dead), ShownBackend(dead, "down", 0, 1)) << shown;
    // A dash would mean that no failure is recorded. The test asks that there is something else,
    // without naming what it is.
    EXPECT_EQ(shown.find("backend=" + dead +
                         " state=down conversations=0 failures=1 "
                         "last-failure=-"),
              std::string::npos)
        << shown;
    std::string metrics = ControlAnswer(ControlPath(), "show metrics");
    EXPECT_EQ(SampleValue(metrics, "plvk_region_backend_up{backend=\"" + dead + "\"}"), 0);
    // The failed connect counts as unavailable although no conversation was lost by it.
    EXPECT_EQ(SampleValue(metrics, FailuresSample(dead, "unavailable")), 1) << metrics;
}

TEST_F(RegionTest, ADrainedBackendTakesNoNewConversationsAndKeepsItsLiveOne) {
    RegionProgram first, second;
    ASSERT_NO_FATAL_FAILURE(StartRegion(first, "tcp:127.0.0.1:0"));
    ASSERT_NO_FATAL_FAILURE(StartRegion(second, "tcp:127.0.0.1:0"));
    StartWithBackend(first.Address() + " " + second.Address());
    Client live = ConnectedClient(host_.port);
    // With no conversations anywhere, the tie goes to the first backend of the list.
    ASSERT_NO_FATAL_FAILURE(Converse(live, first, 1, "a"));
    EXPECT_EQ(
        ControlAnswer(ControlPath(), "drain backend " + first.Address()),
        "ok: backend " + first.Address() + " takes no new conversations; live ones stay on it\n");
    // An address that is not in the list is answered with an error that repeats it.
    EXPECT_EQ(ControlAnswer(ControlPath(), "drain backend tcp:127.0.0.1:1"),
              "error: no backend tcp:127.0.0.1:1\n");

    // The first has fewer conversations, yet the new ones go to the second.
    std::vector<Client> fresh;
    for (int connection = 1; connection <= 2; ++connection) {
        fresh.push_back(ConnectedClient(host_.port));
        ASSERT_NO_FATAL_FAILURE(Converse(fresh.back(), second, connection, "b"));
    }
    ASSERT_TRUE(SendAll(live, RequestTo("/", "again")));
    EXPECT_EQ(NextReply(live).reply, RegionReply(1, 2, "again"));
    std::string shown = ControlAnswer(ControlPath(), "show backends");
    // The drained region still shows its one live conversation, and draining counts as no failure.
    EXPECT_EQ(BackendLine(shown, first.Address()), ShownBackend(first.Address(), "draining", 1, 0))
        << shown;
    EXPECT_EQ(BackendLine(shown, second.Address()), ShownBackend(second.Address(), "up", 2, 0))
        << shown;

    EXPECT_EQ(ControlAnswer(ControlPath(), "enable backend " + first.Address()),
              "ok: backend " + first.Address() + " takes new conversations\n");
    Client back = ConnectedClient(host_.port);
    // The first region has one conversation and the second two, so once it is enabled again the
    // fewest-conversations rule picks the first. This is its connection 2.
    ASSERT_NO_FATAL_FAILURE(Converse(back, first, 2, "c"));
}

// A backend removed on the control socket while a conversation is on it:
// that one is served to its end, no new one goes there, and once it ends
// the backend is forgotten. One added takes new conversations at once.
TEST_F(RegionTest, ARemovedBackendServesItsLiveConversationThenIsForgotten) {
    RegionProgram first, second, third;
    ASSERT_NO_FATAL_FAILURE(StartRegion(first, "tcp:127.0.0.1:0"));
    ASSERT_NO_FATAL_FAILURE(StartRegion(second, "tcp:127.0.0.1:0"));
    ASSERT_NO_FATAL_FAILURE(StartRegion(third, "unix:" + host_.dir + "/third.sock"));
    StartWithBackend(first.Address() + " " + second.Address());
    auto live = std::make_unique<Client>(ConnectedClient(host_.port));
    ASSERT_NO_FATAL_FAILURE(Converse(*live, first, 1, "a"));
    EXPECT_EQ(ControlAnswer(ControlPath(), "remove backend " + first.Address()),
              "ok: backend " + first.Address() +
                  " takes no new conversations and is forgotten when its last one ends\n");
    std::string shown = ControlAnswer(ControlPath(), "show backends");
    EXPECT_EQ(BackendLine(shown, first.Address()),
              ShownBackend(first.Address(), "draining", 1, 0) + " runtime=removed")
        << shown;

    Client fresh = ConnectedClient(host_.port);
    ASSERT_NO_FATAL_FAILURE(Converse(fresh, second, 1, "b"));
    ASSERT_TRUE(SendAll(*live, RequestTo("/", "again")));
    EXPECT_EQ(NextReply(*live).reply, RegionReply(1, 2, "again"));
    live.reset();
    EXPECT_EQ(first.NextLine(), "closed 1");
    // The conversation's claim goes with the conversation, a moment after
    // the region sees its connection close.
    for (int tries = 0; tries < 200 && shown.find(first.Address()) != std::string::npos; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        shown = ControlAnswer(ControlPath(), "show backends");
    }
    EXPECT_EQ(shown.find(first.Address()), std::string::npos) << shown;

    EXPECT_EQ(ControlAnswer(ControlPath(), "add backend " + third.Address() + " weight 2"),
              "ok: backend " + third.Address() + " added until the next reload\n");
    Client added = ConnectedClient(host_.port);
    ASSERT_NO_FATAL_FAILURE(Converse(added, third, 1, "c"));
}

// The value after "key=" in a show backends line, or empty.
std::string ShownWord(const std::string& line, const std::string& key) {
    size_t at = line.find(" " + key + "=");
    if (at == std::string::npos) return {};
    at += key.size() + 2;
    return line.substr(at, line.find_first_of(" \n", at) - at);
}

// A region that answers 200 and 503 by turns flaps faster than rise 2 and
// fall 2: its state stays up through every check, never following each.
TEST_F(RegionTest, ABackendFlappingFasterThanRiseAndFallKeepsItsState) {
    RegionProgram region;
    ASSERT_NO_FATAL_FAILURE(StartRegion(region, "tcp:127.0.0.1:0"));
    StartWithBackend(region.Address(),
                     "check = request /alternate\ncheck-interval = 20ms\nrise = 2\nfall = 2\n");
    std::set<std::string> seen;
    // Some twenty checks.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    while (std::chrono::steady_clock::now() < until) {
        std::string line =
            BackendLine(ControlAnswer(ControlPath(), "show backends"), region.Address());
        EXPECT_EQ(ShownWord(line, "check"), "up") << line;
        EXPECT_EQ(ShownWord(line, "state"), "up") << line;
        std::string fails = ShownWord(line, "check-fails");
        EXPECT_TRUE(fails.empty() || fails == "0" || fails == "1") << line;
        std::string last = ShownWord(line, "last-check");
        if (last != "-" && !last.empty()) seen.insert(last);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(seen, (std::set<std::string>{"ok", "status-503"}));
    EXPECT_EQ(LinesEndingIn("failed checks in a row, the last status-503"), 0);
}

// A check that never gets its reply ends at check-timeout; meanwhile the
// control loop answers, and a conversation on that backend is served.
TEST_F(RegionTest, ACheckThatHangsEndsAtItsTimeoutAndHoldsUpNothing) {
    RegionProgram region;
    ASSERT_NO_FATAL_FAILURE(StartRegion(region, "tcp:127.0.0.1:0"));
    StartWithBackend(region.Address(),
                     "check = request /stall/60000\ncheck-interval = 100ms\n"
                     "check-timeout = 200ms\nfall = 2\n");
    for (int i = 0; i < 5; ++i) {
        EXPECT_NE(ControlAnswer(ControlPath(), "show info").find("\npid: "), std::string::npos);
        Client client = ConnectedClient(host_.port);
        ASSERT_TRUE(SendAll(client, RequestTo("/", "a")));
        EXPECT_EQ(NextReply(client).outcome, ReadOutcome::Reply);
    }
    ASSERT_TRUE(WaitForLogLine("region backend " + region.Address() +
                               ": down after 2 failed checks in a row, the last timeout"));
    std::string line = BackendLine(ControlAnswer(ControlPath(), "show backends"), region.Address());
    EXPECT_EQ(ShownWord(line, "state"), "down") << line;
    EXPECT_EQ(ShownWord(line, "check"), "down") << line;
    EXPECT_EQ(ShownWord(line, "last-check"), "timeout") << line;
    // Down by its checks and alone: still the last resort, and it answers.
    Client client = ConnectedClient(host_.port);
    ASSERT_TRUE(SendAll(client, RequestTo("/", "b")));
    EXPECT_EQ(NextReply(client).outcome, ReadOutcome::Reply);
    std::string metrics = ControlAnswer(ControlPath(), "show metrics");
    const std::string label = "{backend=\"" + region.Address() + "\"}";
    EXPECT_EQ(SampleValue(metrics, "plvk_region_backend_check_up" + label), 0) << metrics;
    EXPECT_EQ(SampleValue(metrics, "plvk_region_backend_check_last_ok" + label), 0) << metrics;
    EXPECT_GE(SampleValue(metrics, "plvk_region_backend_check_fails" + label), 2) << metrics;
    EXPECT_GT(SampleValue(metrics, "plvk_region_backend_check_last_timestamp_seconds" + label), 0)
        << metrics;
}

// A region that stops is taken out by its checks, and once restarted on the
// same address is back in rotation within one interval (rise 1). A backend
// added on the control socket is checked too.
TEST_F(RegionTest, ARestartedRegionIsBackInRotationWithinOneCheckInterval) {
    RegionProgram first, second;
    ASSERT_NO_FATAL_FAILURE(StartRegion(first, "tcp:127.0.0.1:0"));
    ASSERT_NO_FATAL_FAILURE(StartRegion(second, "tcp:127.0.0.1:0"));
    const std::string restarted = first.Address();
    StartWithBackend(restarted + " " + second.Address(),
                     "balance = round-robin\ncheck = connect\ncheck-interval = 200ms\n"
                     "rise = 1\nfall = 1\n");
    EXPECT_EQ(first.Stop(), 0);
    ASSERT_TRUE(WaitForLogLine("region backend " + restarted +
                               ": down after 1 failed checks in a row, the last refused"));
    // No conversation tries the dead one: none fails over.
    for (int i = 0; i < 3; ++i) {
        Client client = ConnectedClient(host_.port);
        ASSERT_TRUE(SendAll(client, RequestTo("/", "a")));
        EXPECT_EQ(NextReply(client).outcome, ReadOutcome::Reply);
    }
    EXPECT_EQ(LinesEndingIn("connect failed: Connection refused; trying " + second.Address()), 0);

    RegionProgram again;
    auto started = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(StartRegion(again, restarted));
    ASSERT_TRUE(
        WaitForLogLine("region backend " + restarted + ": up after 1 passed checks in a row"));
    auto back = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    std::cout << "time for a restarted region to be back in rotation: " << back.count()
              << " ms (check-interval 200ms, rise 1)\n";
    std::vector<Client> clients;
    for (int i = 0; i < 2; ++i) {
        clients.push_back(ConnectedClient(host_.port));
        ASSERT_TRUE(SendAll(clients.back(), RequestTo("/", "b")));
        EXPECT_EQ(NextReply(clients.back()).outcome, ReadOutcome::Reply);
    }
    std::string line = BackendLine(ControlAnswer(ControlPath(), "show backends"), restarted);
    EXPECT_EQ(ShownWord(line, "conversations"), "1") << line;

    RefusingPort refusing;
    const std::string added = "tcp:127.0.0.1:" + std::to_string(refusing.port);
    ControlAnswer(ControlPath(), "add backend " + added);
    ASSERT_TRUE(WaitForLogLine("region backend " + added +
                               ": down after 1 failed checks in a row, the last refused"));
}

TEST_F(RegionTest, EveryBackendDrainedLeavesNewConversationsUnavailable) {
    RegionProgram region;
    ASSERT_NO_FATAL_FAILURE(StartRegion(region, "tcp:127.0.0.1:0"));
    StartWithBackend(region.Address());
    // Drains the only backend there is, so no choice is left for the request that follows.
    ControlAnswer(ControlPath(), "drain backend " + region.Address());
    Client refused = ConnectedClient(host_.port);
    ASSERT_TRUE(SendAll(refused, RequestTo("/", "a")));
    EXPECT_EQ(OutcomeBeforeClose(refused), ReadOutcome::Closed);
    EXPECT_TRUE(WaitForLogLine("request not handled (result 17); closing"));
    // The result is 17, as for a backend that cannot be reached, but this line gives the draining
    // as the reason and names no backend.
    EXPECT_EQ(LinesEndingIn("region: no backend takes new conversations: every one is draining"),
              1);
}

// A reload to another list: the live conversation stays on the backend the
// list no longer names, and the kept one stays drained.
TEST_F(RegionTest, SighupToANewListKeepsLiveConversationsAndDraining) {
    RegionProgram first, second, third;
    ASSERT_NO_FATAL_FAILURE(StartRegion(first, "tcp:127.0.0.1:0"));
    ASSERT_NO_FATAL_FAILURE(StartRegion(second, "tcp:127.0.0.1:0"));
    ASSERT_NO_FATAL_FAILURE(StartRegion(third, "tcp:127.0.0.1:0"));
    StartWithBackend(first.Address() + " " + second.Address());
    Client live = ConnectedClient(host_.port);
    ASSERT_NO_FATAL_FAILURE(Converse(live, first, 1, "a"));
    // Drained before the reload, which must not undo it even though the second region changes its
    // place in the list.
    ControlAnswer(ControlPath(), "drain backend " + second.Address());

    WriteFileAtomically(
        host_.configPath,
        ConfigText(host_.dir, {}, Sections(third.Address() + " " + second.Address(), {})));
    kill(host_.pid, SIGHUP);
    ASSERT_TRUE(WaitForLogLine("plvk-host: configuration reloaded"));
    ASSERT_TRUE(SendAll(live, RequestTo("/", "b")));
    EXPECT_EQ(NextReply(live).reply, RegionReply(1, 2, "b"));
    Client fresh = ConnectedClient(host_.port);
    // The third region is new and the second still drained, so the third is the one choice left
    // and this is its connection 1.
    ASSERT_NO_FATAL_FAILURE(Converse(fresh, third, 1, "c"));
    std::string shown = ControlAnswer(ControlPath(), "show backends");
    // The first region has left the list and is no longer shown, although its live conversation
    // has just been answered over it.
    EXPECT_EQ(BackendLine(shown, first.Address()), "(none)") << shown;
    EXPECT_EQ(BackendLine(shown, second.Address()),
              ShownBackend(second.Address(), "draining", 0, 0))
        << shown;
    EXPECT_EQ(BackendLine(shown, third.Address()), ShownBackend(third.Address(), "up", 1, 0))
        << shown;
    live = Client();
    // The connection to the region outside the list closes when its client leaves, with no other
    // opened on it in between.
    EXPECT_EQ(first.NextLine(), "closed 1");
}

TEST_F(RegionTest, BadBackendListsStopTheStartNamingTheLine) {
    struct Row {
        const char* name;
        std::string lines;
        std::string error;
    };
    // Each row puts a single setting into [Region], so that the reported line can belong to
    // nothing else. The first two are about addresses that are valid one by one but not together.
    const Row rows[] = {
        {"twice", "backend = tcp:127.0.0.1:9 tcp:127.0.0.1:9\n",
         "backend names \"tcp:127.0.0.1:9\" twice"},
        {"echo among others", "backend = echo tcp:127.0.0.1:9\n",
         "backend \"echo tcp:127.0.0.1:9\" mixes echo with other backends"},
        {"balance", "balance = fastest\n",
         "balance must be least-conversations or round-robin, not \"fastest\""},
        {"max-fails", "max-fails = many\n", "max-fails must be a whole number"},
        {"fail-timeout", "fail-timeout = 0\n", "fail-timeout must be a whole number"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string text = ConfigText(host_.dir, {}, "[Region]\n" + row.lines);
        WriteFileAtomically(host_.configPath, text);
        // Two past the line ends before the section: one for the section's own line and one for
        // the setting behind it.
        const auto line = std::count(text.begin(), text.begin() + text.find("[Region]"), '\n') + 2;
        std::string errors;
        EXPECT_EQ(ExitStatusOfFailedStart(errors), 1) << errors;
        // The message must follow the place directly, so the check covers the file, the line and
        // the reason in one string.
        EXPECT_NE(errors.find(host_.configPath + ":" + std::to_string(line) + ": " + row.error),
                  std::string::npos)
            << errors;
    }
}

// The host at its own descriptor limit, two healthy backends behind it and
// max-fails = 1: a conversation it has no socket for fails as the region
// unavailable, logged as the host's own limit; neither backend is blamed,
// marked down or passed over, and both serve again once descriptors free.
TEST_F(RegionTest, TheHostsOwnDescriptorLimitBlamesNoBackend) {
    if (UnderUndefinedBehaviorSanitizer())
        GTEST_SKIP() << "needs the host's descriptors to run out, which "
                        "UndefinedBehaviorSanitizer's own checks cannot bear";
    RegionProgram first, second;
    ASSERT_NO_FATAL_FAILURE(StartRegion(first, "tcp:127.0.0.1:0"));
    ASSERT_NO_FATAL_FAILURE(StartRegion(second, "tcp:127.0.0.1:0"));
    StartHostUnder({"/bin/sh", "-c", "ulimit -n 64 && exec \"$0\" \"$@\""}, {},
                   Sections(first.Address() + " " + second.Address(), "max-fails = 1\n"));
    // Held while the clients come, and closed after: whether the host ends
    // up with one descriptor free or none, one then comes free for an
    // accept whose backend socket there is no room for.
    Client control = UnixConnectedClient(ControlPath());
    ASSERT_NE(Command(control, "show info"), "(none)");
    std::vector<Client> stalled;
    for (int i = 0; i < 40; ++i) {
        stalled.push_back(ConnectedClient(host_.port));
        ASSERT_TRUE(SendAll(stalled.back(), RequestTo("/stall/30000", "x")));
    }
    control = Client();
    const std::string own =
        ": connect failed: Too many open files (the host's own limit; the backend is not blamed)";
    EXPECT_TRUE(WaitForLogLine(own));
    stalled.clear();
    std::string shown = ControlAnswer(ControlPath(), "show backends");
    std::string metrics = ControlAnswer(ControlPath(), "show metrics");
    double hostsOwn = 0;
    for (RegionProgram* region : {&first, &second}) {
        SCOPED_TRACE(region->Address());
        std::string line = BackendLine(shown, region->Address());
        EXPECT_TRUE(line.starts_with("backend=" + region->Address() + " state=up ")) << shown;
        EXPECT_TRUE(line.ends_with(" failures=0")) << shown;
        EXPECT_EQ(SampleValue(metrics, FailuresSample(region->Address(), "unavailable")), 0)
            << metrics;
        hostsOwn += SampleValue(metrics, FailuresSample(region->Address(), "host_resources"));
    }
    EXPECT_GE(hostsOwn, 1) << metrics;
    EXPECT_EQ(LinesEndingIn("; trying " + first.Address()) +
                  LinesEndingIn("; trying " + second.Address()),
              0);
    for (const char* content : {"again", "and again"}) {
        Client client = ConnectedClient(host_.port);
        ASSERT_TRUE(SendAll(client, RequestTo("/", content)));
        EXPECT_EQ(NextReply(client).outcome, ReadOutcome::Reply) << content;
    }
}

// The test's own DNS server on a loopback port, its answers from a zone file
// the test rewrites (tests/e2e/dns_server.py).
class DnsServer {
public:
    // False, with why, when it cannot run: no python3.
    bool Start(const std::string& dir, const std::string& zone, std::string& why) {
        if (std::string(PLVK_PYTHON3).empty()) {
            why = "no python3 for the test's DNS server";
            return false;
        }
        zonePath_ = dir + "/zone.json";
        SetZone(zone);
        return server_.Start(PLVK_PYTHON3, {PLVK_DNS_SERVER, zonePath_}, dir + "/dns.stderr", why);
    }
    void SetZone(const std::string& zone) {
        WriteFileAtomically(zonePath_, zone);
    }
    // "127.0.0.1:PORT", for resolvers.
    std::string Address() const {
        return server_.Address().substr(4);
    }
    // The next "query NAME TYPE" line.
    std::string NextQuery(milliseconds limit = WaitLimit) {
        return server_.NextLine(limit);
    }

private:
    RegionProgram server_;
    std::string zonePath_;
};

std::string ARecord(const std::string& name, const std::string& address, int ttl = 1) {
    return std::string(R"({"name": ")") + name + R"(", "type": ")" +
           (address.find(':') == std::string::npos ? "A" : "AAAA") + R"(", "ttl": )" +
           std::to_string(ttl) + R"(, "value": ")" + address + R"("})";
}

std::string Zone(const std::vector<std::string>& records, std::string_view flags = {}) {
    std::string zone = "{\"records\": [";
    for (size_t i = 0; i < records.size(); ++i) zone += (i ? ", " : "") + records[i];
    return zone + "]" + std::string(flags) + "}";
}

class ResolverTest : public RegionTest {
protected:
    void StartDns(const std::string& zone) {
        std::string why;
        if (!dns_.Start(host_.dir, zone, why)) GTEST_SKIP() << why;
    }

    std::string ResolverLines(std::string_view more = {}) {
        return "resolvers = " + dns_.Address() + "\nresolve-min-interval = 1\n" + std::string(more);
    }

    // show backends once it holds text (or once the wait is over).
    std::string ShownOnceItHolds(const std::string& text, milliseconds limit = WaitLimit) {
        Clock::time_point end = Clock::now() + limit;
        std::string shown = ControlAnswer(ControlPath(), "show backends");
        while (shown.find(text) == std::string::npos && Clock::now() < end) {
            std::this_thread::sleep_for(milliseconds(20));
            shown = ControlAnswer(ControlPath(), "show backends");
        }
        return shown;
    }

    DnsServer dns_;
};

// A name stands for every address it has; an answer that changes while
// conversations come and go loses no request and sends none twice: live
// conversations keep their backend, new ones follow the new address.
TEST_F(ResolverTest, AChangedAnswerReachesNewConversationsAndSparesLiveOnes) {
    // The same port on two addresses; another test may hold it on the second.
    RegionProgram first, second;
    std::string port, why;
    for (int tries = 0; tries < 5 && second.Pid() <= 0; ++tries) {
        first.Stop();
        ASSERT_NO_FATAL_FAILURE(StartRegion(first, "tcp:127.0.0.1:0"));
        port = std::to_string(PortOfAddress(first.Address()));
        second.Start(PLVK_TEST_REGION_PATH, {"tcp:127.0.0.2:" + port},
                     host_.dir + "/second" + std::to_string(tries) + ".stderr", why);
    }
    ASSERT_GT(second.Pid(), 0) << why;
    ASSERT_NO_FATAL_FAILURE(StartDns(Zone({ARecord("region.test", "127.0.0.1")})));
    StartWithBackend("tcp:region.test:" + port, ResolverLines());
    const std::string firstLine = "backend=tcp:127.0.0.1:" + port + " state=up";
    std::string shown = ShownOnceItHolds(firstLine);
    ASSERT_NE(shown.find(firstLine), std::string::npos) << shown;
    EXPECT_NE(shown.find("name=tcp:region.test:" + port), std::string::npos) << shown;
    Client live = ConnectedClient(host_.port);
    ASSERT_NO_FATAL_FAILURE(Converse(live, first, 1, "a"));

    // New conversations all the while, each one request; paced, as the
    // regions write two lines for each to a pipe nobody reads meanwhile.
    std::atomic<bool> done{false};
    std::atomic<int> answered{0}, sent{0};
    std::thread load([&] {
        while (!done) {
            std::this_thread::sleep_for(milliseconds(2));
            Client client = ConnectedClient(host_.port);
            ++sent;
            if (!SendAll(client, RequestTo("/", "load"))) continue;
            ReadResult reply = NextReply(client);
            if (reply.reply.ends_with("\r\n\r\nload") &&
                reply.reply.find("X-Request: 1\r\n") != std::string::npos)
                ++answered;
        }
    });
    std::this_thread::sleep_for(milliseconds(200));
    Clock::time_point changed = Clock::now();
    dns_.SetZone(Zone({ARecord("region.test", "127.0.0.2")}));
    const std::string secondLine = "backend=tcp:127.0.0.2:" + port + " state=up";
    shown = ShownOnceItHolds(secondLine);
    double seconds = std::chrono::duration<double>(Clock::now() - changed).count();
    std::this_thread::sleep_for(milliseconds(200));
    done = true;
    load.join();
    ASSERT_NE(shown.find(secondLine), std::string::npos) << shown;
    EXPECT_EQ(shown.find("127.0.0.1:" + port), std::string::npos) << shown;
    std::cout << "a changed answer reached new conversations in " << seconds << " s (TTL 1)\n";
    EXPECT_EQ(answered.load(), sent.load());

    ASSERT_TRUE(SendAll(live, RequestTo("/", "again")));
    EXPECT_EQ(NextReply(live).reply, RegionReply(1, 2, "again"));
    // The old address serves nothing from here on: new conversations find
    // the new one alone.
    live = Client();
    first.Stop();
    for (int i = 0; i < 5; ++i) {
        Client client = ConnectedClient(host_.port);
        ASSERT_TRUE(SendAll(client, RequestTo("/", "new")));
        EXPECT_TRUE(NextReply(client).reply.ends_with("\r\n\r\nnew"));
    }
}

// A resolver that stops answering: the last good answer stays in use, the
// failure is logged once and counted; when it answers again, that is logged.
TEST_F(ResolverTest, AResolverThatStopsAnsweringKeepsTheLastGoodAnswer) {
    RegionProgram region;
    ASSERT_NO_FATAL_FAILURE(StartRegion(region, "tcp:127.0.0.1:0"));
    const std::string port = std::to_string(PortOfAddress(region.Address()));
    const std::string zone = Zone({ARecord("region.test", "127.0.0.1")});
    ASSERT_NO_FATAL_FAILURE(StartDns(zone));
    StartWithBackend("tcp:region.test:" + port, ResolverLines());
    const std::string up = "backend=tcp:127.0.0.1:" + port + " state=up";
    ASSERT_NE(ShownOnceItHolds(up).find(up), std::string::npos);
    dns_.SetZone(Zone({}, R"(, "silent": true)"));
    ASSERT_TRUE(
        WaitForLogLine("cannot resolve region.test: Timeout while contacting DNS servers; "
                       "its last answer stays in use",
                       milliseconds(8000)));
    Client client = ConnectedClient(host_.port);
    ASSERT_NO_FATAL_FAILURE(Converse(client, region, 1, "still"));
    std::string metrics = ControlAnswer(ControlPath(), "show metrics");
    EXPECT_GE(SampleValue(metrics, "plvk_region_resolve_failures_total{name=\"tcp:region.test:" +
                                       port + "\"}"),
              1)
        << metrics;
    EXPECT_EQ(
        SampleValue(metrics, "plvk_region_name_backends{name=\"tcp:region.test:" + port + "\"}"),
        1);
    dns_.SetZone(zone);
    EXPECT_TRUE(
        WaitForLogLine("region backend tcp:region.test:" + port + ": resolves again, to 1 backends",
                       milliseconds(8000)));
    EXPECT_EQ(LinesEndingIn("its last answer stays in use"), 1);
}

// A name that never resolved leaves its backend down, says so, and costs a
// request nothing: it fails at once rather than waiting on the resolver.
TEST_F(ResolverTest, ANameThatNeverResolvedIsDownAndSaysSo) {
    ASSERT_NO_FATAL_FAILURE(StartDns(Zone({ARecord("other.test", "127.0.0.1")})));
    StartWithBackend("tcp:nowhere.test:9", ResolverLines());
    ASSERT_TRUE(
        WaitForLogLine("plvk-host: region backend tcp:nowhere.test:9: cannot resolve "
                       "nowhere.test: Domain name not found; it stays down until it "
                       "resolves"));
    std::string shown = ControlAnswer(ControlPath(), "show backends");
    EXPECT_NE(shown.find("backend=tcp:nowhere.test:9 state=down conversations=0 failures=0 "
                         "unresolved last-failure=-"),
              std::string::npos)
        << shown;
    Client client = ConnectedClient(host_.port);
    Clock::time_point sentAt = Clock::now();
    ASSERT_TRUE(SendAll(client, RequestTo("/", "lost")));
    EXPECT_EQ(OutcomeBeforeClose(client), ReadOutcome::Closed);
    EXPECT_LT(Clock::now() - sentAt, std::chrono::seconds(1));
}

// Answers a resolver should not trust to be tame: hundreds of addresses (too
// many for UDP: truncated, then asked again over TCP), a CNAME chain, TTL 0
// (asked for again at the least interval), and SRV records whose
// priorities and weights become the backends' tiers and weights.
TEST_F(ResolverTest, LargeChainedShortLivedAndSrvAnswersBecomeBackends) {
    RegionProgram region, spare;
    ASSERT_NO_FATAL_FAILURE(StartRegion(region, "tcp:127.0.0.1:0"));
    ASSERT_NO_FATAL_FAILURE(StartRegion(spare, "tcp:127.0.0.1:0"));
    const int port = PortOfAddress(region.Address());
    const int sparePort = PortOfAddress(spare.Address());
    std::vector<std::string> records;
    for (int i = 0; i < 300; ++i)
        records.push_back(ARecord(
            "many.test", "127.1." + std::to_string(i / 200) + "." + std::to_string(1 + i % 200)));
    records.push_back(R"({"name": "c1.test", "type": "CNAME", "ttl": 5, "value": "c2.test"})");
    records.push_back(R"({"name": "c2.test", "type": "CNAME", "ttl": 5, "value": "c3.test"})");
    records.push_back(ARecord("c3.test", "127.0.0.3", 5));
    records.push_back(ARecord("zero.test", "127.0.0.4", 0));
    records.push_back(ARecord("a.test", "127.0.0.1", 30));
    records.push_back(
        R"({"name": "_region._tcp.s.test", "type": "SRV", "ttl": 30, "value": [10, 3, )" +
        std::to_string(port) + R"(, "a.test"]})");
    records.push_back(
        R"({"name": "_region._tcp.s.test", "type": "SRV", "ttl": 30, "value": [20, 1, )" +
        std::to_string(sparePort) + R"(, "a.test"]})");
    ASSERT_NO_FATAL_FAILURE(StartDns(Zone(records)));
    StartWithBackend("tcp:many.test:9 tcp:c1.test:9 tcp:zero.test:9 srv:_region._tcp.s.test",
                     ResolverLines());
    const std::string srvLine = "backend=tcp:127.0.0.1:" + std::to_string(sparePort);
    std::string shown = ShownOnceItHolds(srvLine);
    shown = ShownOnceItHolds("127.0.0.4:9");
    shown = ShownOnceItHolds("127.1.1.100:9");
    auto count = [&shown](const std::string& text) {
        size_t found = 0;
        for (size_t at = shown.find(text); at != std::string::npos; at = shown.find(text, at + 1))
            ++found;
        return found;
    };
    EXPECT_EQ(count("name=tcp:many.test:9"), 300u) << shown;
    EXPECT_NE(shown.find("backend=tcp:127.0.0.3:9 state=up conversations=0 failures=0 "
                         "name=tcp:c1.test:9 last-failure=-"),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find("backend=tcp:127.0.0.1:" + std::to_string(port) +
                         " state=up conversations=0 failures=0 weight=3 "
                         "name=srv:_region._tcp.s.test"),
              std::string::npos)
        << shown;
    // TTL 0 is asked for again, at the least interval rather than at once.
    int zeroQueries = 0;
    Clock::time_point end = Clock::now() + milliseconds(2500);
    while (Clock::now() < end) {
        std::string query = dns_.NextQuery(milliseconds(200));
        if (query == "query zero.test A") ++zeroQueries;
    }
    EXPECT_GE(zeroQueries, 2);
    EXPECT_LE(zeroQueries, 4);
}

}  // namespace
}  // namespace e2e
