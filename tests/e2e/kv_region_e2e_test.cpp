// plvk-kv-region, the example region program, on its own and behind a real
// plvk-host, and plvk-load's region modes against both.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host_fixture.h"

#ifndef PLVK_E2E_REQUESTS_PER_CONNECTION
// The build may set this to size the load runs. With 20, LoadRequests is 40, so a run over 100
// connections must count 4000 requests and one over 150 connections 6000.
#define PLVK_E2E_REQUESTS_PER_CONNECTION 20
#endif

namespace e2e {
namespace {

using namespace std::string_literals;

// Builds the exact bytes a reply must have, since the tests compare whole replies and not parsed
// fields. Field order therefore counts: fieldsBefore stands ahead of Content-Length and
// fieldsAfter behind it. Each of them must bring its own CR LF per field, and an empty one adds
// nothing. "hello" gives "Content-Length: 5", the empty line and then the five bytes.
std::string Reply(std::string_view statusLine, std::string_view content = {},
                  std::string_view fieldsBefore = {}, std::string_view fieldsAfter = {}) {
    std::string reply(statusLine);
    reply += "\r\n";
    reply += fieldsBefore;
    reply += "Content-Length: " + std::to_string(content.size()) + "\r\n";
    reply += fieldsAfter;
    reply += "\r\n";
    reply += content;
    return reply;
}

const std::string Ok = Reply("WPX/1.0 200 OK");
const std::string NotFound = Reply("WPX/1.0 404 Not Found");
// Allow comes ahead of Content-Length, while the Connection field of BadRequest comes behind it;
// swapping either breaks the byte comparison.
const std::string NotAllowed =
    Reply("WPX/1.0 405 Method Not Allowed", {}, "Allow: GET, PUT, DELETE\r\n");
const std::string BadRequest = Reply("WPX/1.0 400 Bad Request", {}, {}, "Connection: close\r\n");

// What a GET of a stored value must return. An empty value still carries Content-Type and
// "Content-Length: 0", which tells it apart from Ok, the reply to a PUT or DELETE.
std::string Value(std::string_view content, std::string_view fieldsAfter = {}) {
    return Reply("WPX/1.0 200 OK", content, "Content-Type: application/octet-stream\r\n",
                 fieldsAfter);
}

// Content-Length is taken from content itself, so content may hold line ends, empty lines and NUL
// bytes without ending the request early. The name goes into the path unescaped.
std::string Put(std::string_view name, std::string_view content) {
    return "PUT /kv/" + std::string(name) +
           " WPX/1.0\r\nContent-Length: " + std::to_string(content.size()) + "\r\n\r\n" +
           std::string(content);
}

// Extra fields must each end in CR LF; the last "\r\n" here is the empty line that ends the
// header. A GET is sent without Content-Length.
std::string Get(std::string_view name, std::string_view fields = {}) {
    return "GET /kv/" + std::string(name) + " WPX/1.0\r\n" + std::string(fields) + "\r\n";
}

// Every byte value, and CR LF CR LF inside, so that content is never read as
// framing.
std::string AwkwardContent(size_t size) {
    std::string content(size, '\0');
    // 7 and 256 share no factor, so any 256 positions in a row hold every byte value once;
    // position 37, for instance, gets 259 % 256 = 3.
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7 % 256);
    // Four bytes replace four, so the size stays as asked. At size 8 they fill positions 4 to 7,
    // the last place they fit; shorter content keeps the plain pattern.
    if (size >= 8) content.replace(size / 2, 4, "\r\n\r\n");
    return content;
}

int PortOf(const std::string& address) {
    return std::atoi(address.substr(address.rfind(':') + 1).c_str());
}

// The reply to request on client, or what went wrong.
std::string Exchange(Client& client, std::string_view request) {
    // Failures come back as text instead of ending the test here. That text equals no expected
    // reply, so the caller's comparison fails and prints what happened.
    if (!SendAll(client, request)) return "send failed";
    ReadResult result = NextReply(client);
    if (result.outcome != ReadOutcome::Reply)
        return std::string(OutcomeName(result.outcome)) + ": " + result.reply;
    return result.reply;
}

// The default status also stands when the program could not be started at all; out and err are
// then empty, because the files are not read.
struct ProgramRun {
    int status = -1;  // -1: still running at the deadline, killed
    std::string out;
    std::string err;
};

// Runs path to its exit, stdout and stderr into files in dir. The deadline
// only keeps a hung program from hanging the test.
ProgramRun RunToExit(const std::string& path, const std::vector<std::string>& arguments,
                     const std::string& dir) {
    ProgramRun run;
    // Files rather than pipes: nobody reads while the program runs, and a full pipe would block a
    // program that writes much. A test that runs several programs in one folder reuses these
    // names, so O_TRUNC is needed to drop the longer output an earlier run may have left.
    std::string outPath = dir + "/program.stdout", errPath = dir + "/program.stderr";
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_t pid = -1;
    int spawned = Spawned(path, arguments, out, errPath, pid);
    // The child has its own copy of the descriptor by now, so this one is closed whether or not
    // the start succeeded.
    close(out);
    if (spawned != 0) return run;
    // The wait comes before the reads below, so that the files hold all that the program wrote.
    run.status = ExitStatusBy(pid, Clock::now() + std::chrono::minutes(3));
    run.out = FileText(outPath);
    run.err = FileText(errPath);
    return run;
}

// Always asks for --json, because callers search stdout for pieces of that report, such as the
// text CleanCounts builds. Options follow the target in the order given.
ProgramRun RunLoad(const std::string& target, const std::vector<std::string>& options,
                   const std::string& dir) {
    std::vector<std::string> arguments = {"--target", target, "--json"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    return RunToExit(PLVK_LOAD_PATH, arguments, dir);
}

// The folder and the region program are the fixture's; a test starts a host
// too when it needs one.
// Bytes a client sends on a connection of its own, and everything the region
// answers before it closes that connection.
struct ClosingCase {
    const char* name;
    std::string bytes;
    std::string replies;
};

// Tests either talk to the region program directly, by the port in its announced address, or start
// a host with that address as its backend and talk to the host's port. The replies expected are
// the same bytes both ways, which is how the tests show that the host passes them on unchanged.
class KvRegionTest : public HostTest {
protected:
    // With port 0 the system picks a free port, so the address to use is the announced one in
    // region_.Address(), not the argument. A failed assertion leaves only this function; the
    // calling test goes on, already marked as failed.
    void StartRegion(const std::string& address) {
        std::string why;
        ASSERT_TRUE(region_.Start(PLVK_KV_REGION_PATH, {address}, host_.dir + "/kv.stderr", why))
            << why << "\n"
            << FileText(host_.dir + "/kv.stderr");
    }

    // Needs StartRegion first, as the backend's port is known only once the region has announced
    // it.
    void StartHostOnTheRegion() {
        StartHost({}, "[Region]\nbackend = " + region_.Address() + "\n");
    }

    // Opens a new connection for each row, so a row starts with an empty store and sees nothing an
    // earlier row stored.
    void ExpectRepliesThenClose(const ClosingCase& row) {
        SCOPED_TRACE(row.name);
        Client client = ConnectedClient(PortOf(region_.Address()));
        ASSERT_TRUE(SendAll(client, row.bytes));
        bool closed = false;
        // The bytes and the close are checked apart: a region that answers rightly but keeps the
        // connection open passes the first check and fails the second, once the deadline has ended
        // the read.
        EXPECT_EQ(BytesUntilClose(client, closed), row.replies);
        EXPECT_TRUE(closed);
    }

    // The fixture's members are destroyed after TearDown, which stops a host still running, so the
    // region outlives the host that relays to it.
    RegionProgram region_;
};

// One request and its exact reply. Steps depend on those before them: a GET expects what the
// earlier PUTs and DELETEs on the same connection left, so moving or removing one can change the
// replies due later.
struct Step {
    const char* name;
    std::string request;
    std::string reply;
};

// One conversation's requests and the replies each must get, in order.
std::vector<Step> OperationSteps() {
    std::string large = AwkwardContent(300000);
    return {
        {"GET of a name never stored", Get("a"), NotFound},
        {"PUT", Put("a", "hello"), Ok},
        {"GET returns it", Get("a"), Value("hello")},
        {"PUT overwrites", Put("a", "bye"), Ok},
        {"GET returns the new value", Get("a"), Value("bye")},
        {"PUT without Content-Length stores nothing", "PUT /kv/empty WPX/1.0\r\n\r\n", Ok},
        {"GET of the empty value", Get("empty"), Value("")},
        {"field names in any case",
         "PUT /kv/b WPX/1.0\r\ncontent-LENGTH:  3 \r\nX-Other: y\r\n\r\nxyz", Ok},
        {"GET of that one", Get("b"), Value("xyz")},
        {"DELETE", "DELETE /kv/a WPX/1.0\r\n\r\n", Ok},
        {"GET after DELETE", Get("a"), NotFound},
        {"DELETE of a missing name", "DELETE /kv/a WPX/1.0\r\n\r\n", NotFound},
        {"another method", "POST /kv/b WPX/1.0\r\nContent-Length: 1\r\n\r\nq", NotAllowed},
        {"another method leaves the value", Get("b"), Value("xyz")},
        {"another path", "GET /other WPX/1.0\r\n\r\n", NotFound},
        {"no name", "GET /kv/ WPX/1.0\r\n\r\n", NotFound},
        {"a name is the whole rest of the path", Get("b/c"), NotFound},
        // Last, so that no request waits behind a reply larger than the
        // socket buffers while the test is still sending.
        {"a large value with every byte", Put("large", large), Ok},
        {"GET returns it byte for byte", Get("large"), Value(large)},
    };
}

// Sends the same steps three ways and expects the same replies in the same order. Each way uses a
// new connection, whose empty store is what lets the first GET expect 404 every time.
TEST_F(KvRegionTest, OperationsAnswerInOrderHoweverTheBytesArrive) {
    StartRegion("tcp:127.0.0.1:0");
    std::vector<Step> steps = OperationSteps();
    std::string all;
    for (const Step& step : steps) all += step.request;
    // OneAtATime waits for each reply before the next request. The other two send everything
    // before reading a single reply, so the region has to find where each request ends by itself.
    enum class Delivery { OneAtATime, Pipelined, InSmallPieces };
    for (Delivery delivery : {Delivery::OneAtATime, Delivery::Pipelined, Delivery::InSmallPieces}) {
        SCOPED_TRACE(static_cast<int>(delivery));
        Client client = ConnectedClient(PortOf(region_.Address()));
        ASSERT_GE(client.fd, 0);
        if (delivery == Delivery::Pipelined) {
            ASSERT_TRUE(SendAll(client, all));
        } else if (delivery == Delivery::InSmallPieces) {
            // Seven bytes fall across the framing at ever different places: the first piece is
            // "GET /kv", cut inside the path, and later ones split line ends and header ends.
            // substr shortens the last piece to what is left.
            for (size_t at = 0; at < all.size(); at += 7)
                ASSERT_TRUE(SendAll(client, std::string_view(all).substr(at, 7)));
        }
        for (const Step& step : steps) {
            SCOPED_TRACE(step.name);
            if (delivery == Delivery::OneAtATime) {
                EXPECT_EQ(Exchange(client, step.request), step.reply);
                continue;
            }
            ReadResult result = NextReply(client);
            // Stops the test, unlike the comparison below it: without a whole reply here, the
            // replies after it can no longer be matched to their steps.
            ASSERT_EQ(result.outcome, ReadOutcome::Reply) << OutcomeName(result.outcome);
            EXPECT_EQ(result.reply, step.reply);
        }
    }
    EXPECT_EQ(region_.Stop(), 0);
}

TEST_F(KvRegionTest, AnUnreadableRequestGets400AndTheConnectionCloses) {
    StartRegion("tcp:127.0.0.1:0");
    // Every row must end in a close, since the region cannot tell where a next request would
    // begin. 4294967297 is 2^32 + 1, which a 32-bit length would take as 1, just the content sent.
    // The NUL row needs the s suffix, or the string would end at the NUL. The row with 70000 bytes
    // never ends its header, so the 400 must come without waiting for the end. In the last row the
    // GET behind the bad request gets no answer.
    const ClosingCase cases[] = {
        {"Transfer-Encoding", "PUT /kv/a WPX/1.0\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc",
         BadRequest},
        {"bare LF", "GET /kv/a WPX/1.0\nX: y\r\n\r\n", BadRequest},
        {"folded line", "GET /kv/a WPX/1.0\r\nX: y\r\n z\r\n\r\n", BadRequest},
        {"blank before the colon", "GET /kv/a WPX/1.0\r\nContent-Length : 0\r\n\r\n", BadRequest},
        {"no colon", "GET /kv/a WPX/1.0\r\nNoColon\r\n\r\n", BadRequest},
        {"NUL in the header", "GET /kv/a WPX/1.0\r\nX: a\0b\r\n\r\n"s, BadRequest},
        {"Content-Length not digits", "PUT /kv/a WPX/1.0\r\nContent-Length: 3x\r\n\r\nabc",
         BadRequest},
        {"negative Content-Length", "PUT /kv/a WPX/1.0\r\nContent-Length: -1\r\n\r\n", BadRequest},
        {"two Content-Lengths that differ",
         "PUT /kv/a WPX/1.0\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", BadRequest},
        {"content over the limit", "PUT /kv/a WPX/1.0\r\nContent-Length: 16777217\r\n\r\n",
         BadRequest},
        {"Content-Length that wraps 32 bits to 1",
         "PUT /kv/a WPX/1.0\r\nContent-Length: 4294967297\r\n\r\nx", BadRequest},
        {"header over the limit", "GET /kv/a WPX/1.0\r\nX: " + std::string(70000, 'x'), BadRequest},
        {"request line of one word", "GARBAGE\r\n\r\n", BadRequest},
        {"request line without a protocol", "GET /kv/a\r\n\r\n", BadRequest},
        {"empty line first", "\r\n\r\n", BadRequest},
        {"good requests before it are answered",
         Put("a", "1") + Get("a") + "GET /kv/a WPX/1.0\r\nX : y\r\n\r\n" + Get("a"),
         Ok + Value("1") + BadRequest},
    };
    for (const ClosingCase& row : cases) ExpectRepliesThenClose(row);
    EXPECT_EQ(region_.Stop(), 0);
}

TEST_F(KvRegionTest, ConnectionCloseEndsTheConnectionBehindItsReply) {
    StartRegion("tcp:127.0.0.1:0");
    const std::string Close = "Connection: close\r\n";
    // The reply that ends the connection carries the field as well. In the last row "closed" must
    // not count as "close": its 404 comes without the field, and a second request with the real
    // option is needed to end the connection.
    const ClosingCase cases[] = {
        {"on a PUT", "PUT /kv/a WPX/1.0\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx",
         Reply("WPX/1.0 200 OK", {}, {}, Close)},
        {"on a GET, one option of several, any case",
         Put("a", "v") + Get("a", "Connection: keep-alive, CLOSE\r\n"), Ok + Value("v", Close)},
        {"on a 404", Get("missing", "Connection: close\r\n"),
         Reply("WPX/1.0 404 Not Found", {}, {}, Close)},
        {"what follows it is not answered", Get("a", "Connection: close\r\n") + Put("a", "x"),
         Reply("WPX/1.0 404 Not Found", {}, {}, Close)},
        {"an option that only contains the word",
         Get("a", "Connection: closed\r\n") + Get("a", "Connection: close\r\n"),
         NotFound + Reply("WPX/1.0 404 Not Found", {}, {}, Close)},
    };
    for (const ClosingCase& row : cases) ExpectRepliesThenClose(row);
}

TEST_F(KvRegionTest, EachConnectionHasAStoreOfItsOwn) {
    StartRegion("tcp:127.0.0.1:0");
    int port = PortOf(region_.Address());
    Client first = ConnectedClient(port);
    Client second = ConnectedClient(port);
    EXPECT_EQ(Exchange(first, Put("k", "first's")), Ok);
    EXPECT_EQ(Exchange(second, Get("k")), NotFound);
    EXPECT_EQ(Exchange(second, Put("k", "second's")), Ok);
    EXPECT_EQ(Exchange(first, Get("k")), Value("first's"));
    EXPECT_EQ(Exchange(second, Get("k")), Value("second's"));
    first = Client();
    // Opened after first has been given up, this connection must not inherit its store, while
    // second still has its own value.
    Client third = ConnectedClient(port);
    EXPECT_EQ(Exchange(third, Get("k")), NotFound);
    EXPECT_EQ(Exchange(second, Get("k")), Value("second's"));
}

TEST_F(KvRegionTest, UnixSocketReplacesAStaleSocketAndIsRemovedAtTheStop) {
    std::string path = host_.dir + "/kv.sock";
    ASSERT_TRUE(LeaveStaleSocket(path));

    StartRegion("unix:" + path);
    EXPECT_EQ(region_.Address(), "unix:" + path);
    Client client = UnixConnectedClient(path);
    ASSERT_GE(client.fd, 0);
    EXPECT_EQ(Exchange(client, Put("u", "over unix")), Ok);
    EXPECT_EQ(Exchange(client, Get("u")), Value("over unix"));

    // A live listener must be told apart from the stale socket above: the second program is
    // refused with status 1, and the exchange after it shows that the first still serves its
    // client.
    ProgramRun second = RunToExit(PLVK_KV_REGION_PATH, {"unix:" + path}, host_.dir);
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("unix:" + path + ": another program listens there"),
              std::string::npos)
        << second.err;
    EXPECT_EQ(Exchange(client, Get("u")), Value("over unix"));

    EXPECT_EQ(region_.Stop(), 0);
    struct stat gone {};
    // lstat looks at the path itself, so even a dangling link left there would count as not
    // removed.
    EXPECT_NE(lstat(path.c_str(), &gone), 0);
}

// Status 2 is for arguments that are no usable ADDRESS, status 1 for a well-formed address that
// cannot be listened on. In both cases stdout stays empty, so nothing waiting for a listening line
// is misled.
TEST_F(KvRegionTest, ArgumentsItCannotUseAreRefused) {
    std::string file = host_.dir + "/not-a-socket";
    WriteFileAtomically(file, "keep me");
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        int status;
        std::string error;
    };
    const Case cases[] = {
        {"none", {}, 2, "expected one ADDRESS"},
        {"two", {"tcp:127.0.0.1:0", "tcp:127.0.0.1:0"}, 2, "expected one ADDRESS"},
        {"no port", {"tcp:127.0.0.1"}, 2, "is not tcp:HOST:PORT"},
        {"port too large", {"tcp:127.0.0.1:65536"}, 2, "is not tcp:HOST:PORT"},
        {"port not a number", {"tcp:127.0.0.1:http"}, 2, "is not tcp:HOST:PORT"},
        {"another scheme", {"udp:127.0.0.1:0"}, 2, "is not tcp:HOST:PORT"},
        {"an empty path", {"unix:"}, 2, "is not tcp:HOST:PORT"},
        {"a path too long", {"unix:/" + std::string(200, 'p')}, 2, "is not tcp:HOST:PORT"},
        {"an unknown option", {"--verbose"}, 2, "is not tcp:HOST:PORT"},
        {"a file in the way", {"unix:" + file}, 1, "a file that is not a socket is in the way"},
        {"an address not here", {"tcp:192.0.2.1:0"}, 1, "tcp:192.0.2.1:0: "},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        ProgramRun run = RunToExit(PLVK_KV_REGION_PATH, row.arguments, host_.dir);
        EXPECT_EQ(run.status, row.status);
        EXPECT_NE(run.err.find("plvk-kv-region: "), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(row.error), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
    }
    // The refused start must not have removed or replaced the file that stood in its way.
    EXPECT_EQ(FileText(file), "keep me");

    ProgramRun help = RunToExit(PLVK_KV_REGION_PATH, {"--help"}, host_.dir);
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("usage: plvk-kv-region ADDRESS"), std::string::npos) << help.out;
}

