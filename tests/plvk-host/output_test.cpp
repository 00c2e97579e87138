/*
 * Exercises the host's output layer against real files, FIFOs, devices and sockets, checking exact
 * message text, return codes, modes and file contents. The layer's state outlives a call:
 * ApplyOutputSettings sets the host log and default trace output, the write functions then use
 * them, and ReopenOutputFiles swaps the open files for fresh ones. A test that reads the host log
 * or default trace therefore calls UseOutputs first and looks at the files after writing. The
 * fixture gives each such test its own directory and puts default settings back at the end. Held
 * trace files are counted through the process's open descriptors.
 */
#include "plvk-host/output/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plvk-host/config/config.h"
#include "zq_host.h"

using namespace plvk;

namespace {

// A file that cannot be opened gives an empty string, just as an empty file does, so a check that
// text is absent also passes when the file itself is absent.
std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Counts lines, not occurrences: a line holding part twice adds one. Since the text is split at
// line ends first, a part that itself contains a newline never matches.
size_t LinesContaining(const std::string& text, const std::string& part) {
    size_t count = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) count += line.find(part) != std::string::npos;
    return count;
}

// Gives each test a fresh directory, with the host log at a fixed name inside it. The outputs
// belong to the process, not to the fixture, so whatever a test applies must be undone in
// TearDown.
class OutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's in place, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/plvk-output-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        logPath = dir + "/host.log";
    }
    void TearDown() override {
        std::string error;
        const char* failedKey = nullptr;
        // Default settings go in before the directory is removed, so the next test does not start
        // with outputs that still name files in this one's directory.
        EXPECT_TRUE(ApplyOutputSettings(HostSettings{}, error, failedKey));
        std::filesystem::remove_all(dir);
    }
    // Takes the log path from the member at the time of the call, so a test may change logPath
    // first. An empty traceOutput is accepted. The ASSERT returns from this helper alone; the
    // calling test goes on after a failure.
    void UseOutputs(const std::string& traceOutput) {
        HostSettings settings;
        settings.logFile = logPath;
        settings.traceOutputFile = traceOutput;
        std::string error;
        const char* failedKey = nullptr;
        ASSERT_TRUE(ApplyOutputSettings(settings, error, failedKey)) << error;
    }
    std::string dir;
    std::string logPath;
};

