#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bench/wpx_wire.h"
#include "host_fixture.h"

namespace e2e {
namespace {

// A connected control client on a non-blocking Unix socket, or fd -1.
Client controlClient(const std::string& path) {
    Client client;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return client;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return client;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    client.fd = fd;
    return client;
}

// The answer up to its empty line, that line left off; "(none)" when the
// connection closes or nothing whole comes in time.
std::string nextAnswer(Client& client, milliseconds limit = WaitLimit) {
    Clock::time_point deadline = Clock::now() + limit;
    for (;;) {
        size_t end = client.pending.compare(0, 1, "\n") == 0 ? 0 : client.pending.find("\n\n");
        if (end != std::string::npos) {
            std::string answer = client.pending.substr(0, end == 0 ? 0 : end + 1);
            client.pending.erase(0, end == 0 ? 1 : end + 2);
            return answer;
        }
        int left = static_cast<int>(
            std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count());
        if (left <= 0) return "(none)";
        pollfd ready{client.fd, POLLIN, 0};
        if (poll(&ready, 1, left) <= 0) continue;
        char buffer[65536];
        ssize_t got = read(client.fd, buffer, sizeof buffer);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return "(none)";
        if (got > 0) client.pending.append(buffer, static_cast<size_t>(got));
    }
}

std::string command(Client& client, const std::string& line) {
    if (!sendAll(client, line + "\n")) return "(not sent)";
    return nextAnswer(client);
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

int linesMatching(const std::string& text, const std::regex& pattern) {
    int count = 0;
    for (const std::string& line : linesOf(text)) count += std::regex_search(line, pattern);
    return count;
}

// One echo request and its reply on client: true when the reply is right.
bool echoed(Client& client, const std::string& content) {
    return sendAll(client, wpx::requestBytes(content)) &&
           nextReply(client).reply == wpx::replyBytes(content);
}

class ControlTest : public HostTest {
protected:
    void startWithControl(std::string_view controlLines = {}, std::string sections = {}) {
        socketPath_ = host_.dir + "/control.sock";
        startHost({}, "[Control]\nsocket = " + socketPath_ + "\n" + std::string(controlLines) +
                          "\n" + sections);
    }
    // Conversation n (from 1, in order) open, with one request answered.
    Client openConversation(const std::string& content) {
        Client client = connectedClient(host_.port);
        EXPECT_TRUE(echoed(client, content));
        return client;
    }
    std::string socketPath_;
};

TEST_F(ControlTest, CommandsAnswerAsTheTableSays) {
    startWithControl({}, "[Operation]\ntimeout = 300\n");
    Client first = openConversation("one");
    ASSERT_TRUE(echoed(first, "two!"));
    Client second = openConversation("three");
    Client control = controlClient(socketPath_);
    ASSERT_GE(control.fd, 0);
    const std::string in1 =
        std::to_string(wpx::requestBytes("one").size() + wpx::requestBytes("two!").size());
    const std::string out1 =
        std::to_string(wpx::replyBytes("one").size() + wpx::replyBytes("two!").size());

    struct Row {
        const char* name;
        std::string command;
        std::vector<std::string> patterns;  // each must match a line of the answer
        size_t lines;                       // 0: any number
    };
    const std::string peer = R"(127\.0\.0\.1:\d+)";
    const Row rows[] = {
        {"help", "help", {"^show conversations ", R"(^trace ID on\|off)", "^reload "}, 0},
        {"show info",
         "show info",
         {"^version: ", "^pid: " + std::to_string(host_.pid) + "$", R"(^uptime: \d+s$)",
          "^config: " + host_.configPath + "$", R"(^config-loaded: \d{4}-)", "^module: /",
          "^module-identification: .+", R"(^threads: \d+$)",
          "^listen: 127\\.0\\.0\\.1:" + std::to_string(host_.port) + "$",
          "^control-socket: " + socketPath_ + "$", "^metrics-listen: none$", "^conversations: 2$",
          "^max-conversations: 0$", "^region-conversations: 2$", R"(^live-blocks: \d+$)",
          R"(^accepted: \d+$)", R"(^closed-foreign_data: \d+$)", R"(^bytes-out: \d+$)"},
         0},
        {"show conversations",
         "show conversations",
         {"^id=1 client=" + peer + R"( age=\d+s idle=\d+s requests=2 bytes-in=)" + in1 +
              " bytes-out=" + out1 + " state=request in-flight=no trace=off data-trace=no file=-$",
          "^id=2 client=" + peer + " .* requests=1 "},
         2},
        {"show conversation",
         "show conversation 1",
         {"^id: 1$", "^client: " + peer + "$", "^requests: 2$", "^bytes-in: " + in1 + "$",
          "^receive-timeout: 300s$", "^trace: off$", "^trace-file: -$", "^trace-override: none$"},
         0},
        {"unknown conversation", "show conversation 99", {"^error: no conversation 99$"}, 1},
        {"not an id", "close x1", {R"(^error: "x1" is not a conversation id$)"}, 1},
        {"close of none", "close 99", {"^error: no conversation 99$"}, 1},
        {"unknown command", "frobnicate 1", {R"(^error: unknown command "frobnicate 1")"}, 1},
        {"show of nothing known", "show sessions", {"^error: unknown command"}, 1},
        {"trace without a switch", "trace 1 sideways", {"^error: usage: trace ID on"}, 1},
        {"trace file without a path", "trace 1 on file", {"^error: usage: trace ID on"}, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string answer = command(control, row.command);
        for (const std::string& pattern : row.patterns)
            EXPECT_EQ(linesMatching(answer, std::regex(pattern)), 1)
                << "no line matches " << pattern << " in:\n"
                << answer;
        if (row.lines != 0) {
            EXPECT_EQ(linesOf(answer).size(), row.lines) << answer;
        }
    }

    struct stat info {};
    ASSERT_EQ(stat(socketPath_.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    first = Client();
    second = Client();
    control = Client();
    stopHostAndExpectCleanStop();
    EXPECT_NE(access(socketPath_.c_str(), F_OK), 0) << "the socket outlived a clean stop";
}

TEST_F(ControlTest, CloseShutdownAndSendReachTheConnector) {
    startWithControl();
    Client closed = openConversation("a");
    Client shut = openConversation("b");
    Client sent = openConversation("c");
    Client control = controlClient(socketPath_);

    EXPECT_EQ(command(control, "close 1"), "ok (result 0)\n");
    EXPECT_EQ(outcomeBeforeClose(closed), ReadOutcome::Closed) << "close 1 left it open";

    EXPECT_EQ(command(control, "shutdown 2"), "ok (result 0)\n");
    EXPECT_EQ(outcomeBeforeClose(shut, milliseconds(300)), ReadOutcome::TimedOut)
        << "shutdown closed before the next reply";
    EXPECT_TRUE(echoed(shut, "last"));
    EXPECT_EQ(outcomeBeforeClose(shut), ReadOutcome::Closed) << "no close behind the reply";

    EXPECT_EQ(command(control, "send 3"), "refused (result -1)\n");
    EXPECT_TRUE(
        waitForLogLine("Palvik connector: [3:127.0.0.1:" + std::to_string(host_.port) + ":"));
    EXPECT_TRUE(
        waitForLogLine("] AsyncAction: Async send request from BXR: not supported for "
                       "this protocol"));
    EXPECT_TRUE(echoed(sent, "still served"));

    std::string open = command(control, "show conversations");
    EXPECT_EQ(linesMatching(open, std::regex("^id=3 ")), 1) << open;
    EXPECT_EQ(linesMatching(open, std::regex("^id=[12] ")), 0) << open;
}

TEST_F(ControlTest, TraceOverrideTracesOneConversationUntilDefault) {
    startWithControl({}, "[Trace]\ntrace = no\n");
    const std::string tracePath = host_.dir + "/one trace.log";
    Client traced = openConversation("before");
    Client other = openConversation("other");
    Client control = controlClient(socketPath_);

    EXPECT_EQ(command(control, "trace 1 on data file " + tracePath),
              "ok: conversation 1 takes up its new trace settings at its next request\n");
    std::string shown = command(control, "show conversation 1");
    EXPECT_EQ(linesMatching(shown, std::regex("^trace: on$")), 1) << shown;
    EXPECT_EQ(linesMatching(shown, std::regex("^data-trace: data$")), 1) << shown;
    EXPECT_EQ(linesMatching(shown, std::regex("^trace-file: " + tracePath + "$")), 1) << shown;
    std::string otherShown = command(control, "show conversation 2");
    EXPECT_EQ(linesMatching(otherShown, std::regex("^trace: off$")), 1) << otherShown;

    const std::string content = wpx::contentFor(1, 1, 40);
    ASSERT_TRUE(echoed(traced, content));
    ASSERT_TRUE(echoed(other, "not traced"));
    EXPECT_EQ(command(control, "trace 1 default"),
              "ok: conversation 1 takes up the configuration's trace settings at its next "
              "request\n");
    ASSERT_TRUE(echoed(traced, "after default"));
    ASSERT_TRUE(echoed(other, "not traced either"));
    traced = Client();
    other = Client();
    control = Client();
    stopHostAndExpectCleanStop();

    std::string trace = fileText(tracePath);
    const std::string size = std::to_string(wpx::requestBytes(content).size());
    EXPECT_EQ(
        linesMatching(trace, std::regex(R"(\[1:.*\] received echo message of )" + size + " bytes")),
        1)
        << trace;
    EXPECT_EQ(linesMatching(trace, std::regex("received echo message")), 1)
        << "another request was traced:\n"
        << trace;
    EXPECT_EQ(linesMatching(trace, std::regex(R"(\[2:)")), 0) << trace;
    EXPECT_GE(linesMatching(trace, std::regex(R"(^R \[1\] 0000)")), 1) << "no data dump";
    EXPECT_EQ(fileText(host_.dir + "/default-trace.log"), "") << "trace lines went elsewhere";
}

TEST_F(ControlTest, ReloadAndReopenWorkAsTheSignals) {
    startWithControl();
    Client control = controlClient(socketPath_);
    const std::string controlSection = "[Control]\nsocket = " + socketPath_ + "\n";

    writeFileAtomically(host_.configPath,
                        configText(host_.dir, "max-conversations = 1\n", controlSection));
    EXPECT_EQ(command(control, "reload"),
              "ok: configuration reloaded; conversations take it up at their next request\n");
    EXPECT_TRUE(waitForLogLine("plvk-host: configuration reloaded"));
    std::string info = command(control, "show info");
    EXPECT_EQ(linesMatching(info, std::regex("^max-conversations: 1$")), 1) << info;

    writeFileAtomically(host_.configPath, "[Host\n");
    std::string refused = command(control, "reload");
    EXPECT_EQ(refused.rfind("error: configuration not reloaded: " + host_.configPath + ":1: ", 0),
              0u)
        << refused;
    EXPECT_EQ(linesOf(refused).size(), 1u) << refused;

    ASSERT_EQ(rename(host_.logPath.c_str(), (host_.logPath + ".1").c_str()), 0);
    EXPECT_EQ(command(control, "reopen"), "ok: log and trace files reopened\n");
    EXPECT_TRUE(waitForLogLine("plvk-host: log and trace files reopened"))
        << "the log was not created anew";
    Client client = openConversation("served");
}

TEST_F(ControlTest, ModeWidensTheSocketForTheGroup) {
    startWithControl("mode = 0660\n");
    struct stat info {};
    ASSERT_EQ(stat(socketPath_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0660u);
}

TEST_F(ControlTest, AStaleSocketIsReplacedAndAnyOtherFileRefused) {
    socketPath_ = host_.dir + "/control.sock";
    // Bound and closed without unlinking: what a killed host leaves behind.
    int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath_.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(stale);
    startWithControl();
    Client control = controlClient(socketPath_);
    EXPECT_EQ(command(control, "show conversation 1"), "error: no conversation 1\n");
    control = Client();
    stopHostAndExpectCleanStop();

    writeFileAtomically(socketPath_, "not a socket\n");
    writeFileAtomically(host_.configPath,
                        configText(host_.dir, {}, "[Control]\nsocket = " + socketPath_ + "\n"));
    std::string errors;
    EXPECT_EQ(exitStatusOfFailedStart(errors), 1);
    EXPECT_NE(errors.find("plvk-host: " + host_.configPath + ":7: control socket " + socketPath_ +
                          " exists and is not a socket; not replaced"),
              std::string::npos)
        << errors;
    EXPECT_EQ(fileText(socketPath_), "not a socket\n");
}

TEST_F(ControlTest, HostileControlClientsAreDroppedAndOthersServed) {
    startWithControl();
    Client conversation = openConversation("first");
    Client patient = controlClient(socketPath_);

    Client longLine = controlClient(socketPath_);
    sendAll(longLine, std::string(1 << 20, 'x'), milliseconds(2000));
    EXPECT_EQ(outcomeBeforeClose(longLine), ReadOutcome::Closed);
    EXPECT_TRUE(waitForLogLine("control client dropped: a line longer than 4096 bytes"));

    Client deaf = controlClient(socketPath_);
    std::string commands;
    for (int i = 0; i < 20000; ++i) commands += "show info\n";
    sendAll(deaf, commands, milliseconds(5000));
    EXPECT_TRUE(waitForLogLine("control client dropped: does not read its answers"));

    EXPECT_TRUE(echoed(conversation, "still served"));
    std::string answer = command(patient, "show conversations");
    EXPECT_EQ(linesMatching(answer, std::regex("^id=1 .* requests=2 ")), 1) << answer;
    Client later = controlClient(socketPath_);
    EXPECT_EQ(command(later, "show conversation 7"), "error: no conversation 7\n");
}

TEST_F(ControlTest, MetricsAnswerGetMetricsAndNothingElse) {
    startWithControl("metrics-listen = 127.0.0.1:0\n");
    Client control = controlClient(socketPath_);
    std::smatch found;
    std::string info = command(control, "show info");
    ASSERT_TRUE(std::regex_search(info, found, std::regex(R"(metrics-listen: 127\.0\.0\.1:(\d+))")))
        << info;
    const int port = std::stoi(found[1]);
    EXPECT_TRUE(waitForLogLine("; metrics on 127.0.0.1:" + std::to_string(port)));

    struct Row {
        const char* name;
        std::string request;
        std::string statusLine;
    };
    const Row rows[] = {
        {"the metrics", "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK"},
        {"with a query", "GET /metrics?x=1 HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK"},
        {"another path", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"another method", "POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
         "HTTP/1.1 404 Not Found"},
        {"not HTTP", "hello\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"a header without end", "GET /metrics HTTP/1.1\r\nX: " + std::string(9000, 'y'),
         "HTTP/1.1 431 Request Header Fields Too Large"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Client scraper = connectedClient(port);
        ASSERT_TRUE(sendAll(scraper, row.request));
        bool closed = false;
        std::string answer = bytesUntilClose(scraper, closed);
        EXPECT_TRUE(closed);
        EXPECT_EQ(answer.substr(0, answer.find("\r\n")), row.statusLine) << answer;
        if (row.statusLine.find("200") != std::string::npos) {
            EXPECT_NE(answer.find("\r\nContent-Type: text/plain; version=0.0.4\r\n"),
                      std::string::npos)
                << answer;
            std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
            EXPECT_NE(answer.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"),
                      std::string::npos)
                << answer;
            EXPECT_EQ(body, command(control, "show metrics")) << "two texts of one state";
        }
    }
}

// An HTTP GET of /metrics on port: the body, or empty.
std::string scrapedMetrics(int port) {
    Client scraper = connectedClient(port);
    if (!sendAll(scraper, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")) return {};
    bool closed = false;
    std::string answer = bytesUntilClose(scraper, closed);
    size_t body = answer.find("\r\n\r\n");
    return body == std::string::npos ? std::string() : answer.substr(body + 4);
}

// The samples of text as the Prometheus client's own parser reads them;
// status is the parser script's exit status (77: the client is missing).
std::map<std::string, double> parsedSamples(const std::string& dir, const std::string& text,
                                            int& status) {
    std::map<std::string, double> samples;
    const std::string path = dir + "/metrics.txt";
    writeFileAtomically(path, text);
    std::string command = std::string(PLVK_PYTHON3) + " " + PLVK_PROMETHEUS_SAMPLES + " " + path;
    FILE* out = popen(command.c_str(), "r");
    if (out == nullptr) {
        status = -1;
        return samples;
    }
    char line[4096];
    while (std::fgets(line, sizeof line, out) != nullptr) {
        std::string sample(line);
        size_t blank = sample.rfind(' ');
        if (blank != std::string::npos)
            samples[sample.substr(0, blank)] = std::stod(sample.substr(blank + 1));
    }
    int wait = pclose(out);
    status = WIFEXITED(wait) ? WEXITSTATUS(wait) : -1;
    return samples;
}

TEST_F(ControlTest, MetricsCountEveryRequestAsAPrometheusParserReadsThem) {
    if (std::string(PLVK_PYTHON3).empty()) GTEST_SKIP() << "no python3";
    startWithControl("metrics-listen = 127.0.0.1:0\n");
    Client control = controlClient(socketPath_);
    std::smatch found;
    std::string info = command(control, "show info");
    ASSERT_TRUE(
        std::regex_search(info, found, std::regex(R"(metrics-listen: 127\.0\.0\.1:(\d+))")));
    const int port = std::stoi(found[1]);
    int status = 0;
    std::map<std::string, double> before = parsedSamples(host_.dir, scrapedMetrics(port), status);
    if (status == 77) GTEST_SKIP() << "python3-prometheus-client is not installed";
    ASSERT_EQ(status, 0) << "the metrics text does not parse";

    const int requestsOn[] = {20, 5, 1};
    double requestBytes = 0, replyBytes = 0, timed = 0;
    std::vector<Client> clients;
    for (int conversation = 0; conversation < 3; ++conversation) {
        clients.push_back(connectedClient(host_.port));
        for (int request = 0; request < requestsOn[conversation]; ++request) {
            std::string content = wpx::contentFor(conversation, request, 37 * request);
            ASSERT_TRUE(echoed(clients.back(), content));
            requestBytes += static_cast<double>(wpx::requestBytes(content).size());
            replyBytes += static_cast<double>(wpx::replyBytes(content).size());
        }
        timed += (requestsOn[conversation] + 15) / 16;
    }
    clients.pop_back();  // the client ends its conversation
    std::map<std::string, double> after;
    for (Clock::time_point deadline = Clock::now() + WaitLimit; Clock::now() < deadline;) {
        after = parsedSamples(host_.dir, scrapedMetrics(port), status);
        ASSERT_EQ(status, 0);
        if (after["plvk_conversations_open{}"] == 2) break;
        usleep(20000);
    }
    auto moved = [&](const std::string& sample) { return after[sample] - before[sample]; };
    EXPECT_EQ(moved("plvk_requests_total{}"), 26);
    EXPECT_EQ(moved("plvk_replies_total{}"), 26);
    EXPECT_EQ(moved("plvk_received_bytes_total{}"), requestBytes);
    EXPECT_EQ(moved("plvk_sent_bytes_total{}"), replyBytes);
    EXPECT_EQ(moved("plvk_conversations_accepted_total{}"), 3);
    EXPECT_EQ(moved("plvk_conversations_closed_total{cause=client}"), 1);
    EXPECT_EQ(after["plvk_conversations_open{}"], 2);
    EXPECT_EQ(moved("plvk_request_duration_seconds_count{}"), timed);
    EXPECT_EQ(after["plvk_request_duration_seconds_bucket{le=+Inf}"],
              after["plvk_request_duration_seconds_count{}"]);
}

}  // namespace
}  // namespace e2e