TEST_F(KvRegionTest, StopSignalsEndItWithStatus0AndItsConnectionsWithIt) {
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        RegionProgram region;
        std::string why;
        ASSERT_TRUE(
            region.Start(PLVK_KV_REGION_PATH, {"tcp:127.0.0.1:0"}, host_.dir + "/kv.stderr", why))
            << why;
        Client client = ConnectedClient(PortOf(region.Address()));
        EXPECT_EQ(Exchange(client, Put("a", "b")), Ok);
        // Sent directly because Stop knows only SIGTERM and SIGINT has to be tried too. Stop is
        // still called below, to collect the exit status.
        kill(region.Pid(), signal);
        EXPECT_EQ(OutcomeBeforeClose(client), ReadOutcome::Closed);
        EXPECT_EQ(region.Stop(), 0);
    }
}

// The requests a connection of plvk-load sends in the runs below.
constexpr int LoadRequests = PLVK_E2E_REQUESTS_PER_CONNECTION * 2;

// Matches the report as text, so the order and spacing of the fields count. For 4000 it asks that
// 4000 were sent and 4000 answered, with the three fault counts at 0.
std::string CleanCounts(int total) {
    std::string number = std::to_string(total);
    return "\"sent\": " + number + ", \"answered\": " + number +
           ", \"mismatched\": 0, \"lost\": 0, \"connection_errors\": 0";
}

