// plvk-ctl against a fake control server on a Unix socket, and plvk-trace on
// the trace files of a real plvk-host.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host_fixture.h"
#include "tools/wpx_wire.h"

namespace e2e {
namespace {

// Runs the command line tools as child processes and checks their exit status, stdout and stderr.
// StartTool forks and execs a tool with its output going to two files, ExitStatusBy waits for it,
// and RunTool joins the two and reads the files back. The control client talks to
// FakeControlServer, a thread that gives one scripted answer, while the load and trace tools work
// with a host the fixture starts. The output files have fixed names in the test's directory, so
// one run must be finished with before the next starts there.
struct ToolRun {
    int status = -1;  // -1: killed at the deadline
    std::string out;
    std::string err;
};

// Starts path with arguments, stdout and stderr into files in dir; env
// entries are "NAME=VALUE" to set or "NAME" to remove.
pid_t StartTool(const std::string& path, const std::vector<std::string>& arguments,
                const std::string& dir, const std::vector<std::string>& env = {}) {
    // The parent returns at once with the child's pid and must wait for it. What follows runs in
    // the child, so the redirections and the environment changes leave the test process as it was.
    pid_t pid = fork();
    if (pid != 0) return pid;
    // O_TRUNC drops what an earlier run in the same directory left. The child does this some time
    // after the fork, so a caller that reads the file while the tool runs may still see the old
    // text.
    int out = open((dir + "/tool.stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open((dir + "/tool.stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    for (const std::string& entry : env) {
        // The split is at the first '=', so a value may hold further ones.
        size_t equals = entry.find('=');
        if (equals == std::string::npos) {
            unsetenv(entry.c_str());
        } else {
            setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
        }
    }
    // argv borrows the strings' own buffers, which live until execv replaces the process. execv
    // wants pointers to non-const char, hence the casts, and a null pointer at the end.
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    // Reached when execv fails. 127 is what a shell gives for a command it cannot find, and it
    // matches none of the statuses the tests expect. _exit skips the exit handlers and stdio
    // buffers copied from the test process.
    _exit(127);
}

// The exit status, 128 + the signal for a process a signal ended, as a shell
// gives it, or -1 when it was still running at the deadline and was killed.
int ExitStatusBy(pid_t pid, Clock::time_point deadline) {
    int status = 0;
    // With WNOHANG, waitpid gives 0 as long as the child runs, so the loop can watch the deadline
    // between its short sleeps.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            kill(pid, SIGKILL);
            // SIGKILL cannot be caught, so this wait ends soon. It reaps the child, which would
            // otherwise stay a zombie.
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
    // A tool that SIGTERM (15) ends gives 143, which tells it apart from one that handles the
    // signal and exits with 0.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Blocks until the tool ends or WaitLimit has passed. The files are read after that, so they hold
// all the tool wrote, and the next run in dir may overwrite them.
ToolRun RunTool(const std::string& path, const std::vector<std::string>& arguments,
                const std::string& dir, const std::vector<std::string>& env = {}) {
    ToolRun run;
    run.status = ExitStatusBy(StartTool(path, arguments, dir, env), Clock::now() + WaitLimit);
    run.out = FileText(dir + "/tool.stdout");
    run.err = FileText(dir + "/tool.stderr");
    return run;
}

// Splits at '\n' and drops it, but leaves a '\r' before it in place, which the header checks count
// on. "a\nb\n" gives two lines, not a third empty one, and an empty text gives none.
std::vector<std::string> LinesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A control server that answers one client: it reads a line, writes the
// answer a few bytes at a time, then closes or holds the connection open
// until the test ends (a client must stop at the empty line, not at EOF).
class FakeControlServer {
public:
    // The socket listens before the constructor returns, so a tool started afterwards can connect
    // even if the thread has not yet come to accept4. No file may exist at path, or bind fails.
    // The thread starts last because it uses the listener and the pipe.
    FakeControlServer(const std::string& path, std::string answer, bool closeAfter = false)
        : answer_(std::move(answer)), closeAfter_(closeAfter) {
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
            << std::strerror(errno);
        EXPECT_EQ(listen(listener_, 4), 0);
        EXPECT_EQ(pipe(stop_), 0);
        thread_ = std::thread([this] { Serve(); });
    }
    // The byte in the pipe is never read, so it ends whichever poll the thread is in and each
    // later one too. The descriptors are closed after the join because the thread uses them until
    // then. The socket file stays behind.
    ~FakeControlServer() {
        char byte = 0;
        EXPECT_EQ(write(stop_[1], &byte, 1), 1);
        thread_.join();
        close(listener_);
        close(stop_[0]);
        close(stop_[1]);
    }
    // What the client sent.
    std::string Received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    // Waits without a time limit for fd or for the end of the test. The stop byte wins: with both
    // readable the result is false.
    bool WaitReadable(int fd) {
        pollfd entries[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        return poll(entries, 2, -1) > 0 && (entries[1].revents & POLLIN) == 0;
    }
    void Serve() {
        if (!WaitReadable(listener_)) return;
        int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        char chunk[256];
        std::string line;
        // The command may come in several reads, so they are joined until a line end is seen.
        // Bytes that came after it in the same read are kept, and the test's comparison would show
        // them.
        while (line.find('\n') == std::string::npos && WaitReadable(client)) {
            ssize_t count = read(client, chunk, sizeof chunk);
            if (count <= 0) break;
            line.append(chunk, static_cast<size_t>(count));
        }
        {
            // Stored before the first byte of the answer goes out, so once a tool has read an
            // answer, Received() has its command.
            std::lock_guard lock(mutex_);
            received_ = line;
        }
        // Three bytes at a time makes the client join pieces. "version: 1\npid: 7\n\n" has 19
        // bytes, so the '\n' of its empty line comes alone in the seventh piece; "a\n\nb\n\n" has
        // its first empty line end with the first piece.
        for (size_t at = 0; at < answer_.size(); at += 3) {
            std::string_view piece = std::string_view(answer_).substr(at, 3);
            // The client may have gone after an early empty line. MSG_NOSIGNAL turns that into an
            // error here instead of a SIGPIPE that would end the whole test process.
            if (send(client, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) break;
            std::this_thread::sleep_for(milliseconds(2));
        }
        if (!closeAfter_) {
            pollfd entry{stop_[0], POLLIN, 0};
            poll(&entry, 1, -1);
        }
        close(client);
    }

    std::string answer_;
    bool closeAfter_;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    std::mutex mutex_;
    std::string received_;
    std::thread thread_;
};

using PlvkCtlTest = HostTest;

TEST_F(PlvkCtlTest, SendsTheCommandAndPrintsTheAnswerWhereItBelongs) {
    struct Row {
        const char* name;
        std::vector<std::string> arguments;  // SOCKET stands for the fake's path
        std::vector<std::string> env;
        // Holds the empty line that ends an answer as well. An empty string sends nothing at all,
        // which with the connection held open makes the client run into its timeout.
        std::string answer;
        bool closeAfter;
        std::string sent;
        int status;
        std::string out;
        // Empty means stderr must be empty; otherwise a text that must occur in it.
        std::string errPart;
    };
    // Answers that start with "error:" belong on stderr with status 1. In the row closed before
    // the empty line, stdout stays empty although a full line had come, so the client must hold
    // its output back until the answer is complete.
    const std::vector<Row> rows = {
        {"two lines",
         {"-s", "SOCKET", "show", "info"},
         {},
         "version: 1\npid: 7\n\n",
         false,
         "show info\n",
         0,
         "version: 1\npid: 7\n",
         ""},
        {"nothing read past the empty line",
         {"-s", "SOCKET", "help"},
         {},
         "a\n\nb\n\n",
         false,
         "help\n",
         0,
         "a\n",
         ""},
        {"an empty answer", {"-s", "SOCKET", "reopen"}, {}, "\n", false, "reopen\n", 0, "", ""},
        {"words that begin with a dash",
         {"-s", "SOCKET", "trace", "3", "-x"},
         {},
         "ok\n\n",
         false,
         "trace 3 -x\n",
         0,
         "ok\n",
         ""},
        {"the socket from the environment",
         {"show", "conversations"},
         {"PLVK_CTL_SOCKET=SOCKET"},
         "1 x\n\n",
         false,
         "show conversations\n",
         0,
         "1 x\n",
         ""},
        {"-s over the environment",
         {"-s", "SOCKET", "help"},
         {"PLVK_CTL_SOCKET=/nonexistent/control.sock"},
         "h\n\n",
         false,
         "help\n",
         0,
         "h\n",
         ""},
        {"an error answer",
         {"-s", "SOCKET", "close", "99"},
         {},
         "error: no conversation 99\n\n",
         false,
         "close 99\n",
         1,
         "",
         "error: no conversation 99\n"},
        {"closed before the empty line",
         {"-s", "SOCKET", "show", "info"},
         {},
         "version: 1\n",
         true,
         "show info\n",
         1,
         "",
         "before the answer ended"},
        {"no answer in time",
         {"-s", "SOCKET", "-t", "0.3", "help"},
         {},
         "",
         false,
         "help\n",
         1,
         "",
         "no answer in time"},
    };
    const std::string socketPath = host_.dir + "/control.sock";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The server of the row before leaves its socket file, and bind fails on a path that
        // exists.
        unlink(socketPath.c_str());
        std::vector<std::string> arguments = row.arguments;
        for (std::string& argument : arguments)
            if (argument == "SOCKET") argument = socketPath;
        std::vector<std::string> env = row.env;
        // A row without an environment removes the variable, so that one set in the shell that
        // runs the tests cannot reach the tool.
        if (env.empty()) env.push_back("PLVK_CTL_SOCKET");
        // Cuts the 6 letters of SOCKET and keeps the '=': "PLVK_CTL_SOCKET=SOCKET" becomes the
        // variable name, '=' and the real path. A bare name to remove does not end in "=SOCKET"
        // and stays as it is.
        for (std::string& entry : env)
            if (entry.ends_with("=SOCKET")) entry = entry.substr(0, entry.size() - 6) + socketPath;

        // Made anew for each row, since it answers one client. Its destructor joins the thread at
        // the end of the pass, before the next row unlinks the path.
        FakeControlServer server(socketPath, row.answer, row.closeAfter);
        ToolRun run = RunTool(PLVK_CTL_PATH, arguments, host_.dir, env);
        EXPECT_EQ(run.status, row.status) << run.err;
        EXPECT_EQ(server.Received(), row.sent);
        EXPECT_EQ(run.out, row.out);
        if (row.errPart.empty()) {
            EXPECT_EQ(run.err, "");
        } else {
            EXPECT_NE(run.err.find(row.errPart), std::string::npos) << run.err;
        }
    }
}

TEST_F(PlvkCtlTest, NamesTheSocketWhenNothingListens) {
    const std::string missing = host_.dir + "/missing.sock";
    ToolRun run = RunTool(PLVK_CTL_PATH, {"-s", missing, "help"}, host_.dir);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("cannot connect to " + missing + ": No such file"), std::string::npos)
        << run.err;

    // A socket file whose server has gone: connect() is refused.
    const std::string stale = host_.dir + "/stale.sock";
    ASSERT_TRUE(LeaveStaleSocket(stale));
    run = RunTool(PLVK_CTL_PATH, {"-s", stale, "help"}, host_.dir);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("cannot connect to " + stale + ": Connection refused"),
              std::string::npos)
        << run.err;

    // 200 characters do not fit in sun_path, which has 108 bytes on Linux. The tool must say so
    // rather than connect to a shortened path.
    run = RunTool(PLVK_CTL_PATH, {"-s", std::string(200, 'x'), "help"}, host_.dir);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("longer than"), std::string::npos) << run.err;
}

TEST_F(PlvkCtlTest, UsageErrorsExitWithTwo) {
    const std::vector<std::pair<const char*, std::vector<std::string>>> rows = {
        {"no command", {}},
        {"only blanks", {" ", ""}},
        {"an unknown option", {"--bogus", "help"}},
        {"-s without a value", {"-s"}},
        {"a zero timeout", {"-t", "0", "help"}},
        {"a timeout that is no number", {"-t", "soon", "help"}},
        {"a line end in the command", {"show\ninfo"}},
    };
    // No server runs here. A tool that tried to connect before it checked its arguments would fail
    // with 1, the status for a failed connection, and not with 2.
    for (const auto& [name, arguments] : rows) {
        SCOPED_TRACE(name);
        ToolRun run = RunTool(PLVK_CTL_PATH, arguments, host_.dir);
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find("plvk-ctl: "), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
    }
    ToolRun help = RunTool(PLVK_CTL_PATH, {"--help"}, host_.dir);
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("usage: plvk-ctl"), std::string::npos);
}

using PlvkLoadTest = HostTest;

// As plvk-ctl and plvk-trace: --name VALUE or --name=VALUE, -V, and a usage
// error in one line that points to --help.
TEST_F(PlvkLoadTest, TakesOptionsAsTheOtherToolsDo) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> rows = {
        {{"--bogus"}, "unknown option --bogus"},
        {{"--bogus=1", "--json"}, "unknown option --bogus"},
        {{"-x"}, "unknown option -x"},
        {{"--json", "-xy"}, "unknown option -x"},
        {{"--target"}, "option --target needs a value"},
        {{"--reconnect=yes"}, "option --reconnect takes no value"},
        {{"--conn", "5"}, "option --conn is ambiguous (--connections, --connection-per-request)"},
        {{"--target=127.0.0.1:1", "stray"}, "unexpected argument \"stray\""},
        {{"--target=127.0.0.1:1", "--connections=0"},
         "--connections: \"0\" is not a number from 1 to 10000"},
        {{"--target=127.0.0.1:1", "--connections=1"},
         "give exactly one of --requests and --seconds"},
        {{"--target=10.0.0.1:1", "--connections", "1", "--seconds", "1"},
         "--target: 10.0.0.1 is not a loopback address (only 127.0.0.0/8, ::1 and 198.18.0.0/15)"},
        // Just past the benchmarking range the fault rig uses.
        {{"--target=198.20.0.1:1", "--connections", "1", "--seconds", "1"},
         "--target: 198.20.0.1 is not a loopback address (only 127.0.0.0/8, ::1 and "
         "198.18.0.0/15)"},
        {{}, "--target is required"},
    };
    for (const auto& [arguments, message] : rows) {
        SCOPED_TRACE(message);
        ToolRun run = RunTool(PLVK_LOAD_PATH, arguments, host_.dir);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, "plvk-load: " + message + "\nTry 'plvk-load --help'.\n");
        EXPECT_EQ(run.out, "");
    }
    for (const char* version : {"-V", "--version"}) {
        ToolRun run = RunTool(PLVK_LOAD_PATH, {version}, host_.dir);
        EXPECT_EQ(run.status, 0) << version;
        EXPECT_TRUE(run.out.starts_with("plvk-load ") && LinesOf(run.out).size() == 1) << run.out;
    }
    ToolRun help = RunTool(PLVK_LOAD_PATH, {"-h"}, host_.dir);
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.starts_with("usage: plvk-load ")) << help.out;

    // The rows above fail on their arguments, so a host is needed from here on.
    StartHost();
    ToolRun run = RunTool(PLVK_LOAD_PATH,
                          {"--target=127.0.0.1:" + std::to_string(host_.port), "--connections=2",
                           "--requests", "3", "--sizes=0,64", "--json"},
                          host_.dir);
    EXPECT_EQ(run.status, 0) << run.err;
    // --requests counts for each connection: 2 connections with 3 requests each make 6 answers.
    EXPECT_NE(run.out.find("\"answered\": 6"), std::string::npos) << run.out;
    StopHostAndExpectCleanStop();
}

