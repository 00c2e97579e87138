/*
 * Checks what the host does with the paths, settings and arguments it is given: links, devices,
 * directories, FIFOs, unknown keys, odd values and mistakes on the command line. Most tests start
 * a host, send a few echoes and then count matching lines in its log or trace, so a message that
 * is repeated or lost shows up as a wrong number. A bad configuration must end a start with status
 * 1, but at SIGHUP it must leave the running settings in force. Tests reuse the same paths from
 * row to row, so what one row left behind is cleared before the next.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "tools/wpx_wire.h"

extern char** environ;

namespace e2e {
namespace {

using FilesTest = HostTest;

// Counts lines, not occurrences: a line that holds part twice still adds 1.
int LinesContaining(const std::vector<std::string>& lines, std::string_view part) {
    int count = 0;
    for (const std::string& line : lines) count += line.find(part) != std::string::npos;
    return count;
}

// Splits a whole file's text at line feeds and counts with the overload above. A last line without
// a line feed still counts, and empty text gives 0.
int LinesContaining(const std::string& text, std::string_view part) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return LinesContaining(lines, part);
}

// Sends the requests over one connection, each after the reply to the one before. Tests that trace
// rely on one "received echo message of" line per request, so the number passed here is the number
// they later expect. An ASSERT_ failure leaves only this helper, and the calling test goes on.
void ExpectEchoes(int port, int requests) {
    Client client = ConnectedClient(port);
    ASSERT_GE(client.fd, 0);
    for (int i = 0; i < requests; ++i) {
        const std::string content = "request " + std::to_string(i);
        ASSERT_TRUE(SendAll(client, wpx::RequestBytes(content)));
        EXPECT_EQ(NextReply(client).reply, wpx::ReplyBytes(content));
    }
}

std::string TracingTo(const std::string& file) {
    return "[Trace]\ntrace = yes\nfile = " + file + "\n";
}

TEST_F(FilesTest, ATraceFileThatIsASymbolicLinkIsNotFollowed) {
    struct Row {
        const char* name;
        bool targetExists;
    };
    // An existing target must keep its text. A dangling link is the other danger: an open that
    // creates files would follow it and make the target.
    const Row rows[] = {{"link to an existing file", true}, {"dangling link", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string target = host_.dir + "/target.log";
        const std::string link = host_.dir + "/trace.log";
        // Both rows use the same paths. A link left over would make symlink fail, and old logs
        // would spoil the counts below, giving for example 6 trace lines instead of 3. Removing
        // the link takes away the link itself, not what it points to.
        std::filesystem::remove(target);
        std::filesystem::remove(link);
        std::filesystem::remove(host_.logPath);
        std::filesystem::remove(host_.dir + "/default-trace.log");
        if (row.targetExists) WriteFileAtomically(target, "not the host's\n");
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);

        StartHost({}, TracingTo(link));
        ExpectEchoes(host_.port, 3);
        // The host is stopped before its files are read, so nothing can be added while the lines
        // are counted.
        StopHostAndExpectCleanStop();

        if (row.targetExists) {
            EXPECT_EQ(FileText(target), "not the host's\n");
        } else {
            EXPECT_FALSE(std::filesystem::exists(target));
        }
        // is_symlink looks at the link itself, so this also fails if the host had put a regular
        // file in its place.
        EXPECT_TRUE(std::filesystem::is_symlink(link));
        // One line although three requests were traced: the refusal is reported once and not again
        // for each message.
        EXPECT_EQ(LinesContaining(LogLines(), "plvk-host: cannot open trace file \"" + link +
                                                  "\": is a symbolic link, not followed; "
                                                  "using the default trace output"),
                  1);
        EXPECT_EQ(
            LinesContaining(FileText(host_.dir + "/default-trace.log"), "received echo message of"),
            3);
    }
}

TEST_F(FilesTest, ATraceFileOnADeviceIsRefusedOnce) {
    // On Linux /dev/full can be opened but fails each write for lack of space. The refusal
    // therefore has to come from the kind of file, before a trace line is written.
    StartHost({}, TracingTo("/dev/full"));
    ExpectEchoes(host_.port, 3);
    StopHostAndExpectCleanStop();
    // The short text would also catch a second refusal in other words. With both counts at 1, the
    // exact message is the sole one.
    EXPECT_EQ(LinesContaining(LogLines(), "cannot open trace file"), 1);
    EXPECT_EQ(
        LinesContaining(LogLines(),
                        "plvk-host: cannot open trace file \"/dev/full\": not a regular file"),
        1);
    EXPECT_EQ(
        LinesContaining(FileText(host_.dir + "/default-trace.log"), "received echo message of"), 3);
}

TEST_F(FilesTest, AHostLogThatIsASymbolicLinkStopsTheStart) {
    const std::string target = host_.dir + "/elsewhere.log";
    ASSERT_EQ(symlink(target.c_str(), host_.logPath.c_str()), 0);
    // The configuration is written here directly because this start is meant to fail. The :3:
    // expected below is the line of that text which names the log, so it moves if ConfigText
    // changes its layout.
    WriteFileAtomically(host_.configPath, ConfigText(host_.dir));
    std::string errors;
    EXPECT_EQ(ExitStatusOfFailedStart(errors), 1);
    EXPECT_NE(errors.find("plvk-host: " + host_.configPath + ":3: cannot open the log file \"" +
                          host_.logPath + "\": is a symbolic link, not followed"),
              std::string::npos)
        << errors;
    EXPECT_FALSE(std::filesystem::exists(target));
}

// Puts something other than a usable configuration at path; reason is what
// the host says of it.
struct BadConfig {
    const char* name;
    // The path is an argument because the table is shared while the directory belongs to the
    // running test. The lambdas capture nothing, which lets them convert to plain function
    // pointers.
    void (*make)(const std::string& path);
    std::string (*reason)(const std::string& path);
};

// Opening a FIFO for reading normally blocks until a writer comes, so the host has to refuse it by
// its type instead of waiting. The directory and the FIFO give the same reason text, which matters
// to a test that counts log lines.
const BadConfig BadConfigs[] = {
    {"directory", [](const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); },
     [](const std::string& path) { return path + ": not a regular file"; }},
    {"FIFO", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); },
     [](const std::string& path) { return path + ": not a regular file"; }},
    {"unknown key",
     [](const std::string& path) { WriteFileAtomically(path, "[Host]\nmax-conversation = 3\n"); },
     [](const std::string& path) {
         return path + ":2: unknown key \"max-conversation\" in [Host]";
     }},
};

TEST_F(FilesTest, AConfigurationThatCannotBeReadStopsTheStart) {
    for (const BadConfig& bad : BadConfigs) {
        SCOPED_TRACE(bad.name);
        // remove_all copes with a file, a FIFO, a directory or nothing at the path. mkdir and
        // mkfifo both fail if something is already there.
        std::filesystem::remove_all(host_.configPath);
        bad.make(host_.configPath);
        std::string errors;
        EXPECT_EQ(ExitStatusOfFailedStart(errors), 1) << errors;
        EXPECT_NE(errors.find("plvk-host: " + bad.reason(host_.configPath)), std::string::npos)
            << errors;
    }
}

TEST_F(FilesTest, AConfigurationThatCannotBeReadAtSighupKeepsTheOldOne) {
    StartHost({}, TracingTo(host_.dir + "/trace.log"));
    // A reload reads the file on a thread of its own: each wait is for a
    // line more than before, as the directory's and the FIFO's read alike.
    auto awaitMore = [this](const std::string& line, int before) {
        Clock::time_point deadline = Clock::now() + WaitLimit;
        while (LinesContaining(LogLines(), line) == before && Clock::now() < deadline)
            usleep(20000);
        return LinesContaining(LogLines(), line);
    };
    for (const BadConfig& bad : BadConfigs) {
        SCOPED_TRACE(bad.name);
        std::filesystem::remove_all(host_.configPath);
        bad.make(host_.configPath);
        const std::string refused =
            "plvk-host: configuration not reloaded: " + bad.reason(host_.configPath);
        // Counted before the signal, or the new line could already be included. For the directory
        // the count goes from 0 to 1; the FIFO gives the same text, so it goes from 1 to 2.
        const int refusedBefore = LinesContaining(LogLines(), refused);
        kill(host_.pid, SIGHUP);
        ASSERT_EQ(awaitMore(refused, refusedBefore), refusedBefore + 1);
        // Exactly one request per row, sent while the refused configuration is in place. The trace
        // count at the end depends on this number.
        ExpectEchoes(host_.port, 1);

        // Clears the directory or FIFO so that a regular file can take its place, and the next row
        // starts from a good configuration.
        std::filesystem::remove_all(host_.configPath);
        const std::string reloaded = "plvk-host: configuration reloaded";
        const int reloadsBefore = LinesContaining(LogLines(), reloaded);
        WriteFileAtomically(host_.configPath,
                            ConfigText(host_.dir, {}, TracingTo(host_.dir + "/trace.log")));
        kill(host_.pid, SIGHUP);
        EXPECT_EQ(awaitMore(reloaded, reloadsBefore), reloadsBefore + 1);
    }
    // The old trace settings stayed in force throughout.
    EXPECT_EQ(LinesContaining(FileText(host_.dir + "/trace.log"), "received echo message of"),
              static_cast<int>(std::size(BadConfigs)));
}

// Marked as -t marks them, so that a search of the log for "warning" finds them.
TEST_F(FilesTest, ConnectorValuesItWillRejectAreWarnedOfAtStartAndAtSighup) {
    StartHost({}, "[Operation]\ntimeout = 30s\n");
    EXPECT_TRUE(WaitForLogLine("plvk-host: warning: " + host_.configPath +
                               ":7: [Operation] timeout \"30s\" is not a whole number"));
    // A warning does not stop the host: it must still answer, here and after the reload.
    ExpectEchoes(host_.port, 1);

    WriteFileAtomically(host_.configPath, ConfigText(host_.dir, {}, "[Trace]\ntrace = on\n"));
    kill(host_.pid, SIGHUP);
    EXPECT_TRUE(WaitForLogLine("plvk-host: warning: " + host_.configPath +
                               ":7: [Trace] trace \"on\" is not yes or no; the connector takes "
                               "it as no, tracing off"));
    EXPECT_TRUE(WaitForLogLine("plvk-host: configuration reloaded"));
    ExpectEchoes(host_.port, 1);
}

TEST_F(FilesTest, CommandLineMistakesAreUsageErrors) {
    struct Row {
        std::vector<std::string> arguments;
        std::string message;
    };
    const std::string config = host_.configPath;
    // 0 and 1025 lie just outside the range of 1 to 1024. A leading blank or plus sign would pass
    // many number parsers, so both have rows of their own. --module=a.so and -m b.so are two
    // spellings of one option and count as given twice. Some messages are fragments, such as not
    // "0", so they stand for a part of the output.
    const Row rows[] = {
        {{"--config", config, "--threads", " 4"},
         "--threads must be a number from 1 to 1024, not \" 4\""},
        {{"--config", config, "--threads", "+8"},
         "--threads must be a number from 1 to 1024, not \"+8\""},
        {{"--config", config, "--threads", "0"}, "not \"0\""},
        {{"--config", config, "--threads", "1025"}, "not \"1025\""},
        {{"--config", config, "--threads", "4x"}, "not \"4x\""},
        {{"--config", config, "--config", config}, "plvk-host: --config given twice"},
        {{"--config", config, "--module=a.so", "-m", "b.so"}, "plvk-host: --module given twice"},
        {{"--config", config, "--threads", "2", "--threads", "2"},
         "plvk-host: --threads given twice"},
        {{"--config", config, "--verbose"}, "plvk-host: unknown argument \"--verbose\""},
        {{"--config", config, "stray"}, "plvk-host: unknown argument \"stray\""},
        {{"--config"}, "plvk-host: --config needs a value"},
        {{"--threads", "2"}, "plvk-host: --config FILE is required"},
    };
    for (const Row& row : rows) ExpectUsageError(row.arguments, row.message);
}

}  // namespace
}  // namespace e2e