TEST_F(KvRegionTest, LoadToolModesAgainstTheRegionFindNoFault) {
    StartRegion("tcp:127.0.0.1:0");
    std::string target = "127.0.0.1:" + std::to_string(PortOf(region_.Address()));
    int total = 100 * LoadRequests;
    std::string requests = std::to_string(LoadRequests);
    ProgramRun kv = RunLoad(target,
                            {"--region", "kv", "--connections", "100", "--requests", requests,
                             "--sizes", "0,1,777,65536,300000", "--pipeline", "3"},
                            host_.dir);
    EXPECT_EQ(kv.status, 0) << kv.err;
    EXPECT_NE(kv.out.find(CleanCounts(total)), std::string::npos) << kv.out;
    EXPECT_NE(kv.out.find("\"region\": \"kv\""), std::string::npos) << kv.out;

    // Its POST /echo requests are on no /kv/ path.
    ProgramRun any = RunLoad(target,
                             {"--region", "any", "--connections", "100", "--requests", requests,
                              "--sizes", "0,64,65536"},
                             host_.dir);
    EXPECT_EQ(any.status, 0) << any.err;
    EXPECT_NE(any.out.find(CleanCounts(total)), std::string::npos) << any.out;
    // In this mode a 404 is still an answer and no fault: all 4000 requests must be counted under
    // that status while the run itself exits with 0.
    EXPECT_NE(any.out.find("\"statuses\": {\"404\": " + std::to_string(total) + "}"),
              std::string::npos)
        << any.out;
    EXPECT_EQ(region_.Stop(), 0);
}