// Lower case without a prefix, as dump lines begin: 10 gives "a", while event lines write the same
// conversation as "10".
std::string HexOf(int number) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(number));
    return text;
}

// A conversation as the client saw it: what it sent and received.
struct Talk {
    Client client;
    int id = -1;  // the host's conversation number, from the trace
    // The raw bytes in the order they went over the connection, headers included. The output of
    // --raw is compared with them byte for byte.
    std::string requests;
    std::string replies;
};

// Two conversations on a traced host; ten that come and go first, so that
// the two have numbers that differ in hex and decimal.
class PlvkTraceTest : public HostTest {
protected:
    // dataTrace is the value of the data-trace setting, and it decides the form of the data lines:
    // "dump" or "data". A failed ASSERT here returns from this method but does not stop the test
    // that called it.
    void StartTracedHost(const char* dataTrace) {
        tracePath_ = host_.dir + "/trace.log";
        StartHost({}, std::string("[Trace]\ntrace = yes\ndata-trace = ") + dataTrace +
                          "\nfile = " + tracePath_ + "\n");
        for (int i = 0; i < 10; ++i) {
            Client passing = ConnectedClient(host_.port);
            ASSERT_GE(passing.fd, 0);
        }
        first_.client = ConnectedClient(host_.port);
        second_.client = ConnectedClient(host_.port);
        ASSERT_GE(first_.client.fd, 0);
        ASSERT_GE(second_.client.fd, 0);
    }

