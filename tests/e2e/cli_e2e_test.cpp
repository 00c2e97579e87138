/*
 * Runs the host's executable with many command lines and configurations and checks its exit
 * status, both output streams and the files it leaves or must not leave. Some tests run it to its
 * exit, as a check with -t or as a start that has to fail; others keep it serving, talk to it
 * through ExpectEchoes, send it signals and stop it. A configuration is written before the start
 * or signal that makes the host read it. Many expected messages name a line of that file, so a
 * line added to its text changes them.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "tools/wpx_wire.h"

// POSIX leaves this declaration to the program. ExitStatusIn passes it to posix_spawn, which is
// how a variable set with setenv reaches the host.
extern char** environ;

namespace e2e {
namespace {

using CommandLineTest = HostTest;

const std::string ModulePath = PLVK_MODULE_PATH;

// Not from __FILE__: a compiler cache may make that relative to the build tree.
std::string ExamplePath() {
    return std::string(PLVK_SOURCE_DIR) + "/examples/plvk-host.ini";
}

// The host's own library: a shared object without ConnectorMain.
std::string DevhostLibraryPath() {
    // Taken from the folder of the host's executable. Being a real shared object, it can be
    // loaded, so the run fails at the missing ConnectorMain and not at the load.
    return (std::filesystem::path(PLVK_HOST_PATH).parent_path() / "libplvk-host-ops.so").string();
}

// Opens a connection of its own on each call, so each call is one more conversation for the host.
// A failed ASSERT returns from this helper only.
void ExpectEchoes(int port, const std::string& content) {
    Client client = ConnectedClient(port);
    ASSERT_GE(client.fd, 0) << "port " << port;
    ASSERT_TRUE(SendAll(client, wpx::RequestBytes(content)));
    EXPECT_EQ(NextReply(client).reply, wpx::ReplyBytes(content)) << "port " << port;
}

TEST_F(CommandLineTest, CheckConfigPassesTheExampleAndOpensNothing) {
    // An empty module leaves -m out, so that the host has to find its default module by itself.
    struct Row {
        const char* name;
        std::string config;
        std::vector<std::string> module;
    };
    WriteFileAtomically(host_.configPath, ConfigText(host_.dir));
    const Row rows[] = {
        {"the example, the default module", ExamplePath(), {}},
        {"a log and a trace output named", host_.configPath, {"-m", ModulePath}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> arguments = {"-t", "-c", row.config};
        arguments.insert(arguments.end(), row.module.begin(), row.module.end());
        std::string out, errors;
        EXPECT_EQ(ExitStatusOfRun(arguments, out, errors), 0) << errors;
        // The whole of stdout is compared, so a passing check prints this one line and nothing
        // more.
        EXPECT_EQ(out, "plvk-host: configuration " + row.config + " ok\n");
        EXPECT_EQ(errors, "");
    }
    // The configuration names a log, yet a check that passed must not have created it or the trace
    // output.
    EXPECT_FALSE(std::filesystem::exists(host_.logPath));
    EXPECT_FALSE(std::filesystem::exists(host_.dir + "/default-trace.log"));
}

TEST_F(CommandLineTest, CheckConfigRefusesBrokenOnesNamingTheLine) {
    struct Row {
        const char* name;
        std::string text;  // written to the configuration file, unless path is set
        std::string path;
        std::string module;
        std::string message;
    };
    const std::string config = host_.configPath;
    const Row rows[] = {
        {"unknown key",
         "[Host]\n\nlisten-on = 127.0.0.1:1\n",
         {},
         ModulePath,
         config + ":3: unknown key \"listen-on\" in [Host]"},
        {"bad value",
         "[Host]\nmax-header-bytes = 12\n",
         {},
         ModulePath,
         config + ":2: max-header-bytes must be a whole number from 64 to 16777216, not \"12\""},
        {"bad listen",
         "[Host]\nlisten = 127.0.0.1:1 [::1]\n",
         {},
         ModulePath,
         config + ":2: listen must be blank-separated ADDR:PORT or [ADDR]:PORT addresses, not "
                  "\"[::1]\""},
        {"duplicate key", "[Trace]\ntrace = yes\ntrace = no\n", {}, ModulePath, config + ":3: "},
        {"missing file",
         {},
         host_.dir + "/none.ini",
         ModulePath,
         host_.dir + "/none.ini: cannot open: No such file or directory"},
        {"a directory", {}, host_.dir, ModulePath, host_.dir + ": not a regular file"},
        {"module without ConnectorMain",
         "[Trace]\ntrace = no\n",
         {},
         DevhostLibraryPath(),
         "plvk-host: the module " + DevhostLibraryPath() + " has no ConnectorMain"},
        {"missing module",
         "[Trace]\ntrace = no\n",
         {},
         host_.dir + "/none.so",
         "plvk-host: cannot load the module " + host_.dir +
             "/none.so: cannot open shared object file: No such file or directory\n"
             "plvk-host: give the module's file with -m PATH"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Rows with a path of their own test the file itself, so nothing is written for them.
        if (row.path.empty()) WriteFileAtomically(config, row.text);
        const std::string path = row.path.empty() ? config : row.path;
        std::string out, errors;
        // Uses the long forms of the options, where the other checks use -t, -c and -m.
        EXPECT_EQ(ExitStatusOfRun({"--check-config", "--config", path, "--module", row.module}, out,
                                  errors),
                  1);
        EXPECT_EQ(out, "");
        EXPECT_NE(errors.find(row.message), std::string::npos) << errors;
        // This closing line comes with every failed check here, in addition to the message that
        // gives the reason.
        EXPECT_NE(errors.find("plvk-host: configuration " + path + " test failed\n"),
                  std::string::npos)
            << errors;
    }
}

// The names in folder, sorted.
std::vector<std::string> NamesIn(const std::string& folder) {
    // Sorted because directory_iterator promises no order and the caller compares two lists with
    // ==.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// What would stop a start is found by -t too, without making anything, and
// both name the key's line.
TEST_F(CommandLineTest, CheckConfigFindsTheFilesAStartCouldNotMake) {
    // A folder apart from host_.dir, where the configuration and the log are written: nothing but
    // a file made by mistake can change its listing.
    const std::string files = host_.dir + "/files";
    ASSERT_EQ(mkdir(files.c_str(), 0700), 0);
    const std::string plainFile = files + "/plain";
    WriteFileAtomically(plainFile, "not a folder\n");
    const std::string link = files + "/link.log";
    // The target does not exist, so a host that followed the link would create it and add a name
    // to the folder.
    ASSERT_EQ(symlink((files + "/elsewhere").c_str(), link.c_str()), 0);
    const std::string closed = files + "/closed";
    // Mode 0500 lets the owner list and enter the folder but not create files in it.
    ASSERT_EQ(mkdir(closed.c_str(), 0500), 0);
    const std::string config = host_.configPath;
    const std::string head = "[Host]\nlog = " + host_.logPath + "\n";
    struct Row {
        const char* name;
        std::string text;
        // Given with -p and not in the configuration, so its messages name no line.
        std::string pidFile;
        std::string message;  // after "plvk-host: "
        bool asRoot = true;   // root may write to any folder
    };
    const Row rows[] = {
        {"log in a missing folder",
         "[Host]\nlog = " + files + "/none/x.log\n",
         {},
         config + ":2: cannot open the log file \"" + files +
             "/none/x.log\": No such file or directory"},
        {"log under a file",
         "[Host]\nlog = " + plainFile + "/x.log\n",
         {},
         config + ":2: cannot open the log file \"" + plainFile + "/x.log\": Not a directory"},
        {"log a symbolic link",
         "[Host]\nlog = " + link + "\n",
         {},
         config + ":2: cannot open the log file \"" + link +
             "\": is a symbolic link, not followed"},
        {"log a directory",
         "[Host]\nlog = " + files + "\n",
         {},
         config + ":2: cannot open the log file \"" + files + "\": not a regular file"},
        {"log in a folder the host may not write",
         "[Host]\nlog = " + closed + "/x.log\n",
         {},
         config + ":2: cannot open the log file \"" + closed + "/x.log\": Permission denied",
         false},
        {"trace-output in a missing folder",
         head + "trace-output = " + files + "/none/t.log\n",
         {},
         config + ":3: cannot open the trace-output file \"" + files +
             "/none/t.log\": No such file or directory"},
        {"control socket in a missing folder",
         head + "[Control]\nsocket = " + files + "/none/c.sock\n",
         {},
         config + ":4: cannot bind the control socket " + files +
             "/none/c.sock: No such file or directory"},
        {"control socket a regular file",
         head + "[Control]\nsocket = " + plainFile + "\n",
         {},
         config + ":4: control socket " + plainFile + " exists and is not a socket; not replaced"},
        {"pid file in a missing folder", head, files + "/none/p.pid",
         "cannot write the pid file \"" + files + "/none/p.pid\": No such file or directory"},
        {"pid file in a folder the host may not write", head, closed + "/p.pid",
         "cannot write the pid file \"" + closed + "/p.pid\": Permission denied", false},
    };
    const std::vector<std::string> before = NamesIn(files);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Root is not held back by the folder's mode, so the expected "Permission denied" would
        // not come.
        if (!row.asRoot && geteuid() == 0) {
            std::cout << "skipped as root: " << row.name << "\n";
            continue;
        }
        WriteFileAtomically(config, row.text);
        std::vector<std::string> arguments = {"-c", config, "-m", ModulePath};
        if (!row.pidFile.empty()) arguments.insert(arguments.end(), {"-p", row.pidFile});
        std::string out, errors;
        // Added last so that pop_back can take it off again: the second run is a real start with
        // otherwise the same arguments.
        arguments.push_back("-t");
        EXPECT_EQ(ExitStatusOfRun(arguments, out, errors), 1) << errors;
        EXPECT_NE(errors.find("plvk-host: " + row.message + "\n"), std::string::npos) << errors;
        EXPECT_NE(errors.find("plvk-host: configuration " + config + " test failed\n"),
                  std::string::npos)
            << errors;
        // Compared after the check and before the real start, since it is the check that must
        // create nothing.
        EXPECT_EQ(NamesIn(files), before);
        arguments.pop_back();
        // The start has to fail with the same message that the check gave.
        EXPECT_EQ(ExitStatusOfRun(arguments, out, errors), 1) << errors;
        EXPECT_NE(errors.find("plvk-host: " + row.message + "\n"), std::string::npos) << errors;
    }
}

// One run names every problem, and what would fail only later is a warning.
TEST_F(CommandLineTest, CheckConfigNamesEveryFileProblemAndWarnsOfTraceFiles) {
    const std::string none = host_.dir + "/none";
    const std::string config = host_.configPath;
    WriteFileAtomically(config, "[Host]\nlog = " + none + "/x.log\ntrace-output = " + none +
                                    "/t.log\n[Trace]\nfile = " + none +
                                    "/trace.log\n[Control]\ntrace-directory = " + none + "\n");
    std::string out, errors;
    EXPECT_EQ(ExitStatusOfRun({"-t", "-c", config, "-m", ModulePath}, out, errors), 1);
    for (const std::string& line : {
             "plvk-host: " + config + ":2: cannot open the log file \"" + none +
                 "/x.log\": No such file or directory",
             "plvk-host: " + config + ":3: cannot open the trace-output file \"" + none +
                 "/t.log\": No such file or directory",
             "plvk-host: warning: " + config + ":5: [Trace] file \"" + none +
                 "/trace.log\": No such file or directory; its lines would go to the default "
                 "trace output",
             "plvk-host: warning: " + config + ":7: [Control] trace-directory \"" + none +
                 "\": No such file or directory; trace commands that name a file would fail",
         }) {
        // The line end is part of the search, so the message must stop there and not go on with
        // more text.
        EXPECT_NE(errors.find(line + "\n"), std::string::npos) << line << "\n" << errors;
    }

    // Warnings alone pass.
    WriteFileAtomically(config, "[Trace]\nfile = " + none + "/trace.log\n");
    EXPECT_EQ(ExitStatusOfRun({"-t", "-c", config, "-m", ModulePath}, out, errors), 0) << errors;
    EXPECT_NE(errors.find("plvk-host: warning: " + config + ":2: [Trace] file"), std::string::npos)
        << errors;
    EXPECT_EQ(out, "plvk-host: configuration " + config + " ok\n");
}

// A listener that cannot be opened names the line of the key that asked for it.
TEST_F(CommandLineTest, AListenAddressInUseNamesItsLine) {
    // Holds the port for the whole test. SOCK_CLOEXEC keeps the host from inheriting the
    // descriptor.
    const int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(taken, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is still zero here, so the system chooses a free one; getsockname then reads it
    // back for the configurations below.
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string port = std::to_string(ntohs(address.sin_port));
    struct Row {
        const char* name;
        std::string hostLines;
        std::vector<std::string> listen;
        std::string message;
    };
    const std::string inUse = "cannot listen on 127.0.0.1:" + port + ": Address already in use";
    const Row rows[] = {
        {"[Host] listen",
         "listen = 127.0.0.1:" + port + "\n",
         {},
         host_.configPath + ":5: " + inUse},
        {"[Host] proxy-listen",
         "proxy-listen = 127.0.0.1:" + port + "\n",
         {},
         host_.configPath + ":5: " + inUse},
        {"--listen", {}, {"-l", "127.0.0.1:" + port}, "plvk-host: " + inUse},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        WriteFileAtomically(host_.configPath, ConfigText(host_.dir, row.hostLines));
        std::vector<std::string> arguments = {"-c", host_.configPath, "-m", ModulePath};
        arguments.insert(arguments.end(), row.listen.begin(), row.listen.end());
        std::string out, errors;
        EXPECT_EQ(ExitStatusOfRun(arguments, out, errors), 1) << errors;
        EXPECT_NE(errors.find(row.message + "\n"), std::string::npos) << errors;
    }
    // Closed only after the last row, because each row needs the address to be in use.
    close(taken);
}

// A timeout that is not a number is a warning and the check still exits with 0, unlike a bad
// max-header-bytes, which makes it fail. The ok line goes to stdout and the warning to stderr.
TEST_F(CommandLineTest, CheckConfigPrintsWarningsAndPasses) {
    WriteFileAtomically(host_.configPath, "[Operation]\ntimeout = 9x\n");
    std::string out, errors;
    EXPECT_EQ(ExitStatusOfRun({"-t", "-c", host_.configPath, "-m", ModulePath}, out, errors), 0);
    EXPECT_EQ(out, "plvk-host: configuration " + host_.configPath + " ok\n");
    EXPECT_NE(errors.find("plvk-host: warning: " + host_.configPath +
                          ":2: [Operation] timeout \"9x\" is not a whole number"),
              std::string::npos)
        << errors;
}

// program run with arguments to its exit, in folder: its exit status (-1
// when it did not exit in time, killed), with its stderr in errors.
int ExitStatusIn(const std::string& folder, const std::string& program,
                 const std::vector<std::string>& arguments, std::string& errors) {
    const std::string errorsPath = folder + "/run.stderr";
    // With sh -c the first word after the script is $0, here the folder, and the next is $1, the
    // file for stderr; shift drops that one, so "$@" is the program and its arguments. exec
    // replaces the shell, so the pid and the exit status are the program's own. A failed cd gives
    // 127.
    std::vector<std::string> words = {"/bin/sh", "-c",
                                      "cd \"$0\" || exit 127; e=$1; shift; exec \"$@\" 2>\"$e\"",
                                      folder, program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    // Position 4 lies between the folder and the program, which is where the script expects its
    // $1.
    words.insert(words.begin() + 4, errorsPath);
    // The pointers are taken only once words is complete, because a later insert could move the
    // strings they point to. The list ends in a null pointer, as posix_spawn requires.
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns an error number, not -1, so anything but 0 means that no process was
    // started.
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = ExitStatusBy(pid, Clock::now() + WaitLimit);
    // After a time-out errors keeps its former value.
    if (status != -1) errors = FileText(errorsPath);
    return status;
}

// dlopen looks a bare name up in the library path; -m takes it from here.
TEST_F(CommandLineTest, AModuleThatCannotBeLoadedNamesEveryPathTried) {
    WriteFileAtomically(host_.configPath, "[Trace]\ntrace = no\n");
    const std::string moduleFolder = std::filesystem::path(ModulePath).parent_path().string();
    const std::string hint =
        "plvk-host: give the module's file with -m PATH (a name without \"/\" is taken from the "
        "current folder)\n";
    // The library path leads to a module of this very name, so a bare name passed on to dlopen
    // would load it. The expected failure for ./libtonq-plvk.so shows that the current folder was
    // used.
    ASSERT_EQ(setenv("LD_LIBRARY_PATH", moduleFolder.c_str(), 1), 0);
    std::string errors;
    EXPECT_EQ(ExitStatusIn(host_.dir, PLVK_HOST_PATH,
                           {"-t", "-c", host_.configPath, "-m", "libtonq-plvk.so"}, errors),
              1);
    // Removed at once: the variable belongs to the test's own process, and later runs would
    // inherit it.
    unsetenv("LD_LIBRARY_PATH");
    EXPECT_NE(errors.find("plvk-host: cannot load the module ./libtonq-plvk.so: cannot open "
                          "shared object file: No such file or directory\n" +
                          hint),
              std::string::npos)
        << errors;

    // The same bare name now exists in the folder the host runs in, and the same arguments pass.
    ASSERT_EQ(symlink(ModulePath.c_str(), (host_.dir + "/libtonq-plvk.so").c_str()), 0);
    EXPECT_EQ(ExitStatusIn(host_.dir, PLVK_HOST_PATH,
                           {"-t", "-c", host_.configPath, "-m", "libtonq-plvk.so"}, errors),
              0)
        << errors;

    // A host moved away from both of its default modules says where it looked.
    const std::string bin = host_.dir + "/bin";
    ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
    // Only the executable is copied. The run below leaves -m out, so the host looks for its
    // defaults starting from the new place and finds neither.
    std::filesystem::copy_file(PLVK_HOST_PATH, bin + "/plvk-host");
    EXPECT_EQ(ExitStatusIn(host_.dir, bin + "/plvk-host", {"-t", "-c", host_.configPath}, errors),
              1);
    // Both attempts have to be reported, in this order. host_.dir is used as part of the pattern,
    // where a dot matches any character.
    const std::regex tried("plvk-host: cannot load the module " + host_.dir +
                           "/lib/[^/]+/tonq-plvk/libtonq-plvk.so: [^\n]*No such file or "
                           "directory\nplvk-host: cannot load the module " +
                           host_.dir +
                           "/[^\n]+/libtonq-plvk.so: [^\n]*No such file or "
                           "directory\n");
    EXPECT_TRUE(std::regex_search(errors, tried)) << errors;
    EXPECT_NE(errors.find(hint), std::string::npos) << errors;
}

TEST_F(CommandLineTest, VersionNamesTheHostAndTheModule) {
    struct Row {
        const char* name;
        std::vector<std::string> arguments;
    };
    const Row rows[] = {
        {"module given", {"--version", "--module", ModulePath}},
        {"the default module, found from the executable", {"-V"}},
    };
    // The host may print the path through links or "..", so both sides are made canonical before
    // they are compared.
    const std::string canonicalModule = std::filesystem::canonical(ModulePath).string();
    // The line breaks inside the raw string belong to the pattern. The day may begin with a blank,
    // as in "Jan  5 2024", which is how the compiler's __DATE__ writes it.
    const std::regex version(R"(plvk-host \d+\.\d+\.\d+
module (.*): plvk-ctr revision [0-9.]+ built \w{3} [ 0-9]\d \d{4} \d\d:\d\d:\d\d
)");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string out, errors;
        EXPECT_EQ(ExitStatusOfRun(row.arguments, out, errors), 0) << errors;
        std::smatch match;
        // regex_match needs the whole output to fit, so any extra line fails the test.
        ASSERT_TRUE(std::regex_match(out, match, version)) << out;
        EXPECT_EQ(std::filesystem::canonical(match[1].str()).string(), canonicalModule);
    }
    std::string out, errors;
    // A module that cannot be read makes the version run fail, since its revision is part of the
    // answer.
    EXPECT_EQ(ExitStatusOfRun({"-V", "-m", host_.dir + "/none.so"}, out, errors), 1);
    EXPECT_NE(errors.find("cannot read the module " + host_.dir + "/none.so"), std::string::npos)
        << errors;
}

TEST_F(CommandLineTest, EveryListenerServesAndTheStartLineNamesThemAll) {
    WriteFileAtomically(host_.configPath, ConfigText(host_.dir));
    // Gives the listen option twice, once in each spelling. Port 0 lets the system choose each
    // port, so they are read back from stdout.
    StartHostWithArguments({"-c", host_.configPath, "-l", "127.0.0.1:0", "--listen=127.0.0.1:0",
                            "-j", "2", "-m", ModulePath});
    std::string second = NextStdoutLine();
    int secondPort = PortOfListeningLine(second);
    // 0 means that the line did not announce a listener.
    ASSERT_NE(secondPort, 0) << second;
    ASSERT_NE(secondPort, host_.port);
    // Takes turns between the listeners, so each has to go on serving after the other was used.
    for (int round = 0; round < 3; ++round) {
        ExpectEchoes(host_.port, "first " + std::to_string(round));
        ExpectEchoes(secondPort, "second " + std::to_string(round));
    }
    std::vector<std::string> lines = LogLines();
    ASSERT_FALSE(lines.empty());
    // The start line has to be the first line of the log. It names the listeners in the order in
    // which they were announced.
    const std::string start = lines.front();
    const std::string expected = "plvk-host: started: version ";
    EXPECT_NE(start.find(expected), std::string::npos) << start;
    EXPECT_NE(start.find("; pid " + std::to_string(host_.pid) + "; "), std::string::npos) << start;
    EXPECT_NE(start.find("; listening on 127.0.0.1:" + std::to_string(host_.port) +
                         " 127.0.0.1:" + std::to_string(secondPort) + "; "),
              std::string::npos)
        << start;
    EXPECT_NE(start.find("; module " + ModulePath + " (plvk-ctr revision "), std::string::npos)
        << start;
    EXPECT_TRUE(std::regex_search(start, std::regex(R"(started: version \d+\.\d+\.\d+;)")))
        << start;
}

TEST_F(CommandLineTest, ListenFromTheFileUnlessTheCommandLineGivesIt) {
    // Several blanks between two addresses count as one separator.
    WriteFileAtomically(host_.configPath,
                        ConfigText(host_.dir, "listen = 127.0.0.1:0   127.0.0.1:0\n"));
    StartHostWithArguments({"-c", host_.configPath, "-m", ModulePath});
    int secondPort = PortOfListeningLine(NextStdoutLine());
    ASSERT_NE(secondPort, 0);
    ExpectEchoes(host_.port, "first");
    ExpectEchoes(secondPort, "second");

    // A reload keeps the listeners and says so.
    WriteFileAtomically(host_.configPath, ConfigText(host_.dir, "listen = 127.0.0.1:0\n"));
    // The new file names one listener instead of two. The echo on the second port after the reload
    // shows that it is still open.
    kill(host_.pid, SIGHUP);
    EXPECT_TRUE(WaitForLogLine("plvk-host: " + host_.configPath +
                               ": [Host] listen changed; the listeners stay as they are until a "
                               "restart"));
    EXPECT_TRUE(WaitForLogLine("plvk-host: configuration reloaded"));
    ExpectEchoes(secondPort, "still second");
    StopHostAndExpectCleanStop();
    // The first host's output pipe is done with; -1 keeps the fixture from using the closed
    // descriptor before the next start.
    close(host_.stdoutFd);
    host_.stdoutFd = -1;
    // The first host logged "listen changed" here. With that line left in the file, the check at
    // the end of the test would find it and fail.
    std::filesystem::remove(host_.logPath);

    WriteFileAtomically(host_.configPath,
                        ConfigText(host_.dir, "listen = 127.0.0.1:0 127.0.0.1:0\n"));
    // The file lists two addresses but -l gives one, and the command line replaces the list
    // instead of adding to it.
    StartHostWithArguments({"-c", host_.configPath, "-l", "127.0.0.1:0", "-m", ModulePath});
    ExpectEchoes(host_.port, "only");
    // An empty result after 300 ms means that no second listener was announced.
    EXPECT_EQ(NextStdoutLine(milliseconds(300)), "");
    WriteFileAtomically(host_.configPath, ConfigText(host_.dir, "listen = 127.0.0.1:1\n"));
    kill(host_.pid, SIGHUP);
    EXPECT_TRUE(WaitForLogLine("plvk-host: configuration reloaded"));
    // No wait is needed: the reload has already been reported, so a message about listen would be
    // in the log by now.
    EXPECT_FALSE(WaitForLogLine("listen changed", milliseconds(0)));
}

// The names in dir that begin with prefix, as a pid file's temporary would.
std::vector<std::string> NamesBeginningWith(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        // rfind with position 0 tests only the start of the name, so this is true exactly when
        // name begins with prefix.
        if (name.rfind(prefix, 0) == 0) names.push_back(name);
    }
    return names;
}

TEST_F(CommandLineTest, PidFileIsWrittenOnceListeningAndRemovedAtTheStop) {
    WriteFileAtomically(host_.configPath, ConfigText(host_.dir));
    const std::string pidPath = host_.dir + "/host.pid";
    // The host inherits this mask, which would cut a file created with 0644 down to 0600. The
    // exact mode expected below shows that the mask does not decide it. The old mask is put back
    // as soon as the host runs.
    const mode_t previousMask = umask(077);
    StartHostWithArguments({"-c", host_.configPath, "-p", pidPath, "-m", ModulePath});
    umask(previousMask);
    EXPECT_EQ(FileText(pidPath), std::to_string(host_.pid) + "\n");
    struct stat status {};
    ASSERT_EQ(stat(pidPath.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    // The only name with this prefix is the file itself, so no temporary was left behind.
    EXPECT_EQ(NamesBeginningWith(host_.dir, "host.pid"), std::vector<std::string>{"host.pid"});
    StopHostAndExpectCleanStop();
    EXPECT_FALSE(std::filesystem::exists(pidPath));
}

// A reader of the stale file sees it whole, not truncated: the new one is
// renamed over it.
TEST_F(CommandLineTest, AStalePidFileIsReplacedWholeNotRewritten) {
    WriteFileAtomically(host_.configPath, ConfigText(host_.dir));
    const std::string pidPath = host_.dir + "/host.pid";
    const std::string stale = "4194303 left by a host killed long ago\n";
    WriteFileAtomically(pidPath, stale);
    // Opened before the start, so the descriptor stays on the old file whatever happens to the
    // name.
    const int reader = open(pidPath.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    StartHostWithArguments({"-c", host_.configPath, "-p", pidPath, "-m", ModulePath});
    EXPECT_EQ(FileText(pidPath), std::to_string(host_.pid) + "\n");
    // One byte longer than the old text: had the file grown, pread would return more than
    // stale.size() and the comparison would fail.
    std::string seen(stale.size() + 1, '\0');
    EXPECT_EQ(pread(reader, seen.data(), seen.size(), 0), static_cast<ssize_t>(stale.size()));
    seen.resize(stale.size());
    EXPECT_EQ(seen, stale);
    close(reader);
    StopHostAndExpectCleanStop();
    EXPECT_FALSE(std::filesystem::exists(pidPath));
}

// Another host started on the same path has its file left where it is.
TEST_F(CommandLineTest, AtTheStopOnlyThePidFileThisHostWroteIsRemoved) {
    WriteFileAtomically(host_.configPath, ConfigText(host_.dir));
    const std::string pidPath = host_.dir + "/host.pid";
    StartHostWithArguments({"-c", host_.configPath, "-p", pidPath, "-m", ModulePath});
    // Puts another pid under the same name while the host runs. At its stop the host must see that
    // the file is no longer its own.
    WriteFileAtomically(pidPath, "12345\n");
    StopHostAndExpectCleanStop();
    EXPECT_EQ(FileText(pidPath), "12345\n");
}

TEST_F(CommandLineTest, APidFileThatCannotBeWrittenStopsTheStart) {
    WriteFileAtomically(host_.configPath, ConfigText(host_.dir));
    struct Row {
        const char* name;
        std::string path;
        std::string reason;
    };
    const std::string link = host_.dir + "/link.pid";
    // The link's target does not exist, so the check after the loop can tell whether the host
    // created it by following the link.
    ASSERT_EQ(symlink((host_.dir + "/elsewhere").c_str(), link.c_str()), 0);
    // Before, the host opened it for writing and waited for a reader for good.
    const std::string fifo = host_.dir + "/fifo.pid";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const std::string socketPath = host_.dir + "/socket.pid";
    ASSERT_TRUE(LeaveStaleSocket(socketPath));
    // Before, it was truncated through this name, and so the other's content lost.
    const std::string precious = host_.dir + "/precious";
    const std::string hardLink = host_.dir + "/hard.pid";
    WriteFileAtomically(precious, "not a pid\n");
    // Two names for one file: writing through the pid path would change the content of precious as
    // well.
    ASSERT_EQ(::link(precious.c_str(), hardLink.c_str()), 0);
    const Row rows[] = {
        {"missing folder", host_.dir + "/none/host.pid", "No such file or directory"},
        {"a directory", host_.dir, "Is a directory"},
        {"a symbolic link", link, "is a symbolic link, not followed"},
        {"a FIFO", fifo, "is a FIFO, not a regular file"},
        {"a socket", socketPath, "is a socket, not a regular file"},
        {"a hard link", hardLink, "has 2 hard links, not replaced"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string out, errors;
        EXPECT_EQ(ExitStatusOfRun({"-c", host_.configPath, "-p", row.path, "-m", ModulePath}, out,
                                  errors),
                  1);
        // The failure has to come before any port is announced, so nobody who reads stdout takes
        // the host for started.
        EXPECT_EQ(out, "") << "it announced a port";
        EXPECT_NE(
            errors.find("plvk-host: cannot write the pid file \"" + row.path + "\": " + row.reason),
            std::string::npos)
            << errors;
    }
    EXPECT_FALSE(std::filesystem::exists(host_.dir + "/elsewhere"));
    // Both names are read, because a rewrite would show in either of them, while a rename over the
    // pid path would show only in hardLink.
    EXPECT_EQ(FileText(precious), "not a pid\n");
    EXPECT_EQ(FileText(hardLink), "not a pid\n");
    struct stat status {};
    // lstat, and not a read, because opening a FIFO without a writer would block.
    ASSERT_EQ(lstat(fifo.c_str(), &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode));
    EXPECT_EQ(NamesBeginningWith(host_.dir, "fifo.pid"), std::vector<std::string>{"fifo.pid"});
}

TEST_F(CommandLineTest, Sigusr1ReopensTheLogAndTraceFilesRenamedAway) {
    const std::string tracePath = host_.dir + "/trace.log";
    StartHost({}, "[Trace]\ntrace = yes\nfile = " + tracePath + "\n");
    ExpectEchoes(host_.port, "before");
    // Waits until the start line is written, so that it goes to the file about to be renamed.
    ASSERT_TRUE(WaitForLogLine("plvk-host: started: "));
    std::filesystem::rename(host_.logPath, host_.logPath + ".1");
    std::filesystem::rename(tracePath, tracePath + ".1");

    // Until this signal the host goes on writing to the renamed files, so the second conversation
    // starts only after the log reports the reopening.
    kill(host_.pid, SIGUSR1);
    EXPECT_TRUE(WaitForLogLine("plvk-host: log and trace files reopened"));
    ExpectEchoes(host_.port, "after");
    // The second conversation's lines go to the new file only.
    EXPECT_NE(FileText(tracePath).find("[2:127.0.0.1:"), std::string::npos) << FileText(tracePath);
    // The number after the bracket is the conversation's: 1 ran before the rename and 2 after the
    // reopening, so each may appear only in its own file.
    EXPECT_NE(FileText(tracePath + ".1").find("[1:127.0.0.1:"), std::string::npos);
    EXPECT_EQ(FileText(tracePath + ".1").find("[2:127.0.0.1:"), std::string::npos);
    StopHostAndExpectCleanStop();
    // The report of the reopening must itself be in the new log. This is read after the stop, when
    // the host can add nothing more.
    EXPECT_EQ(FileText(host_.logPath + ".1").find("reopened"), std::string::npos);
}

// True when a datagram socket can be connected to /dev/log, as syslog(3) does.
bool SyslogListens() {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "/dev/log");
    // A connect to a Unix datagram socket succeeds only when a socket is bound at that path, so a
    // missing /dev/log gives false, as does a stale socket file.
    bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

// Without a syslog daemon every line would be lost: that is said once, on
// stderr, and at -t; nothing else goes there.
TEST_F(CommandLineTest, LogToSyslogWritesNoLogFileNorStderr) {
    WriteFileAtomically(host_.configPath,
                        "[Host]\nlog = syslog\ntrace-output = " + host_.dir + "/trace.log\n");
    // Depends on the machine: with a syslog daemon both runs must leave stderr empty, otherwise
    // each must print exactly this text.
    const std::string warning =
        SyslogListens() ? ""
                        : "plvk-host: warning: " + host_.configPath +
                              ":2: log = syslog, but /dev/log cannot be reached (No such file or "
                              "directory): host-log lines are lost until a syslog daemon listens "
                              "there\n";
    if (SyslogListens()) std::cout << "/dev/log listens: the warning is not seen\n";
    std::string out, errors;
    EXPECT_EQ(ExitStatusOfRun({"-t", "-c", host_.configPath, "-m", ModulePath}, out, errors), 0);
    EXPECT_EQ(errors, warning);
    StartHostWithArguments({"-c", host_.configPath, "-m", ModulePath});
    ExpectEchoes(host_.port, "through syslog");
    // With no log file there is no line to wait for, so the echo after the signals is the sign
    // that the host is still serving.
    kill(host_.pid, SIGUSR1);
    kill(host_.pid, SIGHUP);
    ExpectEchoes(host_.port, "still");
    EXPECT_EQ(ExitStatusAfterStop(), 0);
    // Compared as a whole, so the warning from the start must not be repeated after the reopening
    // and the reload.
    EXPECT_EQ(FileText(host_.dir + "/host.stderr"), warning);
    // The word syslog selects a destination and must not be taken for the name of a file.
    EXPECT_FALSE(std::filesystem::exists(host_.dir + "/syslog"));
    EXPECT_FALSE(std::filesystem::exists(host_.logPath));
}

TEST_F(CommandLineTest, ShortOptionMistakesAreUsageErrors) {
    struct Row {
        std::vector<std::string> arguments;
        std::string message;
    };
    const std::string config = host_.configPath;
    // Short and long forms count as the same option: -j 2 with --threads=3 is given twice.
    // Messages about a repeated option use its long name even when only the short form was typed.
    const Row rows[] = {
        {{"-c", config, "-q"}, "plvk-host: unknown argument \"-q\""},
        {{"-c", config, "-t", "-x", "/run/old.sock"},
         "--hand-over-from is for a start, not with --version or --check-config"},
        {{"-c", config, "-j", "2", "--threads=3"}, "plvk-host: --threads given twice"},
        {{"-c", config, "-j", "two"}, "--threads must be a number from 1 to 1024, not \"two\""},
        {{"-c", config, "-p", "a.pid", "-p", "b.pid"}, "plvk-host: --pid-file given twice"},
        {{"-c", config, "-t", "-t"}, "plvk-host: --check-config given twice"},
        {{"-c", config, "-t", "-V"}, "--version and --check-config exclude each other"},
        {{"-c", config, "-l", "127.0.0.1:0", "-l", "localhost:80"},
         "--listen must be ADDR:PORT or [ADDR]:PORT, not \"localhost:80\""},
        {{"-c", config, "-l"}, "plvk-host: -l needs a value"},
        {{"-t"}, "plvk-host: --config FILE is required"},
    };
    // The configuration is a valid one, so the arguments are the only thing that can be refused.
    WriteFileAtomically(config, ConfigText(host_.dir));
    for (const Row& row : rows) ExpectUsageError(row.arguments, row.message);
}

TEST_F(CommandLineTest, HelpNamesEveryOptionSignalAndExitStatus) {
    std::string out, errors;
    // Help needs no --config, and its text goes to stdout with status 0.
    EXPECT_EQ(ExitStatusOfRun({"-h"}, out, errors), 0);
    for (const char* part : {"--config", "--listen", "--threads", "--module", "--pid-file",
                             "--check-config", "--version", "--help", "SIGHUP", "SIGUSR1",
                             "SIGTERM", "Exit status: 0", "1 failed", "2 usage"}) {
        EXPECT_NE(out.find(part), std::string::npos) << part;
    }
}

}  // namespace
}  // namespace e2e
