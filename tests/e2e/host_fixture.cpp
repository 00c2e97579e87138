/*
 * Runs plvk-host and other programs as child processes for the end-to-end tests, and talks to them
 * over TCP and Unix sockets. A start writes host.ini into a temporary folder, spawns the program
 * with its stdout on a pipe, and reads the port from the line it prints once it listens. The
 * fixture keeps the running host in host_, whose pid becomes -1 once a stop has been taken in
 * hand, so that TearDown does not stop it twice. Clients are non-blocking sockets with a pending
 * buffer: the readers append what arrives there, cut one reply or answer off its front and leave
 * the rest for the next call. Waits are measured against a deadline fixed at their start, so
 * retries do not lengthen them.
 */
#include "host_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

#include "tools/wpx_wire.h"

extern char** environ;

namespace e2e {
namespace {

// Clamped to 0 because poll takes a negative timeout as no timeout at all. Less than a millisecond
// left also rounds down to 0, which makes poll look once and return.
int MsLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// poll on one descriptor until events or the deadline; false on the deadline.
bool ReadyBefore(int fd, short events, Clock::time_point deadline) {
    // After EINTR the time left is worked out afresh, so signals cannot stretch the wait.
    for (;;) {
        pollfd entry{fd, events, 0};
        int ready = poll(&entry, 1, MsLeft(deadline));
        // This also covers POLLHUP and POLLERR, which poll reports unasked: the caller's next read
        // or recv then finds the end or the error.
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return false;
    }
}

// One line from the host's stdout, or empty when none came in time.
std::string FirstLineOf(int fd, Clock::time_point deadline) {
    // Read a byte at a time, as no buffer outlives the call: whatever follows the newline stays in
    // the pipe for the next call.
    std::string line;
    char c = 0;
    while (ReadyBefore(fd, POLLIN, deadline)) {
        ssize_t got = read(fd, &c, 1);
        if (got <= 0) break;
        if (c == '\n') return line;
        line += c;
    }
    // A partial line cut off by the deadline or the end of the pipe is dropped. An empty line
    // looks the same to the caller as none.
    return {};
}

// The message of a host-log line, or the line itself when it lacks the
// "YYYY-MM-DD HH:MM:SS +HHMM " stamp (the zone offset optional, as trace
// lines have none).
std::string MessageOf(const std::string& line) {
    // For "2024-01-02 03:04:05 +0100 ready" the group holds "ready"; without "+0100" it still
    // does.
    static const std::regex stamped(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(?: [+-]\d{4})? (.*))");
    std::smatch match;
    if (std::regex_match(line, match, stamped)) return match[1].str();
    return line;
}

// False means the deadline passed, with the child still to be reaped, or that waitpid failed. The
// status is asked for before the clock is read, so a deadline already past still gets one look.
bool WaitedExit(pid_t pid, int& status, Clock::time_point deadline) {
    for (;;) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return true;
        if (done < 0 && errno != EINTR) return false;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(milliseconds(10));
    }
}

}  // namespace