    // Sends one request and waits for its reply before returning, so a talk never has two under
    // way. The bytes are added after the reply has proved right, which keeps both strings to
    // complete exchanges.
    void Exchange(Talk& talk, std::string_view content) {
        std::string request = wpx::RequestBytes(content);
        ASSERT_TRUE(SendAll(talk.client, request));
        ReadResult result = NextReply(talk.client);
        ASSERT_EQ(result.outcome, ReadOutcome::Reply);
        ASSERT_EQ(result.reply, wpx::ReplyBytes(content));
        talk.requests += request;
        talk.replies += result.reply;
    }

    // A request on each, with an odd-sized content and with every byte value
    // from 0x00 to 0xff, then one more on the first.
    void TalkOnBoth() {
        std::string binary;
        // 7 has no factor in common with 256, so the first 256 steps give each byte value once;
        // the other 44 repeat some.
        for (int i = 0; i < 300; ++i) binary += static_cast<char>(i * 7 & 0xff);
        // The length is given because the literal begins with a zero byte and would otherwise make
        // an empty string. The content is now 303 bytes long.
        binary += std::string("\x00\xff\x00", 3);
        Exchange(first_, "an odd-sized content: 37 bytes long.");
        Exchange(second_, binary);
        Exchange(first_, wpx::ContentFor(1, 2, 17));
        // The numbers are looked up in the trace file, so this comes after the exchanges, when the
        // host has had cause to write about both connections.
        first_.id = ConversationOf(first_.client);
        second_.id = ConversationOf(second_.client);
        ASSERT_GT(first_.id, 9);
        ASSERT_GT(second_.id, 9);
    }