TEST_F(OutputTest, OnlyRegularFilesAreOpened) {
    const std::string target = dir + "/target.log";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before anything reads it.
    std::ofstream(target) << "kept\n";
    const std::string link = dir + "/link.log", dangling = dir + "/dangling.log";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(symlink((dir + "/absent.log").c_str(), dangling.c_str()), 0);
    const std::string fifo = dir + "/fifo.log";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A reader makes the nonblocking open succeed, so fstat must refuse it.
    const std::string readFifo = dir + "/read-fifo.log";
    ASSERT_EQ(mkfifo(readFifo.c_str(), 0600), 0);
    // Opening a FIFO for reading with O_NONBLOCK returns at once; without the flag it would wait
    // for a writer and hang the test. The descriptor must stay open through the loop, or this row
    // turns into the one without a reader.
    int reader = open(readFifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    struct Row {
        const char* name;
        std::string path;
        const char* reason;
    };
    // The dangling link must be reported as a link and not as an absent file, which shows that the
    // link itself is examined and not what it points to.
    const Row rows[] = {
        {"link to a file", link, "is a symbolic link, not followed"},
        {"dangling link", dangling, "is a symbolic link, not followed"},
        {"directory", dir, "not a regular file"},
        {"FIFO without a reader", fifo, "not a regular file"},
        {"FIFO with a reader", readFifo, "not a regular file"},
        {"full device", "/dev/full", "not a regular file"},
        {"null device", "/dev/null", "not a regular file"},
        {"missing folder", dir + "/none/x.log", "No such file or directory"},
        {"under a regular file", target + "/x.log", "Not a directory"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // -t's look, which opens nothing, foretells the open's refusal word for word.
        EXPECT_EQ(OutputFileProblem(row.path), "\"" + row.path + "\": " + row.reason);
        std::string error, warning;
        EXPECT_EQ(OpenOutputFile(row.path, error, warning), nullptr);
        EXPECT_EQ(error, "\"" + row.path + "\": " + row.reason);
    }
    close(reader);
    // The refused opens must leave no trace: the link's target keeps its text, and the dangling
    // link has not caused its target to be created.
    EXPECT_EQ(FileText(target), "kept\n");
    EXPECT_FALSE(std::filesystem::exists(dir + "/absent.log"));
    // A file that does not exist yet, in a folder that does, is no problem, because an open would
    // create it. The check after these two shows that the look did not create it.
    EXPECT_EQ(OutputFileProblem(dir + "/new.log"), "");
    EXPECT_EQ(OutputFileProblem(target), "");
    EXPECT_FALSE(std::filesystem::exists(dir + "/new.log"));
}

TEST_F(OutputTest, ATraceDirectoryMustBeAWritableDirectoryNotALink) {
    const std::string link = dir + "/link";
    ASSERT_EQ(symlink(dir.c_str(), link.c_str()), 0);
    const std::string file = dir + "/file";
    std::ofstream(file) << "x\n";
    struct Row {
        const char* name;
        std::string path;
        const char* reason;  // empty: usable
    };
    const Row rows[] = {
        {"a directory", dir, ""},
        {"missing", dir + "/none", "No such file or directory"},
        {"a symbolic link to a directory", link, "is a symbolic link, not followed"},
        {"a regular file", file, "Not a directory"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // An empty reason expects an empty result, the sign of a usable directory. Otherwise the
        // path is quoted first, as in "/tmp/x/none": No such file or directory, with the quotes
        // included.
        std::string expected = *row.reason ? "\"" + row.path + "\": " + row.reason : "";
        EXPECT_EQ(TraceDirectoryProblem(row.path), expected);
    }
}

TEST_F(OutputTest, NewFilesAreOwnerOnlyAndWiderOnesWarn) {
    // A wide mode draws a warning but not a refusal, so each row must open. The 0200 row shows
    // that reading permission for the owner is not what the warning is about: it looks at group
    // and others, as with 0640, where the group bit 040 is set.
    struct Row {
        const char* name;
        int existingMode;  // -1: no file yet
        const char* warning;
    };
    const Row rows[] = {
        {"new", -1, ""},
        {"owner only", 0600, ""},
        {"owner writes only", 0200, ""},
        {"group reads", 0640, " is readable by group or others (mode 0640)"},
        {"all read", 0644, " is readable by group or others (mode 0644)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = dir + "/" + row.name + ".log";
        if (row.existingMode >= 0) {
            std::ofstream(path) << "";
            // The stream creates the file with a mode that depends on the umask, so chmod sets the
            // exact bits the row asks for.
            ASSERT_EQ(chmod(path.c_str(), static_cast<mode_t>(row.existingMode)), 0);
        }
        std::string error, warning;
        ASSERT_NE(OpenOutputFile(path, error, warning), nullptr) << error;
        EXPECT_EQ(warning, *row.warning ? "\"" + path + "\"" + row.warning : "");
        struct stat status {};
        ASSERT_EQ(stat(path.c_str(), &status), 0);
        // Just the new file's mode is checked, since the host chose it; the other rows had theirs
        // set above.
        if (row.existingMode < 0) {
            EXPECT_EQ(status.st_mode & 0777, 0600u);
        }
    }
}

TEST_F(OutputTest, ARefusedTraceFileIsLoggedOnceAndItsLinesGoToTheDefault) {
    const std::string defaultTrace = dir + "/default.log";
    UseOutputs(defaultTrace);
    // The caller is told of the failure even though the text is not lost: it lands in the default
    // trace, in order, as the next checks show. The second write fails the same way but adds no
    // second line to the host log.
    EXPECT_EQ(WriteTraceText("/dev/full", "one\n"), ZqOutputFailed);
    EXPECT_EQ(WriteTraceText("/dev/full", "two\n"), ZqOutputFailed);
    EXPECT_EQ(FileText(defaultTrace), "one\ntwo\n");
    EXPECT_EQ(
        LinesContaining(FileText(logPath),
                        "plvk-host: cannot open trace file \"/dev/full\": not a regular file; "
                        "using the default trace output"),
        1u);
}

// Appends past RLIMIT_FSIZE fail with EFBIG once SIGXFSZ is ignored: a real
// regular file whose every write fails, as on a full disk.
class WriteFailureTest : public OutputTest {
protected:
    void SetUp() override {
        // The base part runs first because bigPath is built from the directory it makes.
        OutputTest::SetUp();
        bigPath = dir + "/big.log";
        int fd = open(bigPath.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        // The file is 2 MiB long and the limit set below is 1 MiB, so an append would start at
        // byte 2097152, already past 1048576. This has to come before the limit is lowered, since
        // growing the file would otherwise fail too.
        ASSERT_EQ(ftruncate(fd, 2 << 20), 0);
        close(fd);
        // By default SIGXFSZ ends the process. Ignoring it makes the write return EFBIG instead,
        // so it must be done before any write can cross the limit.
        previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previousLimit), 0);
        rlimit lower = previousLimit;
        // Just the soft limit is lowered. The hard limit stays as it was, so TearDown can raise
        // the soft one again without privileges.
        lower.rlim_cur = 1 << 20;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lower), 0);
    }
    void TearDown() override {
        // The limit is lifted before the signal handler comes back; the other order would leave a
        // moment in which an oversized write kills the test process.
        setrlimit(RLIMIT_FSIZE, &previousLimit);
        std::signal(SIGXFSZ, previousHandler);
        OutputTest::TearDown();
    }
    std::string bigPath;
    rlimit previousLimit{};
    void (*previousHandler)(int) = SIG_DFL;
};

TEST_F(WriteFailureTest, EachTraceFileReportsAFailingWriteOnce) {
    // The host log is a new, short file and stays under the limit, so it can still take the
    // reports while each write to the big file fails.
    UseOutputs(bigPath);
    std::vector<std::thread> writers;
    // Eight threads make 50 passes of two writes, 800 failures in all, to show that the report is
    // given once even when threads race for it. The same file is reached by name and, through
    // nullptr, as the default output, and each way has its own report.
    for (int t = 0; t < 8; ++t) {
        writers.emplace_back([this] {
            for (int i = 0; i < 50; ++i) {
                EXPECT_EQ(WriteTraceText(bigPath.c_str(), "named\n"), ZqOutputFailed);
                EXPECT_EQ(WriteTraceText(nullptr, "default\n"), ZqOutputFailed);
            }
        });
    }
    // The log is read after the threads are joined, so the counts are final.
    for (std::thread& writer : writers) writer.join();
    const std::string log = FileText(logPath);
    EXPECT_EQ(LinesContaining(log, "plvk-host: cannot write to trace file \"" + bigPath +
                                       "\": File too large; further failures of this kind are "
                                       "not reported"),
              1u)
        << log;
    EXPECT_EQ(LinesContaining(log, "plvk-host: cannot write to the default trace output \"" +
                                       bigPath + "\": File too large"),
              1u)
        << log;
    // The total catches a failure report in any other wording: one for the named file and one for
    // the default make two.
    EXPECT_EQ(LinesContaining(log, "cannot write"), 2u) << log;

    // A reload opens the file afresh, and its first failure is told again.
    UseOutputs(bigPath);
    EXPECT_EQ(WriteTraceText(nullptr, "default\n"), ZqOutputFailed);
    // The log is appended to across the reload, so the earlier line is still there: one from
    // before and one from after make two. The named path is not written again, so it adds nothing.
    EXPECT_EQ(LinesContaining(FileText(logPath), "cannot write to the default trace output"), 2u);
}

TEST_F(WriteFailureTest, AFailingHostLogReportsOnceOnStderr) {
    const std::string errPath = dir + "/stderr.txt";
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(err, 0);
    int savedStderr = dup(2);
    ASSERT_GE(savedStderr, 0);
    // The host log itself now becomes the file that cannot grow, so its failure cannot be reported
    // there and has to go to stderr.
    logPath = bigPath;
    UseOutputs("");
    // Redirecting descriptor 2 itself catches the message however it is written. It is put back
    // right after the loop, before the checks, so that their output goes to the usual place.
    dup2(err, 2);
    bool anyWritten = false;
    // The |= evaluates the call on each pass, so 20 lines are tried and a single success would be
    // remembered.
    for (int i = 0; i < 20; ++i) anyWritten |= WriteHostLogLine("plvk-host: a line");
    dup2(savedStderr, 2);
    close(savedStderr);
    close(err);
    EXPECT_FALSE(anyWritten);
    const std::string errors = FileText(errPath);
    // Comparing the whole text shows two things: 20 failures give one report, and the refused log
    // lines themselves are not sent to stderr instead.
    EXPECT_EQ(errors, "plvk-host: cannot write to the host log \"" + bigPath +
                          "\": File too large; further failures of this kind are not reported\n");
}

TEST(HostLogRouteTest, TheLogValueChoosesStderrAFileOrSyslog) {
    struct Row {
        const char* hostLines;
        HostLogRoute route;
    };
    // The match is exact and case-sensitive: syslog alone selects the system log, while Syslog is
    // taken as a file name. A file that is really called syslog can be named as ./syslog. No entry
    // and an empty value both mean stderr.
    const Row rows[] = {
        {"", HostLogRoute::StandardError},
        {"log =\n", HostLogRoute::StandardError},
        {"log = /var/tmp/host.log\n", HostLogRoute::File},
        {"log = ./syslog\n", HostLogRoute::File},
        {"log = Syslog\n", HostLogRoute::File},
        {"log = syslog\n", HostLogRoute::Syslog},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.hostLines);
        ConfigLoad load = ConfigFromText("a.ini", std::string("[Host]\n") + row.hostLines);
        ASSERT_TRUE(load.config) << load.error;
        EXPECT_EQ(HostLogRouteOf(load.config->settings), row.route);
    }
}