// The child's exit code, or -1 when a signal ended it or it had to be killed here. The blocking
// waitpid after SIGKILL reaps the child, so no zombie is left behind.
int ExitStatusBy(pid_t pid, Clock::time_point deadline) {
    int status = 0;
    if (WaitedExit(pid, status, deadline)) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

// The whole line must match: "plvk-host: listening on [::1]:8080" gives 8080, anything else 0,
// which AwaitListeningLine takes as a failed start.
int PortOfListeningLine(const std::string& line) {
    static const std::regex pattern(
        R"(plvk-host: listening on (\[[0-9a-fA-F:]+\]|[0-9.]+):([0-9]+))");
    std::smatch match;
    if (!std::regex_match(line, match, pattern)) return 0;
    return std::atoi(match[2].str().c_str());
}

// Creating the socket is not proof enough, since the machine may have no ::1 address; binding to
// it shows that. Port 0 leaves the choice to the kernel, so a busy port cannot spoil the answer.
bool Ipv6LoopbackUsable() {
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return bound;
}

// A file that cannot be opened reads as empty, so LogLines may be called before the host has made
// its log.
std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A reader sees the old text or the new one, not half of it. The temporary file lies beside the
// target because rename cannot cross file systems.
void WriteFileAtomically(const std::string& path, std::string_view text) {
    std::string temporary = path + ".new";
    {
        // The inner scope closes the stream, and so flushes it, before the rename puts the file in
        // place.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    std::filesystem::rename(temporary, path);
}

// hostLines come straight after the [Host] keys and so belong to that section; other sections must
// go in the last argument. The log path has to agree with the logPath set in SetUp, which LogLines
// reads.
std::string ConfigText(const std::string& dir, std::string_view hostLines,
                       std::string_view sections) {
    std::string text = "# written by the end-to-end tests\n[Host]\nlog = " + dir +
                       "/host.log\ntrace-output = " + dir + "/default-trace.log\n";
    // The newline added after these lets hostLines end without one and still not run into the
    // first section header.
    text += hostLines;
    text += "\n";
    text += sections;
    return text;
}

void HostTest::SetUp() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the X's in place, so pattern holds the
    // real folder name afterwards.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/plvk-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    host_.dir = pattern;
    host_.configPath = host_.dir + "/host.ini";
    host_.logPath = host_.dir + "/host.log";
}

void HostTest::TearDown() {
    // Stopped before HasFailure is asked, so that an unclean stop also counts as a failure and
    // keeps the folder with its logs.
    if (host_.pid > 0) StopHostAndExpectCleanStop();
    if (host_.stdoutFd >= 0) close(host_.stdoutFd);
    if (HasFailure()) {
        std::cerr << "host folder kept: " << host_.dir << "\n";
        return;
    }
    std::error_code ignored;
    std::filesystem::remove_all(host_.dir, ignored);
}

// Returns 0 or an errno value, not -1. stdoutFd stays the caller's to close. The program is given
// as a path; PATH is not searched.
int Spawned(const std::string& program, const std::vector<std::string>& arguments, int stdoutFd,
            const std::string& stderrPath, pid_t& pid) {
    int err = open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err < 0) return errno;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the copies, so descriptors 1 and 2 survive the exec while the
    // O_CLOEXEC originals do not.
    posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    std::string path = program;
    // argv needs writable char pointers, so the strings are copied; path and copies must outlive
    // the posix_spawn call. argv[0] is the path itself.
    std::vector<std::string> copies = arguments;
    std::vector<char*> argv = {path.data()};
    for (std::string& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);
    int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(err);
    return spawned;
}

namespace {

// The host with exactly these arguments, its stderr to dir/host.stderr.
int SpawnedWithArguments(const HostProcess& host, const std::vector<std::string>& arguments,
                         int stdoutFd, pid_t& pid) {
    return Spawned(PLVK_HOST_PATH, arguments, stdoutFd, host.dir + "/host.stderr", pid);
}

// The arguments the tests usually start the host with: the fixture's
// configuration, listen address, four threads and the module under test.
std::vector<std::string> HostArguments(const HostProcess& host, const char* listen) {
    std::vector<std::string> arguments = {"--config", host.configPath, "--listen", listen};
    for (const char* word : {"--threads", "4", "--module", PLVK_MODULE_PATH})
        arguments.emplace_back(word);
    return arguments;
}

}  // namespace

// wrapper must not be empty: its first word is the program to run, the rest its leading arguments.
// {"tool", "-q"} runs tool -q, then the host's path, then the usual host arguments. host_.pid is
// the pid of the spawned wrapper, and later signals go there.
void HostTest::StartHostUnder(const std::vector<std::string>& wrapper, std::string_view hostLines,
                              std::string_view sections) {
    WriteFileAtomically(host_.configPath, ConfigText(host_.dir, hostLines, sections));
    std::vector<std::string> arguments(wrapper.begin() + 1, wrapper.end());
    arguments.emplace_back(PLVK_HOST_PATH);
    for (std::string& word : HostArguments(host_, "127.0.0.1:0"))
        arguments.push_back(std::move(word));
    StartAndAwaitListening(wrapper.front(), arguments);
}

// Writes no configuration: a file named in the arguments must already exist.
void HostTest::StartHostWithArguments(const std::vector<std::string>& arguments) {
    StartAndAwaitListening(PLVK_HOST_PATH, arguments);
}

// Overwrites host_.pid and host_.stdoutFd, so a caller with a host still running must first save
// the one and close the other, as a hand-over does. A failed ASSERT here ends this function but
// not its caller.
void HostTest::StartAndAwaitListening(const std::string& program,
                                      const std::vector<std::string>& arguments) {
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    int spawned = Spawned(program, arguments, out[1], host_.dir + "/host.stderr", host_.pid);
    // While this process held the write end, a host that died early would not show as end of file,
    // and the wait for its line would run to the deadline.
    close(out[1]);
    host_.stdoutFd = out[0];
    ASSERT_EQ(spawned, 0) << std::strerror(spawned);
    AwaitListeningLine();
}