    // The number the trace's event lines give the client's conversation.
    int ConversationOf(const Client& client) {
        sockaddr_storage local{};
        socklen_t length = sizeof local;
        getsockname(client.fd, reinterpret_cast<sockaddr*>(&local), &length);
        int port = ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);
        std::string tail = ":127.0.0.1:" + std::to_string(port) + "] ";
        for (const std::string& line : LinesOf(FileText(tracePath_))) {
            size_t at = line.find(tail);
            if (line.size() > 21 && line[20] == '[' && at != std::string::npos) {
                return std::stoi(line.substr(21));
            }
        }
        return -1;
    }

    ToolRun Trace(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), tracePath_);
        return RunTool(PLVK_TRACE_PATH, arguments, host_.dir);
    }

    std::string tracePath_;
    Talk first_;
    Talk second_;
};

// Decides from the line alone, apart from the tool's own filter. For conversation 10 it takes "
// [10:" right after the time, dump lines that start with "a>" or "a<", and data lines that start
// with "R [10] " or "S [10] ". The fixed place 19 keeps the same text inside a content from
// counting.
bool IsLineOf(const std::string& line, int id) {
    return line.find(" [" + std::to_string(id) + ":") == 19 || line.starts_with(HexOf(id) + ">") ||
           line.starts_with(HexOf(id) + "<") ||
           line.starts_with("R [" + std::to_string(id) + "] ") ||
           line.starts_with("S [" + std::to_string(id) + "] ");
}

