/*
 * Starts a real host and checks what its readiness endpoint, control socket and conversations show
 * while it drains. Each test begins with StartServing, which opens the control connection and
 * learns the metrics port that the other helpers rely on. A drain then begins either with a stop
 * signal, which ends in the host's exit, or with the drain command, which the ready command
 * undoes. In both cases /ready must answer 503 while old and new conversations are still served.
 */
#include <signal.h>

#include <chrono>
#include <regex>
#include <string>

#include "host_fixture.h"
#include "tools/wpx_wire.h"

namespace e2e {
namespace {

using std::chrono::seconds;

struct HttpAnswer {
    std::string statusLine;
    std::string body;
};

// A GET of path on the metrics port, as a health check makes it.
HttpAnswer Get(int port, const std::string& path) {
    Client checker = ConnectedClient(port);
    if (!SendAll(checker, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return {};
    bool closed = false;
    // No length header is parsed: the answer is whatever arrives until the listener closes the
    // connection.
    std::string answer = BytesUntilClose(checker, closed);
    size_t end = answer.find("\r\n\r\n");
    // Without a blank line the whole text goes into statusLine, so a failed comparison prints what
    // came.
    if (end == std::string::npos) return {answer, {}};
    // "HTTP/1.1 200 OK\r\n...\r\n\r\nready\n" gives "HTTP/1.1 200 OK" and "ready\n"; the 4 skips
    // the blank line's "\r\n\r\n".
    return {answer.substr(0, answer.find("\r\n")), answer.substr(end + 4)};
}

// A host with a control socket and a metrics listener on a free port.
class DrainTest : public HostTest {
protected:
    void StartServing(std::string_view hostLines) {
        const std::string socket = host_.dir + "/control.sock";
        // Port 0 lets the system pick a free port, so the real one has to be read back from show
        // info.
        sections_ = "[Control]\nsocket = " + socket + "\nmetrics-listen = 127.0.0.1:0\n";
        StartHost(hostLines, sections_);
        control_ = UnixConnectedClient(socket);
        ASSERT_GE(control_.fd, 0);
        std::smatch found;
        // The match results point into this string, so it must outlive found.
        std::string info = Command(control_, "show info");
        ASSERT_TRUE(
            std::regex_search(info, found, std::regex(R"(metrics-listen: 127\.0\.0\.1:(\d+))")))
            << info;
        metricsPort_ = std::stoi(found[1]);
        // Ready before the test acts, so a later 503 comes from the drain.
        ASSERT_EQ(Get(metricsPort_, "/ready").statusLine, "HTTP/1.1 200 OK");
    }

    // The line of show info for the readiness.
    std::string ReadyLine() {
        std::smatch found;
        std::string info = Command(control_, "show info");
        // The pattern accepts "ready: " only at the start of a line, and group 2 leaves out the
        // newline before it. With no match the whole info is returned, to show up in the failed
        // comparison.
        return std::regex_search(info, found, std::regex("(^|\n)(ready: [^\n]*)")) ? found[2]
                                                                                   : info;
    }

    // Not ready for why ("stopping", "draining"): /ready answers 503 and
    // says so, and show info too, while conversations old and new are served.
    void ExpectNotReadyServingAll(Client& before, const std::string& why) {
        HttpAnswer ready = Get(metricsPort_, "/ready");
        EXPECT_EQ(ready.statusLine, "HTTP/1.1 503 Service Unavailable");
        EXPECT_EQ(ready.body, why + "\n");
        EXPECT_TRUE(NewConnectionServed(host_.port, "new while " + why));
        EXPECT_TRUE(Echoed(before, "still served"));
        EXPECT_EQ(ReadyLine(), "ready: " + why);
    }

    Client control_;
    int metricsPort_ = 0;
    // Kept so that a reload can repeat the same sections and change only the host lines.
    std::string sections_;
};

TEST_F(DrainTest, SigtermAnswers503AtOnceAndServesNewConnectionsUntilTheGracefulStop) {
    StartServing("drain-seconds = 2\ngrace-seconds = 3\n");
    Client before = ConnectedClient(host_.port);
    ASSERT_TRUE(Echoed(before, "before the signal"));

    const Clock::time_point signalled = Clock::now();
    kill(host_.pid, SIGTERM);
    // kill returns before the host has acted on the signal; this line shows that the drain has
    // begun.
    ASSERT_TRUE(WaitForLogLine("plvk-host: draining: /ready answers 503; stopping in 2 seconds"));
    ExpectNotReadyServingAll(before, "stopping");
    // The ready command cannot call off a drain that a signal began.
    EXPECT_EQ(Command(control_, "ready"),
              "error: the host is stopping; /ready answers 503 until it exits\n");

    // The drain, then the graceful stop ends the idle conversation at once.
    EXPECT_EQ(OutcomeBeforeClose(before), ReadOutcome::Closed);
    control_ = Client();
    // 2 seconds of drain, 3 of grace and 2 to spare: 7 in all, counted from before the signal was
    // sent.
    ExpectCleanExitBy(signalled + seconds(2 + 3 + 2));
    std::vector<std::string> lines = LogLines();
    // -1 means not seen, so a missing stopping line fails the order check below as well.
    int drained = -1, stopping = -1;
    for (int at = 0; at < static_cast<int>(lines.size()); ++at) {
        if (lines[at].find("plvk-host: draining: ") != std::string::npos) drained = at;
        if (lines[at].find("plvk-host: stopping; ") != std::string::npos) stopping = at;
    }
    EXPECT_GE(drained, 0);
    EXPECT_GT(stopping, drained) << "the graceful stop came before the drain";
}

// An hour's drain, set by a reload: only the second signal can end it
// within the wait limit. SIGINT drains as SIGTERM does.
TEST_F(DrainTest, ASecondStopSignalDuringTheDrainStopsAtOnce) {
    StartServing({});
    WriteFileAtomically(host_.configPath,
                        ConfigText(host_.dir, "drain-seconds = 3600\n", sections_));
    kill(host_.pid, SIGHUP);
    // The signal must not overtake the reload, or the drain would start without the 3600 seconds.
    ASSERT_TRUE(WaitForLogLine("plvk-host: configuration reloaded"));
    kill(host_.pid, SIGINT);
    ASSERT_TRUE(WaitForLogLine("stopping in 3600 seconds"));
    EXPECT_EQ(Get(metricsPort_, "/ready").statusLine, "HTTP/1.1 503 Service Unavailable");
    EXPECT_TRUE(NewConnectionServed(host_.port, "during the drain"));
    control_ = Client();
    kill(host_.pid, SIGTERM);
    ExpectCleanExitBy(Clock::now() + WaitLimit);
}

TEST_F(DrainTest, DrainTurnsReadyTo503ServingEverythingAndReadyTurnsItBack) {
    StartServing({});
    Client before = ConnectedClient(host_.port);
    ASSERT_TRUE(Echoed(before, "before the drain"));

    EXPECT_EQ(Command(control_, "drain"),
              "ok: draining; /ready answers 503, every conversation still served\n");
    ExpectNotReadyServingAll(before, "draining");
    HttpAnswer metrics = Get(metricsPort_, "/metrics");
    EXPECT_EQ(metrics.statusLine, "HTTP/1.1 200 OK");
    // The newlines on both sides make this match a whole line with the value 0.
    EXPECT_NE(metrics.body.find("\nplvk_ready 0\n"), std::string::npos) << metrics.body;
    EXPECT_TRUE(WaitForLogLine("plvk-host: draining: /ready answers 503 until the ready command"));

    EXPECT_EQ(Command(control_, "ready"), "ok: ready; /ready answers 200\n");
    HttpAnswer ready = Get(metricsPort_, "/ready");
    EXPECT_EQ(ready.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(ready.body, "ready\n");
    EXPECT_EQ(ReadyLine(), "ready: yes");
    EXPECT_NE(Get(metricsPort_, "/metrics").body.find("\nplvk_ready 1\n"), std::string::npos);
    EXPECT_TRUE(WaitForLogLine("plvk-host: ready: /ready answers 200"));
    EXPECT_TRUE(NewConnectionServed(host_.port, "ready again"));
}

}  // namespace
}  // namespace e2e