// On failure the process is killed and reaped and the pid cleared, so TearDown does not try a
// clean stop of a host that did not start.
void HostTest::AwaitListeningLine() {
    std::string line = FirstLineOf(host_.stdoutFd, Clock::now() + WaitLimit);
    host_.port = PortOfListeningLine(line);
    if (host_.port != 0) return;
    kill(host_.pid, SIGKILL);
    int status = 0;
    waitpid(host_.pid, &status, 0);
    host_.pid = -1;
    FAIL() << "no listening line; stdout \"" << line << "\", stderr:\n"
           << FileText(host_.dir + "/host.stderr") << "log:\n"
           << FileText(host_.logPath);
}

std::string HostTest::NextStdoutLine(milliseconds limit) {
    return FirstLineOf(host_.stdoutFd, Clock::now() + limit);
}

// Leaves host_.pid alone, so a host already running stays the fixture's own. Returns -1 when the
// run could not start, was ended by a signal or overran WaitLimit. Spawned truncates host.stderr,
// so text from earlier starts is gone.
int HostTest::ExitStatusOfRun(const std::vector<std::string>& arguments, std::string& out,
                              std::string& errors) {
    const std::string outPath = host_.dir + "/run.stdout";
    // A file rather than a pipe: nobody reads while the program runs, and a full pipe would block
    // it.
    int outFd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (outFd < 0) return -1;
    pid_t pid = -1;
    int spawned = SpawnedWithArguments(host_, arguments, outFd, pid);
    close(outFd);
    int status = spawned == 0 ? ExitStatusBy(pid, Clock::now() + WaitLimit) : -1;
    out = FileText(outPath);
    errors = FileText(host_.dir + "/host.stderr");
    return status;
}

// A usage error means exit status 2, the message on stderr, and no listening line on stdout.
void HostTest::ExpectUsageError(const std::vector<std::string>& arguments,
                                const std::string& message) {
    std::string name;
    for (const std::string& argument : arguments) name += argument + " ";
    SCOPED_TRACE(name);
    std::string out, errors;
    EXPECT_EQ(ExitStatusOfRun(arguments, out, errors), 2);
    EXPECT_NE(errors.find(message), std::string::npos) << errors;
    EXPECT_EQ(out.find("listening"), std::string::npos) << out;
}

int HostTest::ExitStatusAfterStop() {
    // Also keeps kill from being called with 0 or -1, which would signal the whole process group
    // or every process it may reach.
    if (host_.pid <= 0) return -1;
    pid_t pid = host_.pid;
    // Cleared before the wait, as the process is reaped below whatever the outcome. The status
    // goes to the caller and the log is not checked, unlike in ExpectCleanExitBy.
    host_.pid = -1;
    kill(pid, SIGTERM);
    return ExitStatusBy(pid, Clock::now() + WaitLimit);
}

// The second field of statm counts resident pages: 250 pages of 4096 bytes give 1024000. A process
// already gone gives 0.
long ResidentBytes(pid_t pid) {
    std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

void HostTest::StartHost(std::string_view hostLines, std::string_view sections,
                         const char* listen) {
    WriteFileAtomically(host_.configPath, ConfigText(host_.dir, hostLines, sections));
    StartAndAwaitListening(PLVK_HOST_PATH, HostArguments(host_, listen));
}

// Starts the host on the configuration already on disk and expects it to exit by itself; one still
// running at WaitLimit is killed and gives -1.
int HostTest::ExitStatusOfFailedStart(std::string& errors) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return -1;
    pid_t pid = -1;
    int spawned = SpawnedWithArguments(host_, HostArguments(host_, "127.0.0.1:0"), out[1], pid);
    close(out[1]);
    int status = spawned == 0 ? ExitStatusBy(pid, Clock::now() + WaitLimit) : -1;
    // The process has ended, so what it wrote is already in the pipe and a deadline of now is
    // enough to read it.
    std::string line = FirstLineOf(out[0], Clock::now());
    close(out[0]);
    errors = FileText(host_.dir + "/host.stderr");
    if (!line.empty()) errors += "stdout: " + line + "\n";
    return status;
}

void HostTest::StopHostAndExpectCleanStop(milliseconds limit) {
    ASSERT_GT(host_.pid, 0) << "no host running";
    // host_.pid is left set here because ExpectCleanExitBy needs it and clears it.
    kill(host_.pid, SIGTERM);
    ExpectCleanExitBy(Clock::now() + limit);
}