// A Unix socket bound at path, of type, or -1.
int BoundUnixSocket(const std::string& path, int type) {
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // snprintf cuts the path to fit sun_path and ends it with a null byte, so a path that is too
    // long would be bound under a shortened name. The paths used here, such as
    // /tmp/plvk-output-test-XXXXXX/stream.sock, are about 40 bytes long.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    // The order matters: bind runs if there is a socket, and listen runs for a stream alone, since
    // a datagram socket cannot listen. On success the caller owns the descriptor and must close
    // it.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (type == SOCK_STREAM && listen(fd, 1) != 0)) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

TEST_F(OutputTest, SyslogsSocketIsTriedAsSyslogConnects) {
    const std::string datagram = dir + "/dgram.sock", stream = dir + "/stream.sock";
    const std::string file = dir + "/file";
    std::ofstream(file) << "x\n";
    const int datagramFd = BoundUnixSocket(datagram, SOCK_DGRAM);
    // Nothing accepts on this socket. The listen backlog is enough for a connection attempt to
    // succeed.
    const int streamFd = BoundUnixSocket(stream, SOCK_STREAM);
    ASSERT_GE(datagramFd, 0);
    ASSERT_GE(streamFd, 0);
    struct Row {
        const char* name;
        std::string path;
        const char* problem;
    };
    // Both socket types must be accepted. Connecting to a path that exists but is not a socket
    // gives "Connection refused", which tells it apart from a path that is not there.
    const Row rows[] = {
        {"a datagram socket", datagram, ""},
        {"a stream socket", stream, ""},
        {"nothing there", dir + "/none.sock", "No such file or directory"},
        {"a regular file", file, "Connection refused"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(SyslogSocketProblem(row.path.c_str()), row.problem);
    }
    // The sockets stay open until the rows are done, because a socket file left behind by a closed
    // socket refuses connections.
    close(datagramFd);
    close(streamFd);
}

TEST_F(OutputTest, ReopeningCreatesFilesRenamedAwayAnew) {
    const std::string defaultTrace = dir + "/default.log";
    const std::string named = dir + "/named.log";
    UseOutputs(defaultTrace);
    WriteHostLogLine("before");
    WriteTraceText(nullptr, "default before\n");
    WriteTraceText(named.c_str(), "named before\n");
    // An open descriptor follows the file and not its name, so after the rename the host still has
    // the .1 files open until it is told to reopen, as with log rotation.
    for (const std::string& path : {logPath, defaultTrace, named})
        std::filesystem::rename(path, path + ".1");

    // The result lists the files that could not be reopened, so empty means that the log, the
    // default trace and the named trace were all renewed.
    EXPECT_TRUE(ReopenOutputFiles().empty());
    WriteHostLogLine("after");
    WriteTraceText(nullptr, "default after\n");
    WriteTraceText(named.c_str(), "named after\n");

    EXPECT_EQ(LinesContaining(FileText(logPath + ".1"), "before"), 1u);
    EXPECT_EQ(LinesContaining(FileText(logPath), "after"), 1u);
    EXPECT_EQ(LinesContaining(FileText(logPath), "before"), 0u);
    EXPECT_EQ(FileText(defaultTrace + ".1"), "default before\n");
    EXPECT_EQ(FileText(defaultTrace), "default after\n");
    EXPECT_EQ(FileText(named + ".1"), "named before\n");
    EXPECT_EQ(FileText(named), "named after\n");
}

// Lines held back within a second are counted in a line of their own when
// nothing follows them, once; other keys keep lines of their own.
TEST_F(OutputTest, APacedKeyWritesOneLineASecondAndCountsWhatItHeld) {
    UseOutputs(dir + "/trace.log");
    KeyedLogPacer pacer;
    // The first of the five is written at once and the other four are held, hence the 4 in the
    // count line expected below. This relies on the loop and the first WriteHeld running within
    // one second.
    for (int i = 0; i < 5; ++i) pacer.Note("10.0.0.1", "refused 10.0.0.1");
    pacer.Note("10.0.0.2", "refused 10.0.0.2");
    pacer.WriteHeld();  // within the second: nothing yet
    std::string log = FileText(logPath);
    EXPECT_EQ(LinesContaining(log, "refused 10.0.0.1"), 1u) << log;
    EXPECT_EQ(LinesContaining(log, "refused 10.0.0.2"), 1u) << log;
    EXPECT_EQ(LinesContaining(log, "not written"), 0u) << log;
    // Passing true writes the counts without waiting for the second to pass. The repeat must add
    // nothing, because the first call used up the count.
    pacer.WriteHeld(true);
    pacer.WriteHeld(true);
    log = FileText(logPath);
    EXPECT_EQ(LinesContaining(log, "plvk-host: 4 more like the last line for 10.0.0.1 not written"),
              1u)
        << log;
    EXPECT_EQ(LinesContaining(log, "not written"), 1u) << log;
}

TEST_F(OutputTest, AFileThatCannotBeReopenedKeepsTheOneOpen) {
    UseOutputs({});
    std::filesystem::rename(logPath, logPath + ".1");
    // A directory at the log's old name makes the reopen fail for root as well, which a permission
    // bit would not.
    std::filesystem::create_directory(logPath);

    // No trace output is set here, so the log is the one file that can fail. Its old descriptor
    // must survive the failed reopen, which the line written afterwards proves by turning up in
    // the renamed file.
    std::vector<std::string> failures = ReopenOutputFiles();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0], "cannot reopen the log file \"" + logPath +
                               "\": not a regular file; still writing to the one open before");
    WriteHostLogLine("still here");
    EXPECT_EQ(LinesContaining(FileText(logPath + ".1"), "still here"), 1u);
}