// A server that answers each request (a header, no content) with what
// answer makes of its header; with closeAfterReply it closes once it has
// answered one.
using Answerer = std::function<std::string(std::string_view header)>;

// Stands in for a region whose replies the test dictates, down to broken ones. One thread serves
// one connection at a time, and further clients wait in the listen queue until the current one
// closes. Clients must be gone before the server is destroyed, because the destructor wakes accept
// but not a recv on an open connection.
class CannedServer {
public:
    CannedServer(Answerer answer, bool closeAfterReply)
        : answer_(std::move(answer)), closeAfterReply_(closeAfterReply) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The port is left 0, so bind picks a free one and getsockname reads it back into the same
        // address.
        bind(fd_, reinterpret_cast<sockaddr*>(&address), length);
        listen(fd_, 16);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Started last, when the socket listens and the port is known. Clients that connect before
        // the thread reaches accept are queued by the system.
        thread_ = std::thread([this] { Serve(); });
    }
    ~CannedServer() {
        // Shutting down the listening socket makes a blocked accept fail, which ends Serve. The
        // close comes after the join so that the thread cannot call accept on a descriptor number
        // already given to something else.
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    int Port() const {
        return port_;
    }

private:
    void Serve() {
        for (;;) {
            int connection = accept(fd_, nullptr, nullptr);
            if (connection < 0) return;
            Answer(connection);
            close(connection);
        }
    }

    void Answer(int connection) {
        std::string in;
        char buffer[4096];
        for (;;) {
            ssize_t got = recv(connection, buffer, sizeof buffer, 0);
            if (got <= 0) return;
            in.append(buffer, static_cast<size_t>(got));
            // One recv may bring several requests or part of one, so every complete header is
            // answered and the rest stays in the buffer for the next read.
            for (size_t end = in.find("\r\n\r\n"); end != std::string::npos;
                 end = in.find("\r\n\r\n")) {
                std::string reply = answer_(std::string_view(in).substr(0, end));
                // Only the header is removed. Content behind it stays and becomes the front of the
                // next header: after a PUT with "abcde", a GET reaches answer_ as "abcdeGET
                // /kv/...".
                in.erase(0, end + 4);
                // MSG_NOSIGNAL because a client may have closed already; a SIGPIPE would end the
                // whole test program. An empty reply sends nothing, which with closeAfterReply_
                // makes a connection that closes unanswered.
                send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
                if (closeAfterReply_) return;
            }
        }
    }

    Answerer answer_;
    bool closeAfterReply_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

TEST_F(KvRegionTest, LoadToolFailsOnALostTruncatedOrMalformedReplyInEveryMode) {
    struct Case {
        const char* name;
        std::string reply;
        int status;
    };
    // The good row shows that the tool does not simply fail against this server. With --sizes 0
    // its one empty reply is right for all three modes.
    const Case cases[] = {
        {"a good reply, for contrast",
         "WPX/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 0\r\n\r\n",
         0},
        {"no reply", "", 1},
        {"truncated content", "WPX/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabc", 1},
        {"truncated header", "WPX/1.0 200 OK\r\nContent-Len", 1},
        {"Content-Length not digits", "WPX/1.0 200 OK\r\nContent-Length: 1x\r\n\r\nx", 1},
        {"status line of another protocol", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 1},
        {"status code of two digits", "WPX/1.0 20 OK\r\nContent-Length: 0\r\n\r\n", 1},
        {"bytes beyond the reply",
         "WPX/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: "
         "0\r\n\r\nextra",
         1},
    };
    for (const Case& row : cases) {
        // A bad reply is followed by a close, so a tool waiting for the missing 7 of 10 content
        // bytes meets the end of the connection. The good reply keeps the connection open for the
        // other requests on it.
        CannedServer server([&](std::string_view) { return row.reply; }, row.status != 0);
        for (const char* mode : {"echo", "kv", "any"}) {
            SCOPED_TRACE(std::string(row.name) + ", --region " + mode);
            ProgramRun run =
                RunLoad("127.0.0.1:" + std::to_string(server.Port()),
                        {"--region", mode, "--connections", "2", "--requests", "4", "--sizes", "0"},
                        host_.dir);
            EXPECT_EQ(run.status, row.status) << run.out << run.err;
            EXPECT_NE(run.out.find(row.status == 0 ? "\"ok\": true" : "\"ok\": false"),
                      std::string::npos)
                << run.out;
        }
    }
}

// Each region here answers with well-formed replies, so the tool can fail only by checking what
// they say. The fault text is checked too, to show that it failed for the expected reason.
TEST_F(KvRegionTest, LoadToolModesCatchTheWrongRegion) {
    StartRegion("tcp:127.0.0.1:0");
    StartHost();
    // Stores nothing: every GET gets the same five bytes.
    CannedServer forgetful(
        [](std::string_view header) {
            // Five bytes match the --sizes 5 used below, so the length of a GET's reply is right
            // and only comparing the content finds the fault. A GET with a PUT's content still in
            // front of it does not start with "PUT " either and gets the value.
            return header.starts_with("PUT ") ? Ok : Value(std::string(5, 'x'));
        },
        false);
    struct Case {
        const char* name;
        int port;
        const char* mode;
        const char* fault;
    };
    // The host is started without a backend and echoes, so a PUT of 5 bytes comes back with 5
    // bytes of content where the kv mode expects none.
    const Case cases[] = {
        {"echo mode against the kv region", PortOf(region_.Address()), "echo",
         "status line \"WPX/1.0 404 Not Found\""},
        {"kv mode against the echo region", host_.port, "kv", "PUT: Content-Length 5, expected 0"},
        {"kv mode against a region that answers other bytes", forgetful.Port(), "kv",
         "GET: content differs from the PUT's"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        ProgramRun run =
            RunLoad("127.0.0.1:" + std::to_string(row.port),
                    {"--region", row.mode, "--connections", "2", "--requests", "4", "--sizes", "5"},
                    host_.dir);
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        EXPECT_NE(run.err.find(row.fault), std::string::npos) << run.err;
    }
    StopHostAndExpectCleanStop();
}

// Runs the same exchanges over both kinds of backend, each with a region and a host of its own.
// The contents include an empty one, a single byte, 65543 bytes and 1 MiB, all larger ones with an
// empty line inside that the host must not take for the end of a header.
TEST_F(KvRegionTest, ThroughTheHostAPutThenGetReturnsTheBytesExactly) {
    for (bool overUnix : {false, true}) {
        SCOPED_TRACE(overUnix ? "unix backend" : "tcp backend");
        RegionProgram region;
        std::string why;
        std::string address = overUnix ? "unix:" + host_.dir + "/kv.sock" : "tcp:127.0.0.1:0";
        ASSERT_TRUE(region.Start(PLVK_KV_REGION_PATH, {address}, host_.dir + "/kv.stderr", why))
            << why;
        StartHost({}, "[Region]\nbackend = " + region.Address() + "\n");
        Client client = ConnectedClient(host_.port);
        for (size_t size : {size_t{0}, size_t{1}, size_t{65536 + 7}, size_t{1024 * 1024}}) {
            SCOPED_TRACE(size);
            std::string content = AwkwardContent(size);
            std::string name = "size-" + std::to_string(size);
            EXPECT_EQ(Exchange(client, Put(name, content)), Ok);
            EXPECT_EQ(Exchange(client, Get(name)), Value(content));
        }
        client = Client();
        StopHostAndExpectCleanStop();
        // The next round's host gets a new stdout pipe, so this one is closed here; -1 marks that
        // there is none, as in a fresh HostProcess.
        close(host_.stdoutFd);
        host_.stdoutFd = -1;
        EXPECT_EQ(region.Stop(), 0);
    }
}

// Each client connection to the host must get a region conversation, and so a store, of its own.
// The 405 in between shows that an error reply passes through without ending the conversation or
// losing its value.
TEST_F(KvRegionTest, ThroughTheHostStateLastsOneConversation) {
    StartRegion("tcp:127.0.0.1:0");
    StartHostOnTheRegion();
    Client first = ConnectedClient(host_.port);
    Client second = ConnectedClient(host_.port);
    EXPECT_EQ(Exchange(first, Put("k", "kept")), Ok);
    EXPECT_EQ(Exchange(second, Get("k")), NotFound);
    EXPECT_EQ(Exchange(first, "POST /kv/k WPX/1.0\r\n\r\n"), NotAllowed);
    EXPECT_EQ(Exchange(first, Get("k")), Value("kept"));

    // The region's Connection: close ends the client conversation.
    ASSERT_TRUE(SendAll(first, Get("k", "Connection: close\r\n")));
    bool closed = false;
    EXPECT_EQ(BytesUntilClose(first, closed), Value("kept", "Connection: close\r\n"));
    EXPECT_TRUE(closed);
    Client third = ConnectedClient(host_.port);
    EXPECT_EQ(Exchange(third, Get("k")), NotFound);
    StopHostAndExpectCleanStop();
}

TEST_F(KvRegionTest, ThroughTheHostALoadRunLosesNothing) {
    StartRegion("tcp:127.0.0.1:0");
    StartHostOnTheRegion();
    std::string requests = std::to_string(LoadRequests);
    ProgramRun run = RunLoad("127.0.0.1:" + std::to_string(host_.port),
                             {"--region", "kv", "--connections", "150", "--requests", requests,
                              "--sizes", "0,1,1000,65536", "--pipeline", "2"},
                             host_.dir);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    // The total covers all 150 connections, 6000 requests by default, so a reply lost or mixed up
    // between conversations on its way through the host shows in the counts.
    EXPECT_NE(run.out.find(CleanCounts(150 * LoadRequests)), std::string::npos) << run.out;
    StopHostAndExpectCleanStop();
}

}  // namespace
}  // namespace e2e