// Sends no signal at first: the caller must already have made the host stop. Clean means exit
// status 0 and a last log line that is StopLine with a full stamp.
void HostTest::ExpectCleanExitBy(Clock::time_point deadline) {
    ASSERT_GT(host_.pid, 0) << "no host running";
    pid_t pid = host_.pid;
    host_.pid = -1;
    int status = 0;
    if (!WaitedExit(pid, status, deadline)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "plvk-host did not stop in time after SIGTERM";
        return;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "exit status " << status << "; stderr:\n"
        << FileText(host_.dir + "/host.stderr");
    std::vector<std::string> lines = LogLines();
    ASSERT_FALSE(lines.empty()) << "empty host log";
    EXPECT_EQ(MessageOf(lines.back()), StopLine) << "last log line: " << lines.back();
    // The zone offset is required here though optional in MessageOf, so a last line stamped like a
    // trace line fails this check.
    static const std::regex stamped(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d{4} .*)");
    EXPECT_TRUE(std::regex_match(lines.back(), stamped)) << lines.back();
}

std::vector<std::string> HostTest::LogLines() {
    std::vector<std::string> lines;
    // The whole log is read afresh on each call, and a last line still being written may come back
    // cut short.
    std::istringstream in(FileText(host_.logPath));
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

// Searches from the top of the log, so a line written before the call counts too, and a second
// wait for the same text is met by the first one's line.
bool HostTest::WaitForLogLine(std::string_view text, milliseconds limit) {
    Clock::time_point deadline = Clock::now() + limit;
    for (;;) {
        for (const std::string& line : LogLines())
            if (line.find(text) != std::string::npos) return true;
        // Checked after a look at the log, so even a limit of 0 searches once.
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(milliseconds(20));
    }
}

Client::Client(Client&& other) noexcept : fd(other.fd), pending(std::move(other.pending)) {
    // The descriptor has one owner: with -1 left behind, the other's destructor closes nothing.
    other.fd = -1;
}

Client& Client::operator=(Client&& other) noexcept {
    // Without this check, self-assignment would close the client's own connection.
    if (this == &other) return *this;
    if (fd >= 0) close(fd);
    fd = other.fd;
    pending = std::move(other.pending);
    other.fd = -1;
    return *this;
}

Client::~Client() {
    if (fd >= 0) close(fd);
}

// On failure the client comes back with fd -1. address and source must be numeric, as inet_pton
// resolves no names, and a family other than AF_INET6 is treated as IPv4.
Client ConnectedClient(int port, const char* address, int family, const char* source) {
    Client client;
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (family == AF_INET6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET6, address, &v6->sin6_addr) != 1) return client;
        length = sizeof *v6;
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET, address, &v4->sin_addr) != 1) return client;
        length = sizeof *v4;
        family = AF_INET;
    }
    // Non-blocking from the start, so that connect can be bounded by WaitLimit and SendAll and
    // MoreBytes can wait with poll.
    int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return client;
    client.fd = fd;
    // The source port stays 0, so the kernel picks one; only the address is fixed.
    if (source != nullptr) {
        sockaddr_storage from{};
        from.ss_family = static_cast<sa_family_t>(family);
        void* where = family == AF_INET6
                          ? static_cast<void*>(&reinterpret_cast<sockaddr_in6*>(&from)->sin6_addr)
                          : static_cast<void*>(&reinterpret_cast<sockaddr_in*>(&from)->sin_addr);
        if (inet_pton(family, source, where) != 1 ||
            bind(fd, reinterpret_cast<sockaddr*>(&from), length) != 0) {
            close(fd);
            client.fd = -1;
            return client;
        }
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0) return client;
    if (errno != EINPROGRESS || !ReadyBefore(fd, POLLOUT, Clock::now() + WaitLimit)) {
        close(fd);
        client.fd = -1;
        return client;
    }
    // Writable means the attempt has ended, not that it succeeded: SO_ERROR is 0 for a connection
    // and, for instance, ECONNREFUSED for a refusal.
    int error = 0;
    socklen_t errorLength = sizeof error;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &errorLength);
    if (error == 0) return client;
    close(fd);
    client.fd = -1;
    return client;
}

