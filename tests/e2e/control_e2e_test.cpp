/*
 * Runs a host process with a control socket and checks it from outside, through its command
 * answers, network connections, log, trace files and descriptors. StartWithControl writes the
 * configuration and starts the host, so it comes before the first connection of a test.
 * Conversations are then opened as network clients, while commands go over the Unix socket and
 * their answers are split into lines and matched by regular expressions. Conversation ids follow
 * the order of opening, so a test that opens its clients in another order must change the ids in
 * its commands too. The metrics tests ask for a port chosen by the system and learn it from show
 * info. Where a test ends with a checked stop, it lets go of its clients first.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host_fixture.h"
#include "tools/wpx_wire.h"

namespace e2e {
namespace {

// std::getline drops the newline, so a final one adds no empty line: "a\nb\n" gives two lines, and
// an empty text gives none.
std::vector<std::string> LinesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Each line is searched by itself, so ^ and $ in a pattern mean the ends of a line. A line with
// several matches still counts once.
int LinesMatching(const std::string& text, const std::regex& pattern) {
    int count = 0;
    for (const std::string& line : LinesOf(text)) count += std::regex_search(line, pattern);
    return count;
}

class ControlTest : public HostTest {
protected:
    // controlLines land inside the [Control] section and must be bare settings. sections follow it
    // and must bring their own headers, or their settings would be read as part of [Control].
    void StartWithControl(std::string_view controlLines = {}, std::string sections = {}) {
        socketPath_ = host_.dir + "/control.sock";
        StartHost({}, "[Control]\nsocket = " + socketPath_ + "\n" + std::string(controlLines) +
                          "\n" + sections);
    }
    // Conversation n (from 1, in order) open, with one request answered.
    Client OpenConversation(const std::string& content) {
        // Waiting for the echo proves that the host has taken the conversation, so a command may
        // name its id at once. The check is an EXPECT because an ASSERT cannot be used in a
        // function that returns a value.
        Client client = ConnectedClient(host_.port);
        EXPECT_TRUE(Echoed(client, content));
        return client;
    }
    // The metrics endpoint's port, as show info gives it; 0 when it gives none.
    int MetricsPortOf(Client& control) {
        std::smatch found;
        // The match results point into this string, so it needs a name and must outlive them.
        std::string info = Command(control, "show info");
        // A missing port is recorded as a failure here, but the test goes on; callers assert that
        // the result is not 0 before they connect.
        if (!std::regex_search(info, found, std::regex(R"(metrics-listen: 127\.0\.0\.1:(\d+))"))) {
            ADD_FAILURE() << "no metrics port in show info:\n" << info;
            return 0;
        }
        return std::stoi(found[1]);
    }
    // Filled in by StartWithControl. A test that needs the path before the host starts has to set
    // the same value itself.
    std::string socketPath_;
};

TEST_F(ControlTest, CommandsAnswerAsTheTableSays) {
    // The 300 shows up again as "receive-timeout: 300s" in the answer for conversation 1.
    StartWithControl({}, "[Operation]\ntimeout = 300\n");
    Client first = OpenConversation("one");
    // A second request of another length makes the expected byte counts a sum of two different
    // sizes, and gives conversation 1 requests=2 against requests=1 for conversation 2.
    ASSERT_TRUE(Echoed(first, "two!"));
    Client second = OpenConversation("three");
    Client control = UnixConnectedClient(socketPath_);
    ASSERT_GE(control.fd, 0);
    // The expected counts are sizes of whole encoded messages, built with the same wire helpers,
    // so they follow a change of the encoding.
    const std::string in1 =
        std::to_string(wpx::RequestBytes("one").size() + wpx::RequestBytes("two!").size());
    const std::string out1 =
        std::to_string(wpx::ReplyBytes("one").size() + wpx::ReplyBytes("two!").size());

    // One command with the checks on its answer. The order of the patterns does not matter:
    // nothing here checks the order of the answer's lines.
    struct Row {
        const char* name;
        std::string command;
        std::vector<std::string> patterns;  // each must match a line of the answer
        size_t lines;                       // 0: any number
    };
    // The client's port is picked by the system, so just its form can be checked.
    const std::string peer = R"(127\.0\.0\.1:\d+)";
    // The counts in these rows rest on the two conversations opened above, which must stay open
    // until the loop has ended.
    const Row rows[] = {
        {"help", "help", {"^show conversations ", R"(^trace ID on\|off)", "^reload "}, 0},
        {"show info",
         "show info",
         {"^version: ",
          "^pid: " + std::to_string(host_.pid) + "$",
          R"(^uptime: \d+s$)",
          "^config: " + host_.configPath + "$",
          R"(^config-loaded: \d{4}-)",
          "^module: /",
          "^module-identification: .+",
          R"(^threads: \d+$)",
          R"(^io: (io_uring|epoll \(.+\))$)",
          "^listen: 127\\.0\\.0\\.1:" + std::to_string(host_.port) + "$",
          "^proxy-listen: none$",
          "^tls-listen: none$",
          "^control-socket: " + socketPath_ + "$",
          "^metrics-listen: none$",
          "^conversations: 2$",
          "^max-conversations: 0$",
          "^region: echo$",
          "^region-conversations: 2$",
          "^relays-in-flight: 0 0 0 0$",
          R"(^live-blocks: \d+$)",
          R"(^accepted: \d+$)",
          R"(^closed-foreign_data: \d+$)",
          R"(^bytes-out: \d+$)"},
         0},
        {"show conversations",
         "show conversations",
         {"^id=1 client=" + peer + R"( age=\d+s idle=\d+s requests=2 bytes-in=)" + in1 +
              " bytes-out=" + out1 +
              " state=request in-flight=no trace=off data-trace=no trace-file=-$",
          "^id=2 client=" + peer + " .* requests=1 "},
         2},
        {"show conversation",
         "show conversation 1",
         {"^id: 1$", "^client: " + peer + "$", "^requests: 2$", "^bytes-in: " + in1 + "$",
          "^receive-timeout: 300s$", "^trace: off$", "^trace-file: -$", "^trace-override: none$"},
         0},
        {"show backends",
         "show backends",
         {"^backend=echo state=up conversations=2 failures=0 last-failure=-$"},
         1},
        {"unknown conversation", "show conversation 99", {"^error: no conversation 99$"}, 1},
        {"not an id", "close x1", {R"(^error: "x1" is not a conversation id$)"}, 1},
        {"close of none", "close 99", {"^error: no conversation 99$"}, 1},
        {"unknown command", "frobnicate 1", {R"(^error: unknown command "frobnicate 1")"}, 1},
        {"show of nothing known", "show sessions", {"^error: unknown command"}, 1},
        {"trace without a switch", "trace 1 sideways", {"^error: usage: trace ID on"}, 1},
        {"trace file without a path", "trace 1 on file", {"^error: usage: trace ID on"}, 1},
    };
    for (const Row& row : rows) {
        // Names the row in a failure message, as the checks below share the same lines of code.
        SCOPED_TRACE(row.name);
        std::string answer = Command(control, row.command);
        // Exactly one line must match, so a line given twice fails as well as a missing one.
        for (const std::string& pattern : row.patterns)
            EXPECT_EQ(LinesMatching(answer, std::regex(pattern)), 1)
                << "no line matches " << pattern << " in:\n"
                << answer;
        if (row.lines != 0) {
            EXPECT_EQ(LinesOf(answer).size(), row.lines) << answer;
        }
    }

    struct stat info {};
    ASSERT_EQ(stat(socketPath_.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // st_mode also carries the file type, so it is masked down to the permission bits. 0600 is
    // what the socket gets when the configuration has no mode line.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // An empty Client in place of the old one ends its connection, so the host has no open
    // conversation of this test to wait for when it is stopped.
    first = Client();
    second = Client();
    control = Client();
    StopHostAndExpectCleanStop();
    EXPECT_NE(access(socketPath_.c_str(), F_OK), 0) << "the socket outlived a clean stop";
}

// Each command gets a conversation of its own, ids 1 to 3 in the order of opening, so that the
// effect of one cannot be taken for that of another.
TEST_F(ControlTest, CloseShutdownAndSendReachTheConnector) {
    StartWithControl();
    Client closed = OpenConversation("a");
    Client shut = OpenConversation("b");
    Client sent = OpenConversation("c");
    Client control = UnixConnectedClient(socketPath_);

    EXPECT_EQ(Command(control, "close 1"), "ok (result 0)\n");
    EXPECT_EQ(OutcomeBeforeClose(closed), ReadOutcome::Closed) << "close 1 left it open";

    EXPECT_EQ(Command(control, "shutdown 2"), "ok (result 0)\n");
    // Shutdown lets the conversation live until its next reply. A quiet 300 ms shows that it did
    // not close at once; the echo and the close that follow show the reply coming first.
    EXPECT_EQ(OutcomeBeforeClose(shut, milliseconds(300)), ReadOutcome::TimedOut)
        << "shutdown closed before the next reply";
    EXPECT_TRUE(Echoed(shut, "last"));
    EXPECT_EQ(OutcomeBeforeClose(shut), ReadOutcome::Closed) << "no close behind the reply";

    // Here the refusal is the expected result: the log must show that the request reached the
    // connector under id 3, and the conversation must go on working.
    EXPECT_EQ(Command(control, "send 3"), "refused (result -1)\n");
    EXPECT_TRUE(
        WaitForLogLine("Palvik connector: [3:127.0.0.1:" + std::to_string(host_.port) + ":"));
    EXPECT_TRUE(
        WaitForLogLine("] AsyncAction: Async send request from BXR: not supported for "
                       "this protocol"));
    EXPECT_TRUE(Echoed(sent, "still served"));

    // The clients saw their closes; the host lets a closing conversation go
    // a moment after, so the list is read until they have gone.
    std::string open;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The list is read at least once, so there is text to check even if the time runs out. After a
    // timeout the last list goes to the checks below, which fail and print it.
    do {
        open = Command(control, "show conversations");
        if (LinesMatching(open, std::regex("^id=[12] ")) == 0) break;
        std::this_thread::sleep_for(milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    // The refused send must not have cost conversation 3 its connection.
    EXPECT_EQ(LinesMatching(open, std::regex("^id=3 ")), 1) << open;
    EXPECT_EQ(LinesMatching(open, std::regex("^id=[12] ")), 0) << open;
}

// Tracing is off in the configuration, so a trace line can come only from the override. The
// override is set between two requests of conversation 1 and lifted before a third; just the
// middle one may be traced.
TEST_F(ControlTest, TraceOverrideTracesOneConversationUntilDefault) {
    StartWithControl("trace-directory = " + host_.dir + "\n", "[Trace]\ntrace = no\n");
    // The name holds a blank on purpose: the command must take the rest of its line as the file
    // name, not just the next word.
    const std::string tracePath = host_.dir + "/one trace.log";
    Client traced = OpenConversation("before");
    Client other = OpenConversation("other");
    Client control = UnixConnectedClient(socketPath_);

    EXPECT_EQ(Command(control, "trace 1 on data file one trace.log"),
              "ok: conversation 1 takes up its new trace settings at its next request\n");
    // The new settings are shown at once, although the conversation takes them up only with its
    // next request.
    std::string shown = Command(control, "show conversation 1");
    EXPECT_EQ(LinesMatching(shown, std::regex("^trace: on$")), 1) << shown;
    EXPECT_EQ(LinesMatching(shown, std::regex("^data-trace: data$")), 1) << shown;
    EXPECT_EQ(LinesMatching(shown, std::regex("^trace-file: " + tracePath + "$")), 1) << shown;
    std::string otherShown = Command(control, "show conversation 2");
    EXPECT_EQ(LinesMatching(otherShown, std::regex("^trace: off$")), 1) << otherShown;

    const std::string content = wpx::ContentFor(1, 1, 40);
    ASSERT_TRUE(Echoed(traced, content));
    ASSERT_TRUE(Echoed(other, "not traced"));
    EXPECT_EQ(Command(control, "trace 1 default"),
              "ok: conversation 1 takes up the configuration's trace settings at its next "
              "request\n");
    ASSERT_TRUE(Echoed(traced, "after default"));
    ASSERT_TRUE(Echoed(other, "not traced either"));
    traced = Client();
    other = Client();
    control = Client();
    // The trace file is read after the host has ended, so no line can still be on its way.
    StopHostAndExpectCleanStop();

    std::string trace = FileText(tracePath);
    const std::string size = std::to_string(wpx::RequestBytes(content).size());
    // Ties the traced line to conversation 1 and to the encoded size of the middle request.
    EXPECT_EQ(
        LinesMatching(trace, std::regex(R"(\[1:.*\] received echo message of )" + size + " bytes")),
        1)
        << trace;
    // Counts the same message for any conversation and size. With the check above, a total of one
    // means that neither the request after the default nor the other client's was traced.
    EXPECT_EQ(LinesMatching(trace, std::regex("received echo message")), 1)
        << "another request was traced:\n"
        << trace;
    EXPECT_EQ(LinesMatching(trace, std::regex(R"(\[2:)")), 0) << trace;
    EXPECT_GE(LinesMatching(trace, std::regex(R"(^R \[1\] 0000)")), 1) << "no data dump";
    EXPECT_EQ(FileText(host_.dir + "/default-trace.log"), "") << "trace lines went elsewhere";
}

// A snapshot: the process may open or close descriptors while it is being counted. If the process
// has gone, the directory cannot be read and the iterator throws.
size_t DescriptorsOf(pid_t pid) {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        ++count;
    return count;
}

// Descriptors of the process that are io_uring rings.
size_t RingsOf(pid_t pid) {
    size_t count = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        // A descriptor may be closed between listing it and reading its link. With an error code
        // the read then gives an empty path, which is not counted, instead of throwing.
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error).string() == "anon_inode:[io_uring]")
            ++count;
    }
    return count;
}

// Each worker has made its ring, or settled on epoll, before the host answers
// anyone: the process's descriptors stand still from its first conversation.
TEST_F(ControlTest, EveryWorkerHasSettledItsIoBeforeTheFirstAnswer) {
    StartWithControl();
    Client control = UnixConnectedClient(socketPath_);
    std::string info = Command(control, "show info");
    const size_t rings = RingsOf(host_.pid);
    std::smatch io;
    // The group before "io:" lets the line stand anywhere in the text, and the third match, io[2],
    // is its value up to the end of the line.
    ASSERT_TRUE(std::regex_search(info, io, std::regex("(^|\n)io: ([^\n]+)"))) << info;
    const size_t workers = 4;
    // Either outcome is accepted, as the machine running the test may not offer io_uring. The
    // rings found must agree with what the host says: one for each of the four workers, or none
    // with epoll.
    if (io[2] == "io_uring") {
        EXPECT_EQ(rings, workers) << info;
    } else {
        EXPECT_EQ(rings, 0u) << info;
        EXPECT_TRUE(std::regex_match(io[2].str(), std::regex(R"(epoll \(.+\))"))) << info;
    }
    // The control connection is already part of this count. Four conversations may then add four
    // sockets and nothing else, so a ring or other descriptor made late would break the equality
    // below.
    const size_t before = DescriptorsOf(host_.pid);
    std::vector<Client> clients;
    for (size_t i = 0; i < workers; ++i) clients.push_back(OpenConversation("on each worker"));
    EXPECT_EQ(RingsOf(host_.pid), rings);
    EXPECT_EQ(DescriptorsOf(host_.pid), before + workers) << "a socket each";
    clients.clear();
    control = Client();
    StopHostAndExpectCleanStop();
}

// Whoever may use the socket names a trace file: it lands in the trace
// directory or nowhere, and it is closed once its conversation has gone.
TEST_F(ControlTest, TraceFilesStayInTheTraceDirectoryAndCloseWithTheirConversations) {
    // The directory lies one level below host_.dir, so a name that climbs out of it would leave a
    // file where the test can look for it.
    const std::string traces = host_.dir + "/traces";
    ASSERT_EQ(mkdir(traces.c_str(), 0700), 0);
    StartWithControl("trace-directory = " + traces + "\n", "[Trace]\ntrace = no\n");
    Client control = UnixConnectedClient(socketPath_);
    Client first = OpenConversation("first");
    const std::regex notPlain(R"(^error: trace file ".*" is not a plain file name: it holds "/"$)");
    // The absolute path and the "../" path both lead to the same place, so one look for
    // escaped.log afterwards covers the two.
    for (const std::string& name : {host_.dir + "/escaped.log", std::string("../escaped.log")}) {
        SCOPED_TRACE(name);
        std::string answer = Command(control, "trace 1 on file " + name);
        EXPECT_EQ(LinesMatching(answer, notPlain), 1) << answer;
        EXPECT_EQ(LinesOf(answer).size(), 1u) << answer;
    }
    EXPECT_FALSE(std::filesystem::exists(host_.dir + "/escaped.log"));

    // Counted with the control client and conversation 1 open; these stay open to the end, so the
    // count can return to exactly this number.
    const size_t before = DescriptorsOf(host_.pid);
    constexpr int Traced = 4;
    std::vector<Client> clients;
    for (int i = 0; i < Traced; ++i) {
        clients.push_back(OpenConversation("untraced"));
        // Conversation 1 is already taken by the first client, so these four get the ids 2 to 5.
        const std::string id = std::to_string(i + 2);
        EXPECT_EQ(
            Command(control, "trace " + id + " on file conversation " + id),
            "ok: conversation " + id + " takes up its new trace settings at its next request\n");
        // The trace settings take hold with the next request. Without this echo there would be no
        // trace file to count below.
        EXPECT_TRUE(Echoed(clients.back(), "traced"));
    }
    // Four sockets and four files make at least eight more descriptors than before.
    EXPECT_GE(DescriptorsOf(host_.pid), before + 2 * Traced) << "a socket and a file each";
    clients.clear();
    // The host learns of each close on its own loop.
    const Clock::time_point deadline = Clock::now() + WaitLimit;
    // One line, that of conversation 1, is to remain. The deadline is shared with the wait for
    // descriptors further down, so the two together keep within a single limit.
    std::string open = Command(control, "show conversations");
    while (LinesOf(open).size() > 1 && Clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(10));
        open = Command(control, "show conversations");
    }
    ASSERT_EQ(LinesOf(open).size(), 1u) << "conversations outlived their clients:\n" << open;
    // A socket whose last reply's completion is not yet reaped closes just
    // after its conversation has gone.
    while (DescriptorsOf(host_.pid) != before && Clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(10));
    // Equality here shows that the trace files were closed along with the sockets, while the host
    // was still running.
    EXPECT_EQ(DescriptorsOf(host_.pid), before) << "descriptors held after the conversations";

    for (int i = 0; i < Traced; ++i) {
        const std::string path = traces + "/conversation " + std::to_string(i + 2);
        SCOPED_TRACE(path);
        struct stat status {};
        // lstat does not follow a symbolic link, so a link in place of the file would fail the
        // check for a regular file. The wider mask 07777 also rules out set-id and sticky bits.
        ASSERT_EQ(lstat(path.c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(status.st_mode & 07777, 0600u);
        std::string trace = FileText(path);
        // Each file must hold the one request sent after its trace command, under its own
        // conversation's id.
        EXPECT_EQ(LinesMatching(trace, std::regex(R"(\[)" + std::to_string(i + 2) +
                                                  R"(:.*\] received echo message)")),
                  1)
            << trace;
    }
    first = Client();
    control = Client();
    StopHostAndExpectCleanStop();
}

TEST_F(ControlTest, ReloadAndReopenWorkAsTheSignals) {
    StartWithControl();
    Client control = UnixConnectedClient(socketPath_);
    // A reload reads the whole file again, so the rewritten configuration has to name the same
    // control socket.
    const std::string controlSection = "[Control]\nsocket = " + socketPath_ + "\n";

    WriteFileAtomically(host_.configPath,
                        ConfigText(host_.dir, "max-conversations = 1\n", controlSection));
    EXPECT_EQ(Command(control, "reload"),
              "ok: configuration reloaded; conversations take it up at their next request\n");
    EXPECT_TRUE(WaitForLogLine("plvk-host: configuration reloaded"));
    std::string info = Command(control, "show info");
    EXPECT_EQ(LinesMatching(info, std::regex("^max-conversations: 1$")), 1) << info;

    WriteFileAtomically(host_.configPath, "[Host\n");
    std::string refused = Command(control, "reload");
    // rfind with position 0 tests for a prefix; the wording after the line number is left open.
    EXPECT_EQ(refused.rfind("error: configuration not reloaded: " + host_.configPath + ":1: ", 0),
              0u)
        << refused;
    EXPECT_EQ(LinesOf(refused).size(), 1u) << refused;

    // A renamed file stays the one a process has open. The message awaited below can turn up under
    // the old name only once the host has created the log again.
    ASSERT_EQ(rename(host_.logPath.c_str(), (host_.logPath + ".1").c_str()), 0);
    EXPECT_EQ(Command(control, "reopen"), "ok: log and trace files reopened\n");
    EXPECT_TRUE(WaitForLogLine("plvk-host: log and trace files reopened"))
        << "the log was not created anew";
    // The first reload set max-conversations to 1, and this is the first conversation of the test,
    // so it still fits.
    Client client = OpenConversation("served");
}

TEST_F(ControlTest, ModeWidensTheSocketForTheGroup) {
    // The same permission bits are 0600 in the command test, which leaves the mode setting out.
    StartWithControl("mode = 0660\n");
    struct stat info {};
    ASSERT_EQ(stat(socketPath_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0660u);
}

TEST_F(ControlTest, AStaleSocketIsReplacedAndAnyOtherFileRefused) {
    // The stale socket has to be in place before the host starts, so the path is set here;
    // StartWithControl then assigns the same value.
    socketPath_ = host_.dir + "/control.sock";
    ASSERT_TRUE(LeaveStaleSocket(socketPath_));
    StartWithControl();
    Client control = UnixConnectedClient(socketPath_);
    // An answer through this path shows that a live socket has taken the place of the stale one.
    EXPECT_EQ(Command(control, "show conversation 1"), "error: no conversation 1\n");
    control = Client();
    StopHostAndExpectCleanStop();

    // The stop above has removed the socket, so the path is free for an ordinary file.
    WriteFileAtomically(socketPath_, "not a socket\n");
    WriteFileAtomically(host_.configPath,
                        ConfigText(host_.dir, {}, "[Control]\nsocket = " + socketPath_ + "\n"));
    std::string errors;
    EXPECT_EQ(ExitStatusOfFailedStart(errors), 1);
    EXPECT_NE(errors.find("plvk-host: " + host_.configPath + ":7: control socket " + socketPath_ +
                          " exists and is not a socket; not replaced"),
              std::string::npos)
        << errors;
    // The refused start must leave the file as it was, neither removed nor emptied.
    EXPECT_EQ(FileText(socketPath_), "not a socket\n");
}

TEST_F(ControlTest, HostileControlClientsAreDroppedAndOthersServed) {
    StartWithControl();
    Client conversation = OpenConversation("first");
    // Connected before the two clients that misbehave and used after them, to show that a waiting
    // control client is unharmed. A client that connects later is tried at the end.
    Client patient = UnixConnectedClient(socketPath_);

    Client longLine = UnixConnectedClient(socketPath_);
    // One MiB without a newline, far beyond the limit of 4096 bytes. The result is not checked
    // because the host may drop the client before it has sent everything.
    SendAll(longLine, std::string(1 << 20, 'x'), milliseconds(2000));
    EXPECT_EQ(OutcomeBeforeClose(longLine), ReadOutcome::Closed);
    EXPECT_TRUE(WaitForLogLine("control client dropped: a line longer than 4096 bytes"));

    Client deaf = UnixConnectedClient(socketPath_);
    std::string commands;
    // Each line is ten bytes long, well under the line limit, so what counts against this client
    // is the mass of answers it never reads.
    for (int i = 0; i < 20000; ++i) commands += "show info\n";
    SendAll(deaf, commands, milliseconds(5000));
    EXPECT_TRUE(WaitForLogLine("control client dropped: does not read its answers"));

    EXPECT_TRUE(Echoed(conversation, "still served"));
    std::string answer = Command(patient, "show conversations");
    // The two requests are the one that opened the conversation and the echo just above.
    EXPECT_EQ(LinesMatching(answer, std::regex("^id=1 .* requests=2 ")), 1) << answer;
    Client later = UnixConnectedClient(socketPath_);
    EXPECT_EQ(Command(later, "show conversation 7"), "error: no conversation 7\n");
}

// The ids of a show conversations answer, in order.
std::vector<int> IdsShown(const std::string& answer) {
    std::vector<int> ids;
    // A line that does not begin with "id=" becomes -1, so a stray or broken line spoils the
    // comparison with the expected ids instead of vanishing. stoi stops at the first character
    // that is not a digit: "id=12 client=" gives 12.
    for (const std::string& line : LinesOf(answer))
        ids.push_back(line.rfind("id=", 0) == 0 ? std::stoi(line.substr(3)) : -1);
    return ids;
}

// True once conversation id has gone, as show conversation says.
bool Gone(Client& control, int id) {
    const std::string none = "error: no conversation " + std::to_string(id) + "\n";
    // Five hundred tries with a pause of 10 ms allow at least five seconds. The whole answer is
    // compared, so any other error does not pass for a conversation that has gone.
    for (int tries = 0; tries < 500; ++tries) {
        if (Command(control, "show conversation " + std::to_string(id)) == none) return true;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
}

TEST_F(ControlTest, ManyConversationsAreEachShownOnceInOrderWhoeverLeaves) {
    StartWithControl();
    // Several parts' worth.
    constexpr int Count = 1000;
    std::vector<Client> open;
    // No request is sent on these connections, so a finished connect does not yet mean that the
    // host has the conversation.
    for (int id = 1; id <= Count; ++id) open.push_back(ConnectedClient(host_.port));
    Client control = UnixConnectedClient(socketPath_);
    // Waits until the host knows the last id, so that none is missing from the list merely because
    // it was not yet accepted.
    for (int tries = 0;
         tries < 500 && Command(control, "show conversation 1000").rfind("id: 1000\n", 0) != 0;
         ++tries)
        std::this_thread::sleep_for(milliseconds(10));
    // Ids start at 1 and indexes at 0, so id 300 is open[299]. The slots are emptied, not erased,
    // which keeps the other clients at their places.
    for (int id = 300; id < 310; ++id) open[id - 1] = Client();
    // Each on its own worker's loop: any may be the last to go.
    for (int id = 300; id < 310; ++id) ASSERT_TRUE(Gone(control, id)) << id;
    std::vector<int> expected;
    // Ids 1 to 299 and 310 to 1000 remain, 990 in all.
    for (int id = 1; id <= Count; ++id) {
        if (id < 300 || id >= 310) expected.push_back(id);
    }

    // Gone before its answer is read: the others are served as before.
    {
        Client leaver = UnixConnectedClient(socketPath_);
        SendAll(leaver, "show conversations\nshow conversations\n");
    }
    // Both commands go out in one send, and their answers must come back in the same order. The
    // second beginning cleanly with "id: 1" shows that the long list ended where it should.
    ASSERT_TRUE(SendAll(control, "show conversations\nshow conversation 1\n"));
    EXPECT_EQ(IdsShown(NextAnswer(control)), expected);
    EXPECT_EQ(NextAnswer(control).rfind("id: 1\n", 0), 0u);
    EXPECT_TRUE(Echoed(open[0], "still served"));
}

TEST_F(ControlTest, MetricsAnswerGetMetricsAndNothingElse) {
    // Port 0 lets the system pick a free one, which the test then has to ask for.
    StartWithControl("metrics-listen = 127.0.0.1:0\n");
    Client control = UnixConnectedClient(socketPath_);
    const int port = MetricsPortOf(control);
    ASSERT_NE(port, 0);
    EXPECT_TRUE(WaitForLogLine("; metrics on 127.0.0.1:" + std::to_string(port)));

    struct Row {
        const char* name;
        std::string request;
        std::string statusLine;
    };
    // A query after the path is accepted, and an HTTP/1.0 request is still answered as HTTP/1.1.
    // The last request never ends its header, so the host must answer on size alone rather than
    // wait for the rest.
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
        Client scraper = ConnectedClient(port);
        ASSERT_TRUE(SendAll(scraper, row.request));
        bool closed = false;
        std::string answer = BytesUntilClose(scraper, closed);
        // The end of the connection marks the end of the answer, so the host must close after each
        // one, errors included.
        EXPECT_TRUE(closed);
        EXPECT_EQ(answer.substr(0, answer.find("\r\n")), row.statusLine) << answer;
        if (row.statusLine.find("200") != std::string::npos) {
            EXPECT_NE(answer.find("\r\nContent-Type: text/plain; version=0.0.4\r\n"),
                      std::string::npos)
                << answer;
            // The four bytes skipped are the blank line that ends the header; Content-Length must
            // match what is left.
            std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
            EXPECT_NE(answer.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"),
                      std::string::npos)
                << answer;
            // The two texts can be equal only if no figure moves between the scrape and this
            // command; the test opens no conversation that could move one.
            EXPECT_EQ(body, Command(control, "show metrics")) << "two texts of one state";
        }
    }
}

// An HTTP GET of /metrics on port: the body, or empty.
std::string ScrapedMetrics(int port) {
    Client scraper = ConnectedClient(port);
    // A failed send and an answer without a header end both give an empty text. The status line is
    // not checked here, so callers judge by the content.
    if (!SendAll(scraper, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")) return {};
    bool closed = false;
    std::string answer = BytesUntilClose(scraper, closed);
    size_t body = answer.find("\r\n\r\n");
    return body == std::string::npos ? std::string() : answer.substr(body + 4);
}

// Sixty-four silent clients once locked every scraper out; the newest of
// them is dropped at the request deadline, well within the wait limit.
TEST_F(ControlTest, SilentMetricsClientsDoNotHoldAScraperOut) {
    StartWithControl("metrics-listen = 127.0.0.1:0\n");
    Client control = UnixConnectedClient(socketPath_);
    const int port = MetricsPortOf(control);
    ASSERT_NE(port, 0);
    std::vector<Client> silent;
    // Eighty is more than the sixty-four named above, so the last ones get in only if earlier ones
    // make way.
    for (int i = 0; i < 80; ++i) {
        silent.push_back(ConnectedClient(port));
        ASSERT_GE(silent.back().fd, 0) << "client " << i;
    }
    // The scrape runs while the test still holds its end of the eighty connections.
    EXPECT_NE(ScrapedMetrics(port).find("plvk_"), std::string::npos);
    EXPECT_EQ(OutcomeBeforeClose(silent.front()), ReadOutcome::Closed) << "made room";
    EXPECT_EQ(OutcomeBeforeClose(silent.back()), ReadOutcome::Closed) << "the deadline";
}

// A metrics text as the Prometheus client's own parser reads it. status is
// the parser script's exit status (77: the client is missing); output is what
// it printed, its samples only when it parsed the text.
struct ParsedMetrics {
    // Stays at -1 if the script cannot be run, and is set to -1 if it did not exit normally.
    int status = -1;
    std::string output;
    // Keyed by name and labels as the script prints them, braces included even when there are no
    // labels, as in "plvk_conversations_open{}".
    std::map<std::string, double> samples;
};

ParsedMetrics ParsedSamples(const std::string& dir, const std::string& text) {
    ParsedMetrics parsed;
    const std::string path = dir + "/metrics.txt";
    WriteFileAtomically(path, text);
    std::string command = std::string(PLVK_PYTHON3) + " " + PLVK_PROMETHEUS_SAMPLES + " " + path;
    FILE* out = popen(command.c_str(), "r");
    if (out == nullptr) return parsed;
    // A longer line arrives in pieces, which are joined again in output, so the size of the buffer
    // limits nothing.
    char line[4096];
    while (std::fgets(line, sizeof line, out) != nullptr) parsed.output += line;
    // pclose waits for the script and gives its wait status, from which the exit status still has
    // to be taken.
    int wait = pclose(out);
    parsed.status = WIFEXITED(wait) ? WEXITSTATUS(wait) : -1;
    if (parsed.status != 0) return parsed;
    std::istringstream lines(parsed.output);
    for (std::string sample; std::getline(lines, sample);) {
        // Splits at the last blank, so a blank within a label stays part of the key:
        // "plvk_conversations_open{} 2" gives the key "plvk_conversations_open{}" and the value 2.
        size_t blank = sample.rfind(' ');
        if (blank != std::string::npos)
            parsed.samples[sample.substr(0, blank)] = std::strtod(&sample[blank + 1], nullptr);
    }
    return parsed;
}

TEST_F(ControlTest, MetricsCountEveryRequestAsAPrometheusParserReadsThem) {
    if (std::string(PLVK_PYTHON3).empty()) GTEST_SKIP() << "no python3";
    StartWithControl("metrics-listen = 127.0.0.1:0\n");
    Client control = UnixConnectedClient(socketPath_);
    const int port = MetricsPortOf(control);
    ASSERT_NE(port, 0);
    ParsedMetrics parsed = ParsedSamples(host_.dir, ScrapedMetrics(port));
    if (parsed.status == 77) GTEST_SKIP() << parsed.output;
    ASSERT_EQ(parsed.status, 0) << "the metrics text does not parse: " << parsed.output;
    // The baseline: the checks on counters compare with these values and so do not need them to
    // start at zero.
    std::map<std::string, double> before = parsed.samples;

    // Together 26 requests, the number the request and reply counters must move by.
    const int requestsOn[] = {20, 5, 1};
    double requestBytes = 0, replyBytes = 0, timed = 0;
    std::vector<Client> clients;
    for (int conversation = 0; conversation < 3; ++conversation) {
        clients.push_back(ConnectedClient(host_.port));
        for (int request = 0; request < requestsOn[conversation]; ++request) {
            std::string content = wpx::ContentFor(conversation, request, 37 * request);
            ASSERT_TRUE(Echoed(clients.back(), content));
            requestBytes += static_cast<double>(wpx::RequestBytes(content).size());
            replyBytes += static_cast<double>(wpx::ReplyBytes(content).size());
        }
        // Rounds up to one timed request for each sixteen begun in a conversation: 20 gives 35 /
        // 16 = 2, while 5 and 1 give 1 each, so 4 in all.
        timed += (requestsOn[conversation] + 15) / 16;
    }
    // Leaves two conversations open and one closed by its client, the figures checked below.
    clients.pop_back();  // the client ends its conversation
    std::map<std::string, double> after;
    // Looking up a sample that is not there gives 0, so one that first appears after the baseline
    // counts from zero. The maps are captured by reference, so each call sees the latest scrape.
    auto moved = [&](const std::string& sample) { return after[sample] - before[sample]; };
    // A worker counts a reply just after handing it to the socket, so the
    // client may read it, and the scrape run, a moment before the count.
    for (Clock::time_point deadline = Clock::now() + WaitLimit; Clock::now() < deadline;) {
        parsed = ParsedSamples(host_.dir, ScrapedMetrics(port));
        ASSERT_EQ(parsed.status, 0) << parsed.output;
        after = parsed.samples;
        // The wait ends at "at least", so a counter that overshoots ends it too and is then caught
        // by the exact checks below. If time runs out, those same checks report what is missing.
        if (after["plvk_conversations_open{}"] == 2 && moved("plvk_replies_total{}") >= 26 &&
            moved("plvk_sent_bytes_total{}") >= replyBytes &&
            moved("plvk_request_duration_seconds_count{}") >= timed)
            break;
        usleep(20000);
    }
    EXPECT_EQ(moved("plvk_requests_total{}"), 26);
    EXPECT_EQ(moved("plvk_replies_total{}"), 26);
    EXPECT_EQ(moved("plvk_received_bytes_total{}"), requestBytes);
    EXPECT_EQ(moved("plvk_sent_bytes_total{}"), replyBytes);
    EXPECT_EQ(moved("plvk_conversations_accepted_total{}"), 3);
    EXPECT_EQ(moved("plvk_conversations_closed_total{cause=client}"), 1);
    EXPECT_EQ(after["plvk_conversations_open{}"], 2);
    EXPECT_EQ(moved("plvk_request_duration_seconds_count{}"), timed);
    // Histogram buckets are cumulative, so the one without an upper bound must hold each
    // observation counted.
    EXPECT_EQ(after["plvk_request_duration_seconds_bucket{le=+Inf}"],
              after["plvk_request_duration_seconds_count{}"]);
}

}  // namespace
}  // namespace e2e
