// A plvk-host process with the module loaded, in a temporary folder of its
// own, and blocking-with-deadline clients that talk to it over loopback.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Nothing a test waits for takes longer than this.
inline constexpr milliseconds WaitLimit{10000};

inline constexpr std::string_view StopLine =
    "plvk-host: stopped; live blocks: 0; open region conversations: 0";

std::string FileText(const std::string& path);
// The port a "plvk-host: listening on ADDR:PORT" line announces, or 0.
int PortOfListeningLine(const std::string& line);
void WriteFileAtomically(const std::string& path, std::string_view text);
// ::1 can be bound: a machine or container may have no IPv6 at all.
bool Ipv6LoopbackUsable();
// 0 with pid set, or the error of posix_spawn (or of opening stderrPath):
// program with exactly these arguments, its stdout to stdoutFd and its stderr
// to stderrPath.
int Spawned(const std::string& program, const std::vector<std::string>& arguments, int stdoutFd,
            const std::string& stderrPath, pid_t& pid);
// The exit status of pid, a child, by deadline; -1 when a signal ended it or
// it was still running then (it is then killed).
int ExitStatusBy(pid_t pid, Clock::time_point deadline);

struct HostProcess {
    std::string dir;
    std::string configPath;
    std::string logPath;
    pid_t pid = -1;
    int stdoutFd = -1;
    int port = 0;
};

// The configuration every test starts from; hostLines go into [Host] and
// sections are appended whole.
// Resident bytes of a process, from /proc.
long ResidentBytes(pid_t pid);

std::string ConfigText(const std::string& dir, std::string_view hostLines = {},
                       std::string_view sections = {});

// Each test gets a fresh folder and a host it starts itself; TearDown stops a
// host that is still running and checks that it stopped cleanly.
class HostTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes the configuration and starts the host; fails the test when it
    // does not announce its port in time.
    void StartHost(std::string_view hostLines = {}, std::string_view sections = {},
                   const char* listen = "127.0.0.1:0");
    // Starts the host on the configuration file as it stands and waits for
    // it to exit: its exit status (-1 when it did not exit in time, killed),
    // with its stderr in errors.
    int ExitStatusOfFailedStart(std::string& errors);
    // Reads the host's first line; kills it and fails the test when that does
    // not announce a port in time.
    void AwaitListeningLine();
    // Starts the host with exactly these arguments (stdout to a pipe, stderr
    // to dir/host.stderr); fails the test when it does not announce its port.
    void StartHostWithArguments(const std::vector<std::string>& arguments);
    // The same with program, which may exec the host.
    void StartAndAwaitListening(const std::string& program,
                                const std::vector<std::string>& arguments);
    // As StartHost, the host run by wrapper (a program and its first
    // arguments), which execs the host's command line it is given after them.
    void StartHostUnder(const std::vector<std::string>& wrapper, std::string_view hostLines,
                        std::string_view sections);
    // The next line the host writes to stdout, or empty when none comes in time.
    std::string NextStdoutLine(milliseconds limit = WaitLimit);
    // Runs the host with these arguments to its exit: its exit status (-1 when
    // it did not exit in time, killed), stdout in out and stderr in errors.
    int ExitStatusOfRun(const std::vector<std::string>& arguments, std::string& out,
                        std::string& errors);
    // Runs the host with these arguments and expects the usage error's exit
    // status 2, message on stderr and no listener.
    void ExpectUsageError(const std::vector<std::string>& arguments, const std::string& message);
    // SIGTERM and the exit status (-1 when it did not exit in time, killed),
    // without looking at the log.
    int ExitStatusAfterStop();
    // SIGTERM, then expects exit status 0 and the clean stop line.
    void StopHostAndExpectCleanStop(milliseconds limit = WaitLimit);
    // The same for a host already told to stop.
    void ExpectCleanExitBy(Clock::time_point deadline);
    // True when a log line containing text appears within limit.
    bool WaitForLogLine(std::string_view text, milliseconds limit = WaitLimit);
    std::vector<std::string> LogLines();

    HostProcess host_;
};

// A region program the test runs for the host to relay to. It announces
// "NAME: listening on ADDRESS" on stdout, ADDRESS written as a [Region]
// backend value ("tcp:127.0.0.1:PORT" or "unix:PATH"). Stopped with SIGTERM
// when it goes out of scope.
class RegionProgram {
public:
    RegionProgram() = default;
    RegionProgram(const RegionProgram&) = delete;
    RegionProgram& operator=(const RegionProgram&) = delete;
    ~RegionProgram();

    // Starts path with arguments, stdout to a pipe and stderr to
    // stderrPath; false with why set when it does not announce an address
    // within WaitLimit (it is then killed).
    bool Start(const std::string& path, const std::vector<std::string>& arguments,
               const std::string& stderrPath, std::string& why);
    // The next line it writes to stdout after the listening line, or empty
    // when none comes in time.
    std::string NextLine(milliseconds limit = WaitLimit);
    // SIGTERM, then its exit status (-1 when it did not exit in time, killed).
    int Stop();
    const std::string& Address() const {
        return address_;
    }
    pid_t Pid() const {
        return pid_;
    }

private:
    pid_t pid_ = -1;
    int stdoutFd_ = -1;
    std::string address_;
};

enum class ReadOutcome { Reply, Closed, TimedOut, Malformed };

struct ReadResult {
    ReadOutcome outcome = ReadOutcome::TimedOut;
    std::string reply;  // the whole reply, header and content
};

// One client connection; all operations are bounded by their deadline.
struct Client {
    int fd = -1;
    std::string pending;  // received bytes not yet handed out

    Client() = default;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    Client(Client&& other) noexcept;
    Client& operator=(Client&& other) noexcept;
    ~Client();
};

// A connected client, or one with fd -1 when the connection failed.
// source, when given, is the address the client connects from.
Client ConnectedClient(int port, const char* address = "127.0.0.1", int family = 0,
                       const char* source = nullptr);
// The same on a Unix stream socket (the control socket, a region program's).
Client UnixConnectedClient(const std::string& path);
// A socket file at path that nothing serves: what a killed server leaves
// behind. False when it could not be made.
bool LeaveStaleSocket(const std::string& path);
// A control-socket answer up to its empty line, that line left off; "(none)"
// when the connection closes or nothing whole comes in time.
std::string NextAnswer(Client& client, milliseconds limit = WaitLimit);
// The answer to one control command line.
std::string Command(Client& client, const std::string& line);
bool SendAll(Client& client, std::string_view bytes, milliseconds limit = WaitLimit);
ReadResult NextReply(Client& client, milliseconds limit = WaitLimit);
// Closed when the server ends the connection (orderly or reset) before any
// further byte arrives; Reply when bytes arrive instead.
ReadOutcome OutcomeBeforeClose(Client& client, milliseconds limit = WaitLimit);
// Every byte up to the server's close (or the deadline).
std::string BytesUntilClose(Client& client, bool& closed, milliseconds limit = WaitLimit);

const char* OutcomeName(ReadOutcome outcome);

// One echo request and its reply on client: true when the reply is right.
bool Echoed(Client& client, const std::string& content);
// A new connection to port that gets its echo: what a balancer's client sees
// during a drain or a hand-over.
bool NewConnectionServed(int port, const std::string& content);
// A version 2 PROXY header over familyTransport, from source (4 or 16
// address bytes) to 192.0.2.1 or ::1 (as source's family), port 40001 to
// 9470.
std::string V2Header(unsigned char familyTransport, const std::string& source);

}  // namespace e2e