// On false, part of the bytes may already have gone out. The deadline matters once the socket's
// buffer is full; until then send is simply repeated.
bool SendAll(Client& client, std::string_view bytes, milliseconds limit) {
    Clock::time_point deadline = Clock::now() + limit;
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error, where SIGPIPE
        // would end the test program.
        ssize_t sent = send(client.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            bytes.remove_prefix(static_cast<size_t>(sent));
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && errno != EAGAIN) return false;
        if (!ReadyBefore(client.fd, POLLOUT, deadline)) return false;
    }
    return true;
}

namespace {

// Closed stands for a reset or another recv error as well as an orderly end.
enum class Received { Bytes, Closed, TimedOut };

// Appends what arrives next to pending.
Received MoreBytes(Client& client, Clock::time_point deadline) {
    char buffer[65536];
    // recv is tried before poll, so bytes that have already arrived are taken even when the
    // deadline is past.
    for (;;) {
        ssize_t got = recv(client.fd, buffer, sizeof buffer, 0);
        if (got > 0) {
            client.pending.append(buffer, static_cast<size_t>(got));
            return Received::Bytes;
        }
        if (got == 0) return Received::Closed;
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return Received::Closed;
        if (!ReadyBefore(client.fd, POLLIN, deadline)) return Received::TimedOut;
    }
}

}  // namespace

ReadResult NextReply(Client& client, milliseconds limit) {
    Clock::time_point deadline = Clock::now() + limit;
    for (;;) {
        wpx::ReplyFrame frame = wpx::ReplyFrameOf(client.pending);
        // Pending is not cleared, so a further call reports the same malformed bytes again.
        if (frame.status == wpx::FrameStatus::Malformed)
            return {ReadOutcome::Malformed, client.pending};
        // The reply is cut off only once its full length is there. With 30 bytes pending and a
        // TotalLength of 20, the first 20 are returned and 10 stay for the next call, which keeps
        // several replies in order.
        if (frame.status == wpx::FrameStatus::Complete &&
            client.pending.size() >= frame.TotalLength()) {
            ReadResult result{ReadOutcome::Reply, client.pending.substr(0, frame.TotalLength())};
            client.pending.erase(0, frame.TotalLength());
            return result;
        }
        Received received = MoreBytes(client, deadline);
        if (received == Received::TimedOut) return {ReadOutcome::TimedOut, client.pending};
        // A close between replies is an ordinary end; one in the middle of a reply is Malformed,
        // with the partial bytes as the result.
        if (received == Received::Closed) {
            if (client.pending.empty()) return {ReadOutcome::Closed, {}};
            return {ReadOutcome::Malformed, client.pending};
        }
    }
}

// Reply here means that some byte came, without parsing it. The bytes stay in pending, where
// NextReply can still read them.
ReadOutcome OutcomeBeforeClose(Client& client, milliseconds limit) {
    if (!client.pending.empty()) return ReadOutcome::Reply;
    switch (MoreBytes(client, Clock::now() + limit)) {
    case Received::Bytes:
        return ReadOutcome::Reply;
    case Received::Closed:
        return ReadOutcome::Closed;
    case Received::TimedOut:
        return ReadOutcome::TimedOut;
    }
    return ReadOutcome::TimedOut;
}

// Returns what was pending before the call too. When closed is false the limit ran out, and the
// bytes are those received so far.
std::string BytesUntilClose(Client& client, bool& closed, milliseconds limit) {
    Clock::time_point deadline = Clock::now() + limit;
    Received received = Received::Bytes;
    while (received == Received::Bytes) received = MoreBytes(client, deadline);
    closed = received == Received::Closed;
    std::string bytes = std::move(client.pending);
    // A moved-from string has an unspecified value, so it is cleared explicitly.
    client.pending.clear();
    return bytes;
}

// A program still running is stopped and reaped, its exit status ignored.
RegionProgram::~RegionProgram() {
    if (pid_ > 0) Stop();
    if (stdoutFd_ >= 0) close(stdoutFd_);
}

// On false, why holds the reason and pid_ is -1 unless the pipe itself failed, so Stop and the
// destructor signal nothing. The stdout pipe stays open for NextLine until destruction.
bool RegionProgram::Start(const std::string& path, const std::vector<std::string>& arguments,
                          const std::string& stderrPath, std::string& why) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        why = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    int spawned = Spawned(path, arguments, out[1], stderrPath, pid_);
    close(out[1]);
    stdoutFd_ = out[0];
    if (spawned != 0) {
        pid_ = -1;
        why = path + ": " + std::strerror(spawned);
        return false;
    }
    std::string line = FirstLineOf(stdoutFd_, Clock::now() + WaitLimit);
    // "region: listening on unix:/tmp/a.sock" gives the address "unix:/tmp/a.sock", scheme
    // included. The name before the first colon may be anything.
    static const std::regex pattern(R"([^:]+: listening on ((?:tcp|unix):.+))");
    std::smatch match;
    if (std::regex_match(line, match, pattern)) {
        address_ = match[1].str();
        return true;
    }
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    why = path + ": no listening line; stdout \"" + line + "\", stderr:\n" + FileText(stderrPath);
    return false;
}