TEST_F(PlvkTraceTest, DumpTracesGiveBackEachConversationsLinesAndBytes) {
    StartTracedHost("dump");
    TalkOnBoth();
    StopHostAndExpectCleanStop();
    // Read after the host has stopped, so the file is complete and the tool sees the same bytes.
    const std::vector<std::string> fileLines = LinesOf(FileText(tracePath_));
    for (const Talk* talk : {&first_, &second_}) {
        SCOPED_TRACE("conversation " + std::to_string(talk->id));
        ToolRun lines = Trace({"--conversation", std::to_string(talk->id)});
        EXPECT_EQ(lines.status, 0) << lines.err;
        std::vector<std::string> expected;
        for (const std::string& line : fileLines)
            if (IsLineOf(line, talk->id)) expected.push_back(line);
        // Two empty lists would be equal too; this makes sure there was something to filter.
        EXPECT_GT(expected.size(), 10u);
        EXPECT_EQ(LinesOf(lines.out), expected);

        // --raw alone gives what the client sent, and --replies turns it to what the client
        // received. The second talk's content has zero bytes and 0xff, so the output must not pass
        // through any text handling.
        ToolRun requests = Trace({"-c", std::to_string(talk->id), "--raw"});
        EXPECT_EQ(requests.status, 0) << requests.err;
        EXPECT_EQ(requests.out, talk->requests);
        ToolRun replies = Trace({"-c", std::to_string(talk->id), "--raw", "--replies"});
        EXPECT_EQ(replies.status, 0) << replies.err;
        EXPECT_EQ(replies.out, talk->replies);
    }
    ToolRun everything = Trace({});
    EXPECT_EQ(everything.status, 0);
    EXPECT_EQ(everything.out, FileText(tracePath_));
}