// Counts the entries of /proc/self/fd, so it needs Linux. The listing holds a descriptor of its
// own, which adds the same one to each count; compare two results and do not rely on a single
// value.
size_t OpenDescriptors() {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                             std::filesystem::directory_iterator()));
}

// What may lie in the trace directory under a name a control client gives,
// planted by whoever else may write there.
TEST_F(OutputTest, AHeldTraceFileIsAPlainNameOfTheHostsOwnFile) {
    const std::string outside = dir + "/outside.log";
    std::ofstream(outside) << "kept\n";
    const std::string traces = dir + "/traces";
    ASSERT_TRUE(std::filesystem::create_directory(traces));
    ASSERT_EQ(symlink(outside.c_str(), (traces + "/link").c_str()), 0);
    ASSERT_EQ(symlink((dir + "/absent.log").c_str(), (traces + "/dangling").c_str()), 0);
    ASSERT_EQ(mkfifo((traces + "/fifo").c_str(), 0600), 0);
    ASSERT_TRUE(std::filesystem::create_directory(traces + "/sub"));
    // A hard link is a regular file with a plain name, so neither the link check nor the type
    // check can catch it. What gives it away is the link count of 2, and writing through it would
    // change outside.log.
    ASSERT_EQ(link(outside.c_str(), (traces + "/hard").c_str()), 0);
    ASSERT_EQ(symlink(traces.c_str(), (dir + "/traces-link").c_str()), 0);
    std::ofstream(traces + "/foreign") << "";
    // Another user's file can be planted only by root.
    const bool asRoot = geteuid() == 0;
    if (asRoot) {
        ASSERT_EQ(chown((traces + "/foreign").c_str(), 65534, 65534), 0);
    }
    const std::string plain = "is not a plain file name: it holds \"/\"";
    // One byte over the 255 that the expected message gives as the limit.
    const std::string longName(256, 'a');
    struct Row {
        const char* name;
        std::string directory;
        std::string file;
        std::string error;  // empty: held
    };
    // The expected texts show what each refusal quotes: a bad name is quoted as given, a bad file
    // by its full path, and a bad directory by the directory alone.
    std::vector<Row> rows = {
        {"new", traces, "new.trc", ""},
        {"blanks inside", traces, "a  b", ""},
        {"absolute", traces, outside, "\"" + outside + "\" " + plain},
        {"parent", traces, "../outside.log", "\"../outside.log\" " + plain},
        {"below", traces, "sub/x", "\"sub/x\" " + plain},
        {"dot dot", traces, "..", "\"..\" begins with \".\""},
        {"dot", traces, ".", "\".\" begins with \".\""},
        {"hidden", traces, ".bashrc", "\".bashrc\" begins with \".\""},
        {"empty", traces, "", "\"\" is empty"},
        {"line end", traces, "a\nb", "\"a\nb\" holds a control character"},
        {"too long", traces, longName, "\"" + longName + "\" is longer than 255 bytes"},
        {"symbolic link", traces, "link",
         "\"" + traces + "/link\": is a symbolic link, not followed"},
        {"dangling link", traces, "dangling",
         "\"" + traces + "/dangling\": is a symbolic link, not followed"},
        {"FIFO", traces, "fifo", "\"" + traces + "/fifo\": not a regular file"},
        {"directory", traces, "sub", "\"" + traces + "/sub\": not a regular file"},
        {"hard link", traces, "hard", "\"" + traces + "/hard\": has 2 names (hard links), not one"},
        {"directory through a link", dir + "/traces-link", "x",
         "\"" + dir + "/traces-link\": is a symbolic link, not followed"},
        {"missing directory", dir + "/none", "x",
         "\"" + dir + "/none\": No such file or directory"},
    };
    // Without root the foreign file belongs to the test's own user and would be accepted, so the
    // row is added just when chown could be done.
    if (asRoot) {
        rows.push_back({"another user's", traces, "foreign",
                        "\"" + traces + "/foreign\": owned by uid 65534, not the host's user"});
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string error, warning;
        std::shared_ptr<const TraceFileHold> hold =
            HoldTraceFile(row.directory, row.file, error, warning);
        EXPECT_EQ(error, row.error);
        if (!row.error.empty()) {
            EXPECT_EQ(hold, nullptr);
            continue;
        }
        ASSERT_NE(hold, nullptr);
        EXPECT_EQ(hold->Path(), traces + "/" + row.file);
        struct stat status {};
        ASSERT_EQ(lstat(hold->Path().c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        // The mask 07777 takes in the setuid, setgid and sticky bits too, so none of these may be
        // set either.
        EXPECT_EQ(status.st_mode & 07777, 0600u);
        // Writing goes by path, not through the hold object; the hold is what keeps the file open.
        // It ends with this pass of the loop.
        EXPECT_EQ(WriteTraceText(hold->Path().c_str(), "held\n"), ZqOk);
        EXPECT_EQ(FileText(hold->Path()), "held\n");
    }
    // Despite the symbolic link, the hard link and the two paths that lead to it, the outside file
    // must be unchanged.
    EXPECT_EQ(FileText(outside), "kept\n");
    EXPECT_FALSE(std::filesystem::exists(dir + "/absent.log"));
    EXPECT_FALSE(std::filesystem::exists(traces + "/sub/x"));
}

TEST_F(OutputTest, AHeldTraceFileIsSharedAndClosedWithItsLastHold) {
    // The log and default trace are set up before the first count, so their descriptors are part
    // of the baseline.
    UseOutputs(dir + "/default.log");
    const size_t before = OpenDescriptors();
    std::string error, warning;
    std::shared_ptr<const TraceFileHold> first = HoldTraceFile(dir, "shared", error, warning);
    ASSERT_NE(first, nullptr) << error;
    std::shared_ptr<const TraceFileHold> second = HoldTraceFile(dir, "shared", error, warning);
    ASSERT_NE(second, nullptr) << error;
    EXPECT_EQ(second->Path(), first->Path());
    // Two holds on one name must add one descriptor, not two.
    EXPECT_EQ(OpenDescriptors(), before + 1);

    EXPECT_EQ(WriteTraceText(first->Path().c_str(), "one\n"), ZqOk);
    first.reset();
    EXPECT_EQ(WriteTraceText(second->Path().c_str(), "two\n"), ZqOk);
    // Still one more than at the start: dropping the first hold did not close the file, and
    // writing by path used the held descriptor instead of opening another.
    EXPECT_EQ(OpenDescriptors(), before + 1);
    // The path is copied because the last hold, and the string it lends, is about to go.
    const std::string path = second->Path();
    second.reset();
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_EQ(FileText(path), "one\ntwo\n");
}

TEST_F(OutputTest, NoMoreThanTheBoundOfTraceFilesAreHeld) {
    UseOutputs(dir + "/default.log");
    const size_t before = OpenDescriptors();
    std::vector<std::shared_ptr<const TraceFileHold>> holds;
    std::string error, warning;
    for (size_t i = 0; i < MaxHeldTraceFiles; ++i) {
        const std::string number = std::to_string(i);
        holds.push_back(HoldTraceFile(dir, "t" + number, error, warning));
        ASSERT_NE(holds.back(), nullptr) << error;
    }
    EXPECT_EQ(OpenDescriptors(), before + MaxHeldTraceFiles);

    EXPECT_EQ(HoldTraceFile(dir, "one more", error, warning), nullptr);
    EXPECT_EQ(error, "\"" + dir + "/one more\" refused: " + std::to_string(MaxHeldTraceFiles) +
                         " trace files named over the control socket are open already");
    // The bound is checked before the file is opened, so a refused name leaves no empty file
    // behind.
    EXPECT_FALSE(std::filesystem::exists(dir + "/one more"));
    error.clear();
    // Being at the bound does not matter for a name already held, since it needs no further file.
    // The extra hold is dropped at the end of the statement.
    EXPECT_NE(HoldTraceFile(dir, "t0", error, warning), nullptr) << "a held one is shared";

    // Drops the sole hold on t1, which frees one place for the name refused above. The index needs
    // a bound of at least 2.
    holds.erase(holds.begin() + 1);
    std::shared_ptr<const TraceFileHold> room = HoldTraceFile(dir, "one more", error, warning);
    EXPECT_NE(room, nullptr) << error;
    holds.clear();
    room.reset();
    EXPECT_EQ(OpenDescriptors(), before);
}

// A configuration's file of the same name gives way, and the held one is
// opened again at a reopen, through its directory.
TEST_F(OutputTest, ReopeningCreatesAHeldFileRenamedAwayAnew) {
    UseOutputs(dir + "/default.log");
    const std::string path = dir + "/held.trc";
    // This opens the path as an ordinary named trace file, so the hold taken next meets a file the
    // host already has open under that name.
    EXPECT_EQ(WriteTraceText(path.c_str(), "as configured\n"), ZqOk);
    std::string error, warning;
    std::shared_ptr<const TraceFileHold> hold = HoldTraceFile(dir, "held.trc", error, warning);
    ASSERT_NE(hold, nullptr) << error;
    EXPECT_EQ(WriteTraceText(path.c_str(), "before\n"), ZqOk);
    std::filesystem::rename(path, path + ".1");

    EXPECT_TRUE(ReopenOutputFiles().empty());
    EXPECT_EQ(WriteTraceText(path.c_str(), "after\n"), ZqOk);
    // The text written before and after the hold was taken sits in one file in order, so taking
    // the hold neither truncated nor replaced it.
    EXPECT_EQ(FileText(path + ".1"), "as configured\nbefore\n");
    EXPECT_EQ(FileText(path), "after\n");

    std::filesystem::rename(path, path + ".2");
    // A link now stands where the held file was. Following it at the reopen would send the trace
    // into default.log, so the reopen has to refuse it and keep the file already open, now named
    // .2.
    ASSERT_EQ(symlink((dir + "/default.log").c_str(), path.c_str()), 0);
    std::vector<std::string> failures = ReopenOutputFiles();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0], "cannot reopen the trace file \"" + path +
                               "\": is a symbolic link, not followed; still writing to the one "
                               "open before");
    EXPECT_EQ(WriteTraceText(path.c_str(), "still\n"), ZqOk);
    EXPECT_EQ(FileText(path + ".2"), "after\nstill\n");
}