std::string RegionProgram::NextLine(milliseconds limit) {
    return FirstLineOf(stdoutFd_, Clock::now() + limit);
}

// A second call returns -1 without signalling, since the pid is cleared once the process is
// reaped.
int RegionProgram::Stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = ExitStatusBy(pid_, Clock::now() + WaitLimit);
    pid_ = -1;
    return status;
}

Client UnixConnectedClient(const std::string& path) {
    Client client;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return client;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // copy adds no terminating NUL; the zeroed structure and the byte held back supply it.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return client;
    }
    // Switched after connecting: a non-blocking Unix connect fails with EAGAIN when the queue is
    // full, while this one waits. SendAll and NextAnswer rely on non-blocking mode afterwards.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    client.fd = fd;
    return client;
}

// Closing does not remove the socket's file, so the path remains with nobody listening and a
// connect to it is refused. False when the path already exists, as bind will not replace it.
bool LeaveStaleSocket(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    // Bound and closed without unlinking.
    bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return bound;
}

std::string NextAnswer(Client& client, milliseconds limit) {
    Clock::time_point deadline = Clock::now() + limit;
    for (;;) {
        // An answer ends at an empty line. "a\nb\n\n" has end 3, returns "a\nb\n" and drops 5
        // bytes. A leading newline is an empty answer and drops 1 byte; searching for the double
        // newline alone would run on into the next answer.
        size_t end = client.pending.compare(0, 1, "\n") == 0 ? 0 : client.pending.find("\n\n");
        if (end != std::string::npos) {
            std::string answer = client.pending.substr(0, end == 0 ? 0 : end + 1);
            client.pending.erase(0, end == 0 ? 1 : end + 2);
            return answer;
        }
        if (!ReadyBefore(client.fd, POLLIN, deadline)) return "(none)";
        char buffer[65536];
        ssize_t got = read(client.fd, buffer, sizeof buffer);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return "(none)";
        if (got > 0) client.pending.append(buffer, static_cast<size_t>(got));
    }
}

// Answers are matched to commands by order alone, so an answer left unread from before would be
// returned for this line.
std::string Command(Client& client, const std::string& line) {
    if (!SendAll(client, line + "\n")) return "(not sent)";
    return NextAnswer(client);
}

const char* OutcomeName(ReadOutcome outcome) {
    switch (outcome) {
    case ReadOutcome::Reply:
        return "reply";
    case ReadOutcome::Closed:
        return "closed";
    case ReadOutcome::TimedOut:
        return "timed out";
    case ReadOutcome::Malformed:
        return "malformed or partial";
    }
    return "?";
}

// Compares with the very next reply, so no earlier request on this connection may still be
// awaiting its own.
bool Echoed(Client& client, const std::string& content) {
    return SendAll(client, wpx::RequestBytes(content)) &&
           NextReply(client).reply == wpx::ReplyBytes(content);
}

bool NewConnectionServed(int port, const std::string& content) {
    Client client = ConnectedClient(port);
    return client.fd >= 0 && Echoed(client, content);
}

// Builds a PROXY protocol version 2 header. source is the raw address, 4 bytes for IPv4 or 16 for
// IPv6, and familyTransport must agree with it, as nothing here checks that.
std::string V2Header(unsigned char familyTransport, const std::string& source) {
    using namespace std::string_literals;
    // The block is source address, destination address, then two ports of 2 bytes: 4 + 4 + 4 = 12
    // bytes for IPv4, 16 + 16 + 4 = 36 for IPv6.
    std::string block = source;
    block += source.size() == 4 ? "\xc0\x00\x02\x01"s : std::string(15, '\0') + '\x01';
    block += "\x9c\x41\x24\xfe";
    // The s suffix keeps the NUL inside the signature, where a plain literal would end. The length
    // field is two bytes, high byte first; 12 or 36 fits the low one, so the high one is 0.
    return "\r\n\r\n\0\r\nQUIT\n\x21"s + static_cast<char>(familyTransport) + '\0' +
           static_cast<char>(block.size()) + block;
}

}  // namespace e2e
