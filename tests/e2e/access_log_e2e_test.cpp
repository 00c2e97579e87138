/*
 * Runs a host that writes an access log, holds short conversations with it, and compares whole
 * records with ones built here as strings. Each test runs once with the text format and once with
 * json; an outside Python checker turns both into the same JSON shape, so one expected list serves
 * both. The usual order is to let the conversations end, wait for their lines, stop the host and
 * then read the records. Ids count connections in the order they were made, so a connection added
 * to a test shifts the ids after it.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "zq_host.h"

namespace e2e {
namespace {

// One record as access_log_check.py prints it, its changing values replaced.
std::string Head(const char* type, int id, int port) {
    return std::string(R"({"time":"T","type":")") + type + R"(","id":)" + std::to_string(id) +
           R"(,"client":"127.0.0.1","client_port":"P","listener":"127.0.0.1:)" +
           std::to_string(port) + R"(","tls":null,"subject":null,)";
}

// method, path, status, backend and error as JSON values.
struct RequestFacts {
    // Carries its own quotes, because RequestRecord pastes it in as it stands; data that is no
    // request at all has null here and in path.
    std::string method;
    std::string path;
    // The whole request, header and content: "POST /p WPX/1.0" with "Content-Length: 0" counts 15
    // + 2 + 17 + 4 = 38 bytes.
    size_t bytesIn;
    size_t bytesOut;
    // Text and not a number, so that a request that got no reply can say null.
    std::string status = "200";
    std::string backend = R"("echo")";
    int result = 0;
    std::string error = "null";
};

// The members stand in the order the checker prints them, since records are compared as whole
// strings. The two times vary from run to run and appear as "U".
std::string RequestRecord(int id, int port, const RequestFacts& facts) {
    return Head("request", id, port) + R"("method":)" + facts.method + R"(,"path":)" + facts.path +
           R"(,"bytes_in":)" + std::to_string(facts.bytesIn) + R"(,"bytes_out":)" +
           std::to_string(facts.bytesOut) + R"(,"status":)" + facts.status + R"(,"backend":)" +
           facts.backend + R"(,"region_us":"U","total_us":"U","result":)" +
           std::to_string(facts.result) + R"(,"error":)" + facts.error + "}";
}

// end is a bare word and gets its quotes here, while detail must already be a JSON value, so that
// null can go in without quotes.
std::string ConversationRecord(int id, int port, size_t requests, size_t in, size_t out,
                               const char* end, const std::string& detail = "null") {
    return Head("conversation", id, port) + R"("requests":)" + std::to_string(requests) +
           R"(,"bytes_in":)" + std::to_string(in) + R"(,"bytes_out":)" + std::to_string(out) +
           R"(,"duration_us":"U","end":")" + end + R"(","detail":)" + detail + "}";
}

// Adds the quotes without escaping anything, so text must hold no quote or backslash itself.
std::string Quoted(const std::string& text) {
    return "\"" + text + "\"";
}

// The parameter is the format's name. It goes unchanged into the configuration, the checker's
// arguments and the test's name.
class AccessLogTest : public HostTest, public ::testing::WithParamInterface<const char*> {
protected:
    // The fixture's own SetUp comes first, because the log's path is built from host_.dir.
    void SetUp() override {
        HostTest::SetUp();
        // GTEST_SKIP returns from SetUp and googletest then leaves the test's body out; without
        // python3 Records could read nothing.
        if (std::string(PLVK_PYTHON3).empty()) GTEST_SKIP() << "no python3";
        accessPath_ = host_.dir + "/access.log";
    }

    std::string LogSection(const std::string& path) const {
        return "[Log]\naccess-log = " + path + "\naccess-log-format = " + GetParam() + "\n";
    }

    // The records of the file as a log shipper reads them; fails the test
    // when a line does not read.
    std::vector<std::string> Records(const std::string& path) {
        // The path is put in single quotes for the shell that popen starts, so it must not contain
        // one.
        std::string command = std::string(PLVK_PYTHON3) + " " + PLVK_ACCESS_LOG_CHECK + " " +
                              GetParam() + " '" + path + "'";
        std::vector<std::string> records;
        FILE* out = popen(command.c_str(), "r");
        if (out == nullptr) {
            ADD_FAILURE() << "cannot run " << command;
            return records;
        }
        // fgets hands back at most 65535 characters at a time; a longer line would arrive as
        // several records and fail the comparison.
        char line[65536];
        while (std::fgets(line, sizeof line, out) != nullptr) {
            std::string record(line);
            if (record.ends_with('\n')) record.pop_back();
            records.push_back(record);
        }
        // pclose waits for the checker and returns a wait status, so WIFEXITED has to hold before
        // WEXITSTATUS means anything. EXPECT is used because ASSERT cannot return from a function
        // with a result. On failure the message shows the checker's last line and the raw log.
        int status = pclose(out);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << (records.empty() ? std::string() : records.back()) << "\n"
            << FileText(path);
        return records;
    }

    // True once path holds count conversation lines, which come on the
    // flush timer: every conversation has ended before the host stops.
    bool ConversationLinesCome(const std::string& path, size_t count) const {
        // The raw file is searched for the mark that a conversation line carries in the format
        // under test, so the wait does not need to run the checker on every round.
        const std::string kind = std::string(GetParam()) == "json" ? R"("type":"conversation")"
                                                                   : std::string(" conversation ");
        Clock::time_point deadline = Clock::now() + WaitLimit;
        for (;;) {
            std::string text = FileText(path);
            size_t found = 0;
            for (size_t at = text.find(kind); at != std::string::npos; at = text.find(kind, at + 1))
                ++found;
            // More lines than asked for also end the wait; the later comparison of all records is
            // what finds a line too many.
            if (found >= count) return true;
            // Looked at only after a read of the file, so even a late call sees the file once
            // before it gives up.
            if (Clock::now() > deadline) return false;
            usleep(10000);
        }
    }

    // The reply to request on client, which stays open.
    static std::string Answer(Client& client, const std::string& request) {
        // A failed send or read marks the test as failed but does not stop it: the caller gets
        // whatever was received, and its size then serves as the expected bytes_out.
        EXPECT_TRUE(SendAll(client, request));
        ReadResult result = NextReply(client);
        EXPECT_EQ(result.outcome, ReadOutcome::Reply) << OutcomeName(result.outcome);
        return result.reply;
    }

    // Only a name until a host opens it. The test of a refused start relies on the file's absence
    // to show that a link to it was not followed.
    std::string accessPath_;
};

// The lambda's result becomes the end of the test's name, where googletest accepts letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Formats, AccessLogTest, ::testing::Values("text", "json"),
                         [](const auto& format) { return std::string(format.param); });

// Five connections get the ids 1 to 5: two requests and a close by the client, a close asked for
// by the request, foreign data, a broken header line, and silence. They leave nine lines, four for
// requests and five for conversations.
TEST_P(AccessLogTest, EveryLineReadsAndEachFieldIsWhatTheConversationDid) {
    // The one-second timeout is what ends the silent fifth conversation, and the expected detail
    // names it.
    StartHost({}, "[Operation]\ntimeout = 1\n" + LogSection(accessPath_));
    const int port = host_.port;
    const std::string first = "POST /echo WPX/1.0\r\nContent-Length: 5\r\n\r\nhello";
    const std::string second = "GET /second?q=1 WPX/1.0\r\n\r\n";
    const std::string closing =
        "POST /bye WPX/1.0\r\nConnection: close\r\nContent-Length: 2\r\n\r\nhi";
    const std::string foreign = "GARBAGE\r\n\r\n";
    // Declared outside the blocks below because the reply sizes are known only at run time and the
    // expected records need them after the clients are gone.
    size_t firstOut = 0, secondOut = 0, closingOut = 0;
    {
        Client client = ConnectedClient(port);
        ASSERT_GE(client.fd, 0);
        // The second request goes out only once the first reply is read, which keeps the two
        // replies' sizes apart and the records in order.
        firstOut = Answer(client, first).size();
        secondOut = Answer(client, second).size();
    }
    // This order gives the three requests the ids 2, 3 and 4. Here the host closes each
    // connection, so the client reads to the end instead of waiting for one reply.
    for (const std::string& request :
         {closing, foreign, std::string("POST /x WPX/1.0\r\nBad Line\r\n\r\n")}) {
        Client client = ConnectedClient(port);
        ASSERT_GE(client.fd, 0);
        ASSERT_TRUE(SendAll(client, request));
        bool closed = false;
        std::string bytes = BytesUntilClose(client, closed);
        EXPECT_TRUE(closed);
        if (request == closing) closingOut = bytes.size();
    }
    {
        Client idle = ConnectedClient(port);
        ASSERT_GE(idle.fd, 0);
        EXPECT_EQ(OutcomeBeforeClose(idle), ReadOutcome::Closed);
    }
    ASSERT_TRUE(ConversationLinesCome(accessPath_, 5));
    StopHostAndExpectCleanStop();

    // The first conversation sums its two requests: 46 + 27 = 73 bytes in. Foreign data counts as
    // one request with null for method and path, whereas a request refused for its header line
    // counts neither as a request nor in bytes_in.
    const std::vector<std::string> expected = {
        RequestRecord(1, port, {R"("POST")", R"("/echo")", first.size(), firstOut}),
        RequestRecord(1, port, {R"("GET")", R"("/second?q=1")", second.size(), secondOut}),
        ConversationRecord(1, port, 2, first.size() + second.size(), firstOut + secondOut,
                           "client"),
        RequestRecord(2, port, {R"("POST")", R"("/bye")", closing.size(), closingOut}),
        ConversationRecord(2, port, 1, closing.size(), closingOut, "region"),
        RequestRecord(
            3, port,
            {"null", "null", foreign.size(), 0, "null", R"("echo")", 0, R"("foreign_data")"}),
        ConversationRecord(3, port, 1, foreign.size(), 0, "foreign_data"),
        ConversationRecord(4, port, 0, 0, 0, "bad_request",
                           R"("bad request: header line without a colon")"),
        ConversationRecord(5, port, 0, 0, 0, "timeout", R"("receive timeout after 1 second")"),
    };
    EXPECT_EQ(Records(accessPath_), expected);
}

// Nothing a client puts in its request line can end a line, add a field or
// change one: each path and method reads back as the bytes it sent (in
// UTF-8, with U+FFFD for what is not), and a line end in it only gets the
// request refused.
TEST_P(AccessLogTest, AHostileRequestLineCannotForgeALineOrAField) {
    StartHost({}, LogSection(accessPath_));
    struct Row {
        const char* name;
        std::string method;
        std::string path;
        // As JSON; empty: framing refuses the request, which gets no line.
        std::string methodShown;
        std::string pathShown;
    };
    // Seven invalid bytes come back as seven U+FFFD, one for each, while the two bytes of a valid
    // e-acute become one character. The last row gives its length, 4, because a string made from
    // the literal alone would end at the NUL.
    const Row rows[] = {
        {"quote and backslash", "POST", R"(/a"b\c)", R"("POST")", R"("/a\"b\\c")"},
        {"a JSON member", "POST", R"(/x","status":500,"y":")", R"("POST")",
         R"("/x\",\"status\":500,\"y\":\"")"},
        {"text fields", "POST", R"(/x"_-_200_"echo")", R"("POST")", R"("/x\"_-_200_\"echo\"")"},
        {"control characters", "POST", "/a\x01\x1b[31m\x7f", R"("POST")",
         R"("/a\u0001\u001b[31m\u007f")"},
        {"invalid UTF-8", "POST", "/\xff\xfe\xc0\xaf\xed\xa0\x80", R"("POST")",
         R"("/\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd")"},
        {"UTF-8", "POST", "/caf\xc3\xa9", R"("POST")", R"("/caf\u00e9")"},
        {"a hostile method", "P\"O\\ST\x02", "/m", R"("P\"O\\ST\u0002")", R"("/m")"},
        {"a bare line feed", "POST", "/x\n{\"type\":\"request\"}", "", ""},
        {"a bare carriage return", "POST", "/x\r{\"type\":\"request\"}", "", ""},
        {"a NUL", "POST", std::string("/x\0y", 4), "", ""},
    };
    std::vector<std::string> expected;
    int id = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Counted for each row, as a refused request has used up a connection and its id too.
        ++id;
        const std::string request =
            row.method + " " + row.path + " WPX/1.0\r\nContent-Length: 0\r\n\r\n";
        Client client = ConnectedClient(host_.port);
        ASSERT_GE(client.fd, 0);
        // An empty pathShown marks the rows that framing refuses: the host closes without a reply,
        // and only a conversation line is expected.
        if (row.pathShown.empty()) {
            ASSERT_TRUE(SendAll(client, request));
            EXPECT_EQ(OutcomeBeforeClose(client), ReadOutcome::Closed);
            expected.push_back(
                ConversationRecord(id, host_.port, 0, 0, 0, "bad_request",
                                   R"("bad request: NUL, bare CR or bare LF in the header")"));
            continue;
        }
        size_t out = Answer(client, request).size();
        expected.push_back(
            RequestRecord(id, host_.port, {row.methodShown, row.pathShown, request.size(), out}));
        expected.push_back(ConversationRecord(id, host_.port, 1, request.size(), out, "client"));
    }
    // Ten rows give ten conversation lines; with the seven requests that are served the log holds
    // 17 records.
    ASSERT_TRUE(ConversationLinesCome(accessPath_, std::size(rows)));
    StopHostAndExpectCleanStop();
    EXPECT_EQ(Records(accessPath_), expected);
}

// A PROXY listener's client is the header's source; a conversation the
// connector refuses has a line of its own.
TEST_P(AccessLogTest, TheClientIsAProxyHeadersSourceAndARefusedConversationEndsAsRefused) {
    // With room for one conversation, the second client is refused as long as the first stays
    // open.
    StartHost("proxy-listen = 127.0.0.1:0\nmax-conversations = 1\n", LogSection(accessPath_));
    const std::string proxied = NextStdoutLine();
    const std::string prefix = "plvk-host: listening on 127.0.0.1:";
    ASSERT_TRUE(proxied.starts_with(prefix) && proxied.ends_with(" (PROXY protocol)")) << proxied;
    // stoi stops at the blank, so "45001 (PROXY protocol)" gives 45001.
    const int proxyPort = std::stoi(proxied.substr(prefix.size()));
    const std::string request = "POST /p WPX/1.0\r\nContent-Length: 0\r\n\r\n";
    size_t out = 0;
    {
        // Both clients live in this block on purpose: if the first were closed earlier, its place
        // could be free again and the second be served.
        Client first = ConnectedClient(proxyPort);
        ASSERT_GE(first.fd, 0);
        // The PROXY line is sent ahead of the request but is not part of bytes_in, which is
        // expected to be request.size() alone.
        out = Answer(first, "PROXY TCP4 192.0.2.7 192.0.2.1 40001 9470\r\n" + request).size();
        Client second = ConnectedClient(host_.port);
        ASSERT_GE(second.fd, 0);
        EXPECT_EQ(OutcomeBeforeClose(second), ReadOutcome::Closed);
    }
    ASSERT_TRUE(ConversationLinesCome(accessPath_, 2));
    StopHostAndExpectCleanStop();
    // Changes the client and not the listener, since the text searched for includes the member's
    // name and its closing quote. It has to be present: replace throws when find returns npos.
    auto throughProxy = [](std::string record) {
        const std::string plain = R"("client":"127.0.0.1")";
        return record.replace(record.find(plain), plain.size(), R"("client":"192.0.2.7")");
    };
    EXPECT_EQ(Records(accessPath_),
              (std::vector<std::string>{
                  throughProxy(
                      RequestRecord(1, proxyPort, {R"("POST")", R"("/p")", request.size(), out})),
                  throughProxy(ConversationRecord(1, proxyPort, 1, request.size(), out, "client")),
                  ConversationRecord(2, host_.port, 0, 0, 0, "refused",
                                     R"("refused: max-conversations (1) reached")")}));
}

// SIGHUP turns the log on; SIGUSR1 opens it again after a rotation; a
// reload whose access log cannot be opened keeps the one in force.
TEST_P(AccessLogTest, ReloadTurnsItOnAndSigusr1ReopensItAfterARotation) {
    StartHost();
    const std::string request =
        "POST /n WPX/1.0\r\nConnection: close\r\nContent-Length: 1\r\n\r\nn";
    size_t out = 0;
    // A failed ASSERT in here leaves only the lambda, not the test. Each call overwrites out; one
    // value serves all the expected records because the same request is sent each time.
    auto converse = [this, &request, &out] {
        Client client = ConnectedClient(host_.port);
        ASSERT_GE(client.fd, 0);
        ASSERT_TRUE(SendAll(client, request));
        bool closed = false;
        out = BytesUntilClose(client, closed).size();
        EXPECT_TRUE(closed);
    };
    // Runs before there is an access log and so leaves no record, but it uses up id 1: the first
    // record expected is number 2.
    converse();
    WriteFileAtomically(host_.configPath, ConfigText(host_.dir, {}, LogSection(accessPath_)));
    kill(host_.pid, SIGHUP);
    ASSERT_TRUE(WaitForLogLine("plvk-host: configuration reloaded"));
    converse();
    // On the timer: the lines are in the file before it is renamed away.
    ASSERT_TRUE(ConversationLinesCome(accessPath_, 1));
    // A rename does not disturb the host's open file, so it would go on writing to the old one.
    // The next conversation therefore waits until the log line says that the files were reopened.
    ASSERT_EQ(rename(accessPath_.c_str(), (accessPath_ + ".1").c_str()), 0);
    kill(host_.pid, SIGUSR1);
    ASSERT_TRUE(WaitForLogLine("plvk-host: log and trace files reopened"));
    converse();

    const std::string link = host_.dir + "/link.log";
    ASSERT_EQ(symlink(accessPath_.c_str(), link.c_str()), 0);
    WriteFileAtomically(host_.configPath, ConfigText(host_.dir, {}, LogSection(link)));
    kill(host_.pid, SIGHUP);
    // access-log is the configuration's seventh line.
    EXPECT_TRUE(WaitForLogLine("plvk-host: configuration not reloaded: " + host_.configPath +
                               ":7: cannot open the access log \"" + link +
                               "\": is a symbolic link, not followed"))
        << FileText(host_.logPath);
    // Its record, id 4, must follow id 3 in the file already open, which shows that the failed
    // reload left the log in force.
    converse();
    StopHostAndExpectCleanStop();

    const int port = host_.port;
    EXPECT_EQ(Records(accessPath_ + ".1"),
              (std::vector<std::string>{
                  RequestRecord(2, port, {R"("POST")", R"("/n")", request.size(), out}),
                  ConversationRecord(2, port, 1, request.size(), out, "region")}));
    EXPECT_EQ(Records(accessPath_),
              (std::vector<std::string>{
                  RequestRecord(3, port, {R"("POST")", R"("/n")", request.size(), out}),
                  ConversationRecord(3, port, 1, request.size(), out, "region"),
                  RequestRecord(4, port, {R"("POST")", R"("/n")", request.size(), out}),
                  ConversationRecord(4, port, 1, request.size(), out, "region")}));
}

TEST_P(AccessLogTest, AnAccessLogThatCannotBeOpenedStopsTheStartNamingItsLine) {
    const std::string link = host_.dir + "/link.log";
    ASSERT_EQ(symlink(accessPath_.c_str(), link.c_str()), 0);
    WriteFileAtomically(host_.configPath, ConfigText(host_.dir, {}, LogSection(link)));
    std::string errors;
    EXPECT_EQ(ExitStatusOfFailedStart(errors), 1);
    EXPECT_NE(errors.find("plvk-host: " + host_.configPath + ":7: cannot open the access log \"" +
                          link + "\": is a symbolic link, not followed"),
              std::string::npos)
        << errors;
    // The link's target did not exist before the start; had the host opened the log through the
    // link, the file would now be there and lstat would succeed.
    struct stat status {};
    EXPECT_NE(lstat(accessPath_.c_str(), &status), 0) << "the link was followed";
}

// The backend that answered, and a request the region failed with its result.
TEST_P(AccessLogTest, ARelayedRequestNamesItsBackendAndAFailedOneItsResult) {
    // Listens on port 0, so the real address is known only after Start; Address() then goes into
    // both the configuration and the expected backend.
    RegionProgram region;
    std::string why;
    ASSERT_TRUE(
        region.Start(PLVK_TEST_REGION_PATH, {"tcp:127.0.0.1:0"}, host_.dir + "/region.stderr", why))
        << why;
    StartHost({}, "[Region]\nbackend = " + region.Address() + "\n" + LogSection(accessPath_));
    const std::string good = "POST /kv/a WPX/1.0\r\nContent-Length: 3\r\n\r\nabc";
    const std::string broken = "POST /broken WPX/1.0\r\nContent-Length: 0\r\n\r\n";
    Client client = ConnectedClient(host_.port);
    ASSERT_GE(client.fd, 0);
    size_t out = Answer(client, good).size();
    ASSERT_TRUE(SendAll(client, broken));
    EXPECT_EQ(OutcomeBeforeClose(client), ReadOutcome::Closed);
    StopHostAndExpectCleanStop();
    std::vector<std::string> records = Records(accessPath_);
    // ASSERT, because the lines below index the records 0 to 2.
    ASSERT_EQ(records.size(), 3u) << FileText(accessPath_);
    const std::string backend = Quoted(region.Address());
    EXPECT_EQ(records[0],
              RequestRecord(1, host_.port,
                            {R"("POST")", R"("/kv/a")", good.size(), out, "200", backend}));
    // The connector's result for a reply that broke the framing rules.
    EXPECT_EQ(records[1], RequestRecord(1, host_.port,
                                        {R"("POST")", R"("/broken")", broken.size(), 0, "null",
                                         backend, ZqBadRegionReply, R"("failure")"}));
    // The failed request still counts, with its bytes in: 44 + 43 = 87. The bytes out are those of
    // the one good reply.
    EXPECT_EQ(records[2],
              ConversationRecord(1, host_.port, 2, good.size() + broken.size(), out, "failure"));
}

}  // namespace
}  // namespace e2e