// The zone comes from TZ; each case a different second, so that no cached
// text of an earlier zone is taken.
TEST(HostLogStampTest, LocalTimeWithTheZoneOffset) {
    const char* previous = std::getenv("TZ");
    // The value is copied at once, because the pointer from getenv may no longer hold it after
    // setenv changes TZ.
    const std::string saved = previous ? previous : "";
    struct Row {
        const char* zone;
        std::time_t t;
        const char* stamp;
    };
    // In a POSIX zone string the offset is what is added to local time to get UTC, so its sign is
    // the reverse of the stamp's: -5:30 gives +0530. Second 1798222965 is 18:22:45 UTC, and 5
    // hours 30 minutes later is 23:52:45. Time 0 at ten hours behind falls on the day before, in
    // 1969.
    const Row rows[] = {
        {"UTC0", 1798222964, "2026-12-25 18:22:44 +0000"},
        {"<+0530>-5:30", 1798222965, "2026-12-25 23:52:45 +0530"},
        {"<-0330>3:30", 1798222966, "2026-12-25 14:52:46 -0330"},
        {"<-10>10", 0, "1969-12-31 14:00:00 -1000"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.zone);
        setenv("TZ", row.zone, 1);
        // Makes the C library take up the new TZ; localtime_r is not required to look at the
        // variable by itself.
        tzset();
        EXPECT_EQ(HostLogStamp(row.t), row.stamp);
    }
    // An unset TZ and an empty one are different settings, so a variable that was not there is
    // removed and not set to an empty string. The final tzset applies the restored zone for later
    // tests.
    if (previous) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

}  // namespace