// In this form a request's header lines carry no conversation number of their own. The tool must
// keep them with the "Receive:" line they follow, and leave out those of the other conversation.
TEST_F(PlvkTraceTest, HeaderTracesKeepTheirLinesTogetherAndRawRefusesThem) {
    StartTracedHost("data");
    TalkOnBoth();
    StopHostAndExpectCleanStop();
    ToolRun lines = Trace({"-c", std::to_string(first_.id)});
    EXPECT_EQ(lines.status, 0) << lines.err;
    std::vector<std::string> out = LinesOf(lines.out);
    // Each request's header: its "Receive:" line, then the header's own lines.
    int receives = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        if (out[i].find("] Receive: POST /echo WPX/1.0\r") == std::string::npos) continue;
        ++receives;
        ASSERT_LT(i + 2, out.size());
        EXPECT_TRUE(out[i + 1].starts_with("Content-Length: ")) << out[i + 1];
        EXPECT_EQ(out[i + 2], "\r");
    }
    // TalkOnBoth sends two requests on the first connection.
    EXPECT_EQ(receives, 2) << lines.out;
    // The second talk's content is 300 + 3 bytes, so this header line can come from that
    // conversation.
    const std::string otherLength = "Content-Length: " + std::to_string(303);
    EXPECT_EQ(lines.out.find(otherLength), std::string::npos) << "the other one's header";
    EXPECT_NE(lines.out.find("R [" + std::to_string(first_.id) + "] 0000 "), std::string::npos);

    // The arguments are well formed, and it is the file's contents that rule --raw out, so the
    // status is 1 and not the 2 of a usage error.
    ToolRun raw = Trace({"-c", std::to_string(first_.id), "--raw"});
    EXPECT_EQ(raw.status, 1);
    EXPECT_EQ(raw.out, "");
    EXPECT_NE(raw.err.find("--raw needs dump traces"), std::string::npos) << raw.err;
}

// Waits until the file at path holds at least count lines that contain text.
bool WaitForLines(const std::string& path, const std::string& text, size_t count) {
    // Each pass reads the file anew and counts from zero, so a file that is replaced meanwhile
    // does no harm. Lines are counted, not occurrences: a line with the text twice counts once.
    for (auto deadline = Clock::now() + WaitLimit; Clock::now() < deadline;) {
        size_t seen = 0;
        for (const std::string& line : LinesOf(FileText(path)))
            seen += line.find(text) != std::string::npos;
        if (seen >= count) return true;
        std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
}

TEST_F(PlvkTraceTest, FollowPicksUpAppendedLinesAndTheRotatedFile) {
    StartTracedHost("dump");
    Exchange(first_, "before");
    first_.id = ConversationOf(first_.client);
    // The start of the first row of a dumped block. Each exchange on the first connection adds
    // one, so the counts waited for below go 1, 2, 3.
    const std::string head = HexOf(first_.id) + ">0000 ";
    pid_t follower = StartTool(
        PLVK_TRACE_PATH, {tracePath_, "-c", std::to_string(first_.id), "--follow"}, host_.dir);
    const std::string out = host_.dir + "/tool.stdout";
    // Once the first line is out, the follower has read what was there, so the next exchange tests
    // lines appended while it runs.
    EXPECT_TRUE(WaitForLines(out, head, 1));

    Exchange(first_, "appended");
    Exchange(second_, "not this one");
    EXPECT_TRUE(WaitForLines(out, head, 2)) << FileText(out);

    // As logrotate does it: rename, then SIGUSR1 for the host to make the file anew.
    ASSERT_EQ(rename(tracePath_.c_str(), (tracePath_ + ".1").c_str()), 0);
    kill(host_.pid, SIGUSR1);
    // Until the host has reopened its files it goes on writing to the renamed one. Waiting for
    // this line makes sure the next exchange goes to the new file.
    ASSERT_TRUE(WaitForLogLine("plvk-host: log and trace files reopened"));
    Exchange(first_, "rotated");
    EXPECT_TRUE(WaitForLines(out, head, 3)) << FileText(out);
    EXPECT_TRUE(WaitForLines(out, "....rotated|", 1)) << FileText(out);

    // Written just before the stop: the follower reads it before it ends.
    Exchange(first_, "the end");
    // The line must be in the trace before the signal is sent; otherwise a follower that ended
    // without it would have done nothing wrong.
    ASSERT_TRUE(WaitForLines(tracePath_, "....the end|", 1));
    kill(follower, SIGTERM);
    // 0 means the follower handled SIGTERM and ended by itself; ended by the signal it would give
    // 143.
    EXPECT_EQ(ExitStatusBy(follower, Clock::now() + WaitLimit), 0)
        << FileText(host_.dir + "/tool.stderr");
    EXPECT_TRUE(WaitForLines(out, "....the end|", 1)) << FileText(out);
    // The exchange on the second connection came while the follower ran, and this shows that none
    // of its lines got through.
    for (const std::string& line : LinesOf(FileText(out)))
        EXPECT_TRUE(IsLineOf(line, first_.id)) << line;

    // The next child empties this file some time after the fork. Were it still there, the wait
    // below could find "the end" in the old output and send SIGINT before the tool was ready.
    ASSERT_EQ(unlink(out.c_str()), 0);
    follower = StartTool(PLVK_TRACE_PATH, {tracePath_, "--follow"}, host_.dir);
    EXPECT_TRUE(WaitForLines(out, "....the end|", 1));
    kill(follower, SIGINT);
    EXPECT_EQ(ExitStatusBy(follower, Clock::now() + WaitLimit), 0);
}

TEST_F(PlvkTraceTest, UsageErrorsExitWithTwoAndAMissingFileWithOne) {
    const std::vector<std::pair<const char*, std::vector<std::string>>> rows = {
        {"no file", {}},
        {"two files", {"a.log", "b.log"}},
        {"--raw without --conversation", {"a.log", "--raw"}},
        {"--replies without --raw", {"a.log", "-c", "1", "--replies"}},
        {"a conversation that is no number", {"a.log", "-c", "x1"}},
        {"a negative conversation", {"a.log", "-c", "-1"}},
        {"an unknown option", {"a.log", "--bogus"}},
    };
    // The log files named in the rows need not exist: the arguments are checked before a file is
    // opened, or the status would be 1 as for the missing file below.
    for (const auto& [name, arguments] : rows) {
        SCOPED_TRACE(name);
        ToolRun run = RunTool(PLVK_TRACE_PATH, arguments, host_.dir);
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find("plvk-trace: "), std::string::npos) << run.err;
    }
    const std::string missing = host_.dir + "/missing.log";
    ToolRun run = RunTool(PLVK_TRACE_PATH, {missing, "-c", "1"}, host_.dir);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("cannot open " + missing + ": No such file"), std::string::npos)
        << run.err;
}

}  // namespace
}  // namespace e2e
