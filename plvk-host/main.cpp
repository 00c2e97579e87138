// plvk-host: loads the connector module and serves client conversations
// through it, with the built-in echo region behind it.
#include <dlfcn.h>
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "plvk-host/base/endpoint.h"
#include "plvk-host/base/error_text.h"
#include "plvk-host/base/text.h"
#include "plvk-host/config/config.h"
#include "plvk-host/net/tls_context.h"
#include "plvk-host/output/access_log.h"
#include "plvk-host/output/output.h"
#include "plvk-host/server/host_control.h"
#include "plvk-host/server/server.h"
#include "zq_host.h"

namespace plvk {

namespace {

// Reads the command line, then prints the help, prints versions, checks a configuration or serves.
// main turns argv into one Arguments value through ArgumentsOf and hands it to PrintVersion,
// CheckConfig or Serve, whose result becomes the exit status. Serve depends on its order: the
// configuration is installed before anything reads CurrentConfig, the module is started before the
// Server is built around it, and the pid file and start lines come only after Listen has
// succeeded. Helpers report their own failure on stderr and return an empty value, so callers just
// pass on an exit code.
constexpr int ExitFailure = 1;
// Returned when ArgumentsOf refuses the command line, and by Serve when a --listen value does not
// parse; failures past that point give ExitFailure.
constexpr int ExitUsage = 2;

constexpr const char* Usage =
    "usage: plvk-host -c FILE [-l ADDR:PORT]... [-j N] [-m PATH] [-p FILE] [-x SOCK]\n"
    "       plvk-host -t -c FILE [-m PATH] [-p FILE]\n"
    "       plvk-host -V [-m PATH]\n"
    "  -c, --config FILE        configuration file (INI); SIGHUP reloads it\n"
    "  -l, --listen ADDR:PORT   where to listen, IPv6 as [::1]:PORT; repeat it for\n"
    "                           more listeners. Given, it wins over [Host] listen;\n"
    "                           neither: 127.0.0.1:0, a free port\n"
    "  -j, --threads N          worker threads, 1 to 1024 (default: one per core)\n"
    "  -m, --module PATH        the connector module; a name without \"/\" is taken\n"
    "                           from the current folder (default, from plvk-host's\n"
    "                           folder: the installed one,\n"
    "                           " PLVK_INSTALLED_MODULE
    "\n"
    "                           or else the build tree's); when none loads, each\n"
    "                           path tried is named with the reason\n"
    "  -p, --pid-file FILE      write the process id there once listening (0644);\n"
    "                           removed at the stop\n"
    "  -x, --hand-over-from SOCK\n"
    "                           upgrade in place: take the listening sockets of the\n"
    "                           host serving the control socket SOCK (its [Control]\n"
    "                           hand-over = yes), bind the rest, serve, then tell it\n"
    "                           to accept no more and stop gracefully. A start that\n"
    "                           fails leaves it serving; no host there: binds all\n"
    "  -t, --check-config       check the configuration, the files a start would\n"
    "                           make (creating none) and the module, then exit\n"
    "  -V, --version            the host's and the module's versions\n"
    "  -h, --help               this text\n"
    "Signals: SIGHUP reloads the configuration and reopens the log, access log and\n"
    "trace files (listeners change only at a restart); SIGUSR1 reopens them;\n"
    "SIGTERM or SIGINT stops gracefully, after [Host] drain-seconds in which\n"
    "GET /ready answers 503; a second one cuts that wait short.\n"
    "Control: [Control] socket in the configuration serves one command a line\n"
    "(help lists them: show info, show conversations, show conversation ID,\n"
    "show metrics, show backends, show sources [N], drain backend ADDR,\n"
    "enable backend ADDR, add backend ADDR [weight N] [backup], remove backend ADDR,\n"
    "shutdown ID, close ID, send ID, trace ID ..., reload, reopen, drain, ready, and\n"
    "hand-over listeners and hand-over stop, which -x sends);\n"
    "[Control] metrics-listen serves GET /metrics and GET /ready (200, or 503\n"
    "while draining or stopping). plvk-ctl(1) sends the commands.\n"
    "Exit status: 0 stopped cleanly, after a hand-over too (or -t, -V, -h done);\n"
    "1 failed to start or to run (with -x: the running host refused or failed the\n"
    "hand-over, and serves on), or the configuration check failed; 2 usage error.\n"
    "Environment: TZ, the zone of the host log's time stamps; PLVK_HOST_IO=auto,\n"
    "io_uring or epoll, over [Host] io (default epoll; auto: io_uring where the\n"
    "kernel allows it, else epoll, logging why); test knobs:\n"
    "PLVK_HOST_FAIL_ALLOCATION=N fails the Nth allocation through the host\n"
    "allocator since start-up, and logs it; PLVK_HOST_URING_BUFFERS=N (a power\n"
    "of two) gives each ring N receive buffers instead of 128. Under systemd\n"
    "(plvk-host(8)): NOTIFY_SOCKET, WATCHDOG_USEC, WATCHDOG_PID, LISTEN_FDS,\n"
    "LISTEN_PID, LISTEN_FDNAMES and CREDENTIALS_DIRECTORY.\n";

// Follows the messages about unknown arguments; a missing --config prints the whole Usage instead.
constexpr const char* TryHelp = "Try 'plvk-host --help'.\n";

constexpr const char* ModuleHint =
    "plvk-host: give the module's file with -m PATH (a name without \"/\" is taken from the "
    "current folder)\n";

struct Arguments {
    std::string configFile;
    std::vector<std::string> listen;
    unsigned threads = 0;
    std::string module;  // the one to read or load
    // Those to load, in order: the -m one, or the default ones.
    std::vector<std::string> moduleCandidates;
    std::string pidFile;
    std::string handOverFrom;  // the running host's control socket
    bool checkConfig = false;
    bool version = false;
    bool help = false;
};

const option Options[] = {
    {"config", required_argument, nullptr, 'c'},
    {"listen", required_argument, nullptr, 'l'},
    {"threads", required_argument, nullptr, 'j'},
    {"module", required_argument, nullptr, 'm'},
    {"pid-file", required_argument, nullptr, 'p'},
    {"hand-over-from", required_argument, nullptr, 'x'},
    {"check-config", no_argument, nullptr, 't'},
    {"version", no_argument, nullptr, 'V'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// Turns a letter back into the long spelling for messages: 'j' gives "--threads", whichever form
// was typed. The name test keeps the closing null row out of the string concatenation.
std::string LongNameOf(int option) {
    for (const struct option& known : Options) {
        if (known.name != nullptr && known.val == option) return std::string("--") + known.name;
    }
    // Reached only for a value without a row in Options.
    return "?";
}

// The folder of the running executable, links resolved; empty when unknown.
std::string ExecutableFolder() {
    // readlink adds no terminating null, so the text is built from the length it returns.
    char path[4096];
    ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    // Covers both a failed call (-1) and an empty answer; past this point the cast to size_t
    // cannot wrap.
    if (length <= 0) return {};
    std::string text(path, static_cast<size_t>(length));
    size_t slash = text.rfind('/');
    // "/opt/x/bin/plvk-host" gives "/opt/x/bin". An executable directly in the root gives an empty
    // folder, which DefaultModule still joins correctly because it adds the slash itself.
    return slash == std::string::npos ? std::string() : text.substr(0, slash);
}

// The installed layout first, then the build tree, both relative to the
// executable, so that a moved tree still finds its own module.
std::vector<std::string> DefaultModules() {
    const std::string folder = ExecutableFolder();
    // The folder has its links resolved already: ".." may go lexically.
    auto under = [&folder](const char* relative) {
        return std::filesystem::path(folder + "/" + relative).lexically_normal().string();
    };
    return {under(PLVK_INSTALLED_MODULE), under(PLVK_BUILD_TREE_MODULE)};
}

// The module -m names, or else the first default one that exists.
void ChooseModules(Arguments& arguments) {
    if (!arguments.module.empty()) {
        // dlopen would look a bare name up in the library path, not here.
        if (arguments.module.find('/') == std::string::npos) arguments.module.insert(0, "./");
        arguments.moduleCandidates = {arguments.module};
        return;
    }
    arguments.moduleCandidates = DefaultModules();
    arguments.module = arguments.moduleCandidates.back();
    for (const std::string& path : arguments.moduleCandidates) {
        if (::access(path.c_str(), F_OK) != 0) continue;
        arguments.module = path;
        break;
    }
}

// Digits only: strtoul would also take blanks and a sign.
std::optional<unsigned> ThreadCountOf(std::string_view text) {
    // 1024 is the upper limit named in the usage text and in the --threads message.
    std::optional<uint64_t> count = DigitsValue(text, 1024);
    if (!count || *count < 1) return std::nullopt;
    return static_cast<unsigned>(*count);
}

// The arguments, or nullopt after a message on stderr.
std::optional<Arguments> ArgumentsOf(int argc, char** argv) {
    Arguments arguments;
    std::set<int> given;
    opterr = 0;
    for (;;) {
        // NOLINTNEXTLINE(concurrency-mt-unsafe): the arguments are read before any thread starts.
        int option = getopt_long(argc, argv, "+:c:l:j:m:p:x:tVh", Options, nullptr);
        if (option == -1) break;
        if (option == 'h') {
            arguments.help = true;
            return arguments;
        }
        if (option == '?') {
            std::string shown = optopt != 0 ? std::string("-") + static_cast<char>(optopt)
                                            : std::string(argv[optind - 1]);
            std::cerr << "plvk-host: unknown argument \"" << shown << "\"\n" << TryHelp;
            return std::nullopt;
        }
        if (option == ':') {
            std::cerr << "plvk-host: " << argv[optind - 1] << " needs a value\n";
            return std::nullopt;
        }
        if (option != 'l' && !given.insert(option).second) {
            std::cerr << "plvk-host: " << LongNameOf(option) << " given twice\n";
            return std::nullopt;
        }
        if (option == 't') arguments.checkConfig = true;
        if (option == 'V') arguments.version = true;
        if (optarg == nullptr) continue;
        std::string value = optarg;
        if (option == 'c') arguments.configFile = value;
        if (option == 'l') arguments.listen.push_back(value);
        if (option == 'm') arguments.module = value;
        if (option == 'p') arguments.pidFile = value;
        if (option == 'x') arguments.handOverFrom = value;
        if (option == 'j') {
            std::optional<unsigned> threads = ThreadCountOf(value);
            if (!threads) {
                std::cerr << "plvk-host: --threads must be a number from 1 to 1024, not \"" << value
                          << "\"\n";
                return std::nullopt;
            }
            arguments.threads = *threads;
        }
    }
    if (optind < argc) {
        std::cerr << "plvk-host: unknown argument \"" << argv[optind] << "\"\n" << TryHelp;
        return std::nullopt;
    }
    if (arguments.version && arguments.checkConfig) {
        std::cerr << "plvk-host: --version and --check-config exclude each other\n";
        return std::nullopt;
    }
    if (!arguments.handOverFrom.empty() && (arguments.version || arguments.checkConfig)) {
        std::cerr << "plvk-host: --hand-over-from is for a start, not with --version or "
                     "--check-config\n";
        return std::nullopt;
    }
    if (arguments.configFile.empty() && !arguments.version) {
        std::cerr << "plvk-host: --config FILE is required\n" << Usage;
        return std::nullopt;
    }
    ChooseModules(arguments);
    return arguments;
}

// The endpoints of the --listen values, or nullopt after a message on stderr.
std::optional<std::vector<asio::ip::tcp::endpoint>> ListenArgumentsOf(const Arguments& arguments) {
    // Stays empty when no --listen was given, which is a success: Serve then takes the
    // configuration's endpoints. The first bad value drops the whole list.
    std::vector<asio::ip::tcp::endpoint> endpoints;
    for (const std::string& text : arguments.listen) {
        std::optional<asio::ip::tcp::endpoint> endpoint = EndpointOf(text);
        if (!endpoint) {
            std::cerr << "plvk-host: --listen must be ADDR:PORT or [ADDR]:PORT, not \"" << text
                      << "\"\n";
            return std::nullopt;
        }
        endpoints.push_back(*endpoint);
    }
    return endpoints;
}

// The module's readable identification ("@(#)..." in its file), read without
// running any of its code; empty with error set when the file cannot be read.
std::string ModuleIdentification(const std::string& path, std::string& error) {
    // Callers pass error empty: a text already in it would be taken for a read failure below and
    // discard the result.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = ErrorText(errno);
        return {};
    }
    // The whole file is gathered before the search, so a marker lying across two reads is still
    // found.
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is repeated; it is neither an error nor the end of the
        // file.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) error = ErrorText(errno);
        // Leaves the loop at the end of the file (0) and after a failure (-1), so that the
        // descriptor is closed on both ways out.
        if (got <= 0) break;
        bytes.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    if (!error.empty()) return {};
    constexpr std::string_view Marker = "@(#)";
    size_t at = bytes.find(Marker);
    // A readable file without the marker is no failure: the text stands in for the identification
    // and error stays empty.
    if (at == std::string::npos) return "no identification";
    std::string text;
    // Takes at most 200 characters after the first marker and stops at the first byte outside
    // printable ASCII. The bytes "@(#)mod 1.2" followed by a null give "mod 1.2".
    for (size_t i = at + Marker.size(); i < bytes.size() && text.size() < 200; ++i) {
        char c = bytes[i];
        // Bytes from 0x80 up end the text whether char is signed (then below 0x20) or unsigned
        // (then above 0x7e).
        if (c < 0x20 || c > 0x7e) break;
        text += c;
    }
    return text;
}

// The first candidate module that loads, arguments.module then its path; or
// null after a message on stderr naming each path tried and why it failed.
void* LoadedModule(Arguments& arguments) {
    std::string failures;
    for (const std::string& path : arguments.moduleCandidates) {
        if (void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
            arguments.module = path;
            return module;
        }
        const char* error = dlerror();
        std::string_view reason = error != nullptr ? error : "unknown error";
        // dlerror begins with the path as a rule; it is said once.
        if (reason.starts_with(path + ": ")) reason.remove_prefix(path.size() + 2);
        failures.append("plvk-host: cannot load the module ").append(path).append(": ");
        failures.append(reason).append("\n");
    }
    std::cerr << failures << ModuleHint;
    return nullptr;
}

// ConnectorMain of the module, or null after a message on stderr.
ConnectorMainFunction ConnectorOf(void* module, const std::string& path) {
    // The type is asserted, not checked: dlsym knows only the name, so the module must define
    // ConnectorMain with the signature of ConnectorMainFunction.
    auto connectorMain = reinterpret_cast<ConnectorMainFunction>(dlsym(module, "ConnectorMain"));
    if (connectorMain == nullptr)
        std::cerr << "plvk-host: the module " << path << " has no ConnectorMain\n";
    return connectorMain;
}

int PrintVersion(const Arguments& arguments) {
    std::printf("plvk-host %s\n", PLVK_HOST_VERSION);
    std::string error;
    std::string identification = ModuleIdentification(arguments.module, error);
    if (!error.empty()) {
        (void)std::fflush(stdout);
        std::cerr << "plvk-host: cannot read the module " << arguments.module << ": " << error
                  << "\n"
                  << ModuleHint;
        return ExitFailure;
    }
    std::printf("module %s: %s\n", arguments.module.c_str(), identification.c_str());
    return 0;
}

std::string PidPathRefusal(const std::string& path);

// Why the control socket could not be made at path, in ControlSocket::Open's
// words; one already there may be a running host's, so it is not probed.
std::string ControlSocketProblem(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0) {
        if (S_ISSOCK(status.st_mode)) return {};
        return "control socket " + path + " exists and is not a socket; not replaced";
    }
    if (errno != ENOENT) return "control socket " + path + ": " + ErrorText(errno);
    std::string folder = FolderProblem(path);
    return folder.empty() ? std::string()
                          : "cannot bind the control socket " + path + ": " + folder;
}

// Why log = syslog would lose every line, as "FILE:LINE: ..."; empty when
// it would not or the log goes elsewhere.
std::string SyslogWarning(const HostConfig& config) {
    if (HostLogRouteOf(config.settings) != HostLogRoute::Syslog) return {};
    std::string problem = SyslogSocketProblem();
    if (problem.empty()) return {};
    return ItemLocation(config, "Host", "log") + "log = syslog, but /dev/log cannot be reached (" +
           problem + "): host-log lines are lost until a syslog daemon listens there";
}

struct FileFindings {
    std::vector<std::string> errors;    // each would stop a start
    std::vector<std::string> warnings;  // each would make something fail later
};

// What can be told of the files a start would write, short of writing them.
FileFindings FileFindingsOf(const HostConfig& config, const std::string& pidFile) {
    FileFindings found;
    const HostSettings& settings = config.settings;
    auto output = [&](const std::string& path, const char* key) {
        if (path.empty()) return;
        std::string problem = OutputFileProblem(path);
        if (!problem.empty())
            found.errors.push_back(ItemLocation(config, "Host", key) + "cannot open the " + key +
                                   " file " + problem);
    };
    output(settings.logFile, "log");
    output(settings.traceOutputFile, "trace-output");
    if (std::string warning = SyslogWarning(config); !warning.empty())
        found.warnings.push_back(std::move(warning));
    if (!settings.controlSocket.empty()) {
        std::string problem = ControlSocketProblem(settings.controlSocket);
        if (!problem.empty())
            found.errors.push_back(ItemLocation(config, "Control", "socket") + problem);
    }
    if (!pidFile.empty()) {
        std::string problem = PidPathRefusal(pidFile);
        if (problem.empty()) problem = FolderProblem(pidFile);
        if (!problem.empty())
            found.errors.push_back("cannot write the pid file \"" + pidFile + "\": " + problem);
    }
    const IniItem* traceFile = FindIniItem(config.items, "Trace", "file");
    if (traceFile != nullptr && !traceFile->value.empty()) {
        std::string problem = OutputFileProblem(traceFile->value);
        if (!problem.empty())
            found.warnings.push_back(ItemLocation(config, "Trace", "file") + "[Trace] file " +
                                     problem + "; its lines would go to the default trace output");
    }
    if (!settings.traceDirectory.empty()) {
        std::string problem = TraceDirectoryProblem(settings.traceDirectory);
        if (!problem.empty())
            found.warnings.push_back(ItemLocation(config, "Control", "trace-directory") +
                                     "[Control] trace-directory " + problem +
                                     "; trace commands that name a file would fail");
    }
    return found;
}

// As a start checks them, but opening no file to write and listening nowhere.
int CheckConfig(Arguments& arguments) {
    auto failed = [&arguments] {
        std::cerr << "plvk-host: configuration " << arguments.configFile << " test failed\n";
        return ExitFailure;
    };
    ConfigLoad load = LoadConfig(arguments.configFile);
    if (!load.config) {
        std::cerr << "plvk-host: " << load.error << "\n";
        return failed();
    }
    FileFindings files = FileFindingsOf(*load.config, arguments.pidFile);
    for (const std::string& warning : load.warnings)
        std::cerr << "plvk-host: warning: " << warning << "\n";
    for (const std::string& warning : files.warnings)
        std::cerr << "plvk-host: warning: " << warning << "\n";
    for (const std::string& error : files.errors) std::cerr << "plvk-host: " << error << "\n";
    // On past a failure, so that one run names every problem it can find.
    bool passed = files.errors.empty();
    // The certificate, key and CA load as at a start, the key's mode checked.
    if (AnyTlsListener(load.config->settings.tls)) {
        std::string why;
        size_t line = 0;
        if (!TlsContext::Build(load.config->settings.tls, why, line)) {
            std::cerr << "plvk-host: " << arguments.configFile;
            if (line != 0) std::cerr << ":" << line;
            std::cerr << ": " << why << "\n";
            passed = false;
        }
    }
    void* module = LoadedModule(arguments);
    if (module == nullptr || ConnectorOf(module, arguments.module) == nullptr) passed = false;
    if (!passed) return failed();
    std::printf("plvk-host: configuration %s ok\n", arguments.configFile.c_str());
    return 0;
}

bool ConfigInstalled(const std::string& fileName) {
    ConfigLoad load = LoadConfig(fileName);
    if (!load.config) {
        std::cerr << "plvk-host: " << load.error << "\n";
        return false;
    }
    const AccessLogSettings& accessLog = load.config->settings.accessLog;
    AccessSinkOpening access = OpenAccessSink(accessLog);
    if (!access.error.empty()) {
        std::cerr << "plvk-host: " << fileName << ":" << accessLog.line
                  << ": cannot open the access log " << access.error << "\n";
        return false;
    }
    std::string error;
    const char* failedKey = nullptr;
    if (!ApplyOutputSettings(load.config->settings, error, failedKey)) {
        std::cerr << "plvk-host: " << ItemLocation(*load.config, "Host", failedKey)
                  << "cannot open the " << failedKey << " file " << error << "\n";
        return false;
    }
    InstallAccessLog(std::move(access.sink), accessLog.format);
    if (!access.warning.empty()) WriteHostLogLine("plvk-host: warning: " + access.warning);
    for (const std::string& warning : load.warnings)
        WriteHostLogLine("plvk-host: warning: " + warning);
    // Said where someone will see it, once: the lines themselves go nowhere.
    if (std::string warning = SyslogWarning(*load.config); !warning.empty())
        std::cerr << "plvk-host: warning: " << warning << "\n";
    InstallConfig(load.config);
    return true;
}

// The pid file as this host wrote it: written whole under a temporary name
// and renamed into place, so that a reader never sees a part of it, and
// removed when it goes, unless another process has put its own there since.
class PidFile {
public:
    PidFile() = default;
    ~PidFile();
    PidFile(const PidFile&) = delete;
    PidFile& operator=(const PidFile&) = delete;

    // False after a message on stderr naming path and the reason.
    bool Write(const std::string& path);

private:
    // Empty until Write has succeeded, and then the destructor removes nothing; a refused or
    // failed write leaves whatever stood at the path.
    std::string path_;
    // Device and inode together identify the file, since an inode number is unique only within its
    // file system.
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

// Names only what PidPathRefusal has left over after regular files, links and directories; those
// would fall to the last line here.
const char* FileKindOf(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return "an unknown kind of file";
}

// Why what stands at path may not be replaced; empty when it may. lstat
// alone: a link is not followed, a FIFO not opened, and the rename replaces
// the name, never the file it names.
std::string PidPathRefusal(const std::string& path) {
    struct stat status {};
    // A missing name is the normal case and may be written. ENOENT also comes from a missing
    // folder, which mkostemp then reports. Other errors, such as a folder that may not be
    // searched, are refused here.
    if (::lstat(path.c_str(), &status) != 0) return errno == ENOENT ? "" : ErrorText(errno);
    if (S_ISREG(status.st_mode)) {
        // Another name's file too: a mistake in the path, not ours to replace.
        if (status.st_nlink == 1) return {};
        return "has " + std::to_string(status.st_nlink) + " hard links, not replaced";
    }
    if (S_ISLNK(status.st_mode)) return "is a symbolic link, not followed";
    // Gives the error the rename would end in, before a temporary file is made.
    if (S_ISDIR(status.st_mode)) return ErrorText(EISDIR);
    return std::string("is ") + FileKindOf(status.st_mode) + ", not a regular file";
}

// Why the pid is not at path, whole; empty when it is, status then the file's.
std::string PidWriteFailure(const std::string& path, struct stat& status) {
    // Beside the target, because rename cannot cross file systems. mkostemp needs the six X at the
    // end and overwrites them in place, so temporary afterwards holds the real name that rename
    // and unlink use.
    std::string temporary = path + ".XXXXXX";
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return ErrorText(errno);
    std::string reason;
    const std::string text = std::to_string(::getpid()) + "\n";
    // For pid 4711 this is "4711" and a line end, 5 bytes. The fstat that follows takes the
    // identity from the open descriptor; the rename keeps the inode, so it is still that of the
    // file at path.
    ssize_t written = ::write(fd, text.data(), text.size());
    // The mode documented, whatever the umask: mkostemp makes 0600.
    if (written < 0 || ::fchmod(fd, 0644) != 0 || ::fstat(fd, &status) != 0)
        reason = ErrorText(errno);
    else if (written != static_cast<ssize_t>(text.size()))
        reason = "short write";
    // close can report a delayed write error, so it counts as a failure, but an earlier reason is
    // kept as the more useful one.
    if (::close(fd) != 0 && reason.empty()) reason = ErrorText(errno);
    // Reached with a reason still empty only when content, mode and close all succeeded; until
    // then an older pid file stays untouched.
    if (reason.empty() && ::rename(temporary.c_str(), path.c_str()) != 0) reason = ErrorText(errno);
    // Covers a failed rename too, so no temporary file is left in the folder.
    if (!reason.empty()) ::unlink(temporary.c_str());
    return reason;
}

// Checks the path, writes, and only then records path and identity, which makes the destructor
// responsible for the file.
bool PidFile::Write(const std::string& path) {
    struct stat status {};
    std::string reason = PidPathRefusal(path);
    if (reason.empty()) reason = PidWriteFailure(path, status);
    if (!reason.empty()) {
        std::cerr << "plvk-host: cannot write the pid file \"" << path << "\": " << reason << "\n";
        return false;
    }
    path_ = path;
    device_ = status.st_dev;
    inode_ = status.st_ino;
    return true;
}

// A host that has since renamed its own pid file to this path left a different inode there, so its
// file stays. lstat also keeps a link put there from being followed to a matching file.
PidFile::~PidFile() {
    struct stat status {};
    if (!path_.empty() && ::lstat(path_.c_str(), &status) == 0 && status.st_dev == device_ &&
        status.st_ino == inode_)
        ::unlink(path_.c_str());
}

// The module's identification as the start line and show info give it.
std::string IdentificationText(const std::string& module) {
    std::string error;
    std::string identification = ModuleIdentification(module, error);
    return error.empty() ? identification : "identification unreadable: " + error;
}

void LogStart(const Arguments& arguments, const Server& server) {
    std::string line = std::string("plvk-host: started: version ") + PLVK_HOST_VERSION + "; pid " +
                       std::to_string(::getpid()) + "; listening on";
    for (const std::string& address : server.ListenerTexts()) line += " " + address;
    for (const std::string& address : server.ProxyListenerTexts())
        line += " " + address + " (PROXY protocol)";
    for (const std::string& address : server.TlsListenerTexts()) line += " " + address + " (TLS)";
    for (const std::string& address : server.TlsProxyListenerTexts())
        line += " " + address + " (PROXY protocol, TLS)";
    line += "; module " + arguments.module + " (" + server.Options().moduleIdentification + ")";
    line += "; region " + RegionBackendText(CurrentConfig()->settings);
    if (!server.ControlSocketPath().empty())
        line += "; control socket " + server.ControlSocketPath();
    if (!server.MetricsAddress().empty()) line += "; metrics on " + server.MetricsAddress();
    WriteHostLogLine(line);
}

int Serve(Arguments& arguments) {
    std::optional<std::vector<asio::ip::tcp::endpoint>> listen = ListenArgumentsOf(arguments);
    if (!listen) return ExitUsage;
    // Before the module or anything else can start a thread or a program.
    ServiceNotify notify = ServiceNotify::FromEnvironment();
    InheritedSockets inherited = InheritedSockets::FromEnvironment();
    if (!ConfigInstalled(arguments.configFile)) return ExitFailure;
    const bool listenFromCommandLine = !listen->empty();
    if (!listenFromCommandLine) *listen = ListenEndpointsOf(CurrentConfig()->settings);
    void* module = LoadedModule(arguments);
    if (module == nullptr) return ExitFailure;
    ConnectorMainFunction connectorMain = ConnectorOf(module, arguments.module);
    if (connectorMain == nullptr) return ExitFailure;
    int32_t connected = connectorMain(1, nullptr);
    if (connected != 0) {
        char buffer[80];
        std::cerr << "plvk-host: the module did not start (event 1: result " << connected << ", "
                  << ZqSimpleErrorDescription(connected, buffer, sizeof buffer) << ")\n";
        return ExitFailure;
    }
    unsigned threads =
        arguments.threads != 0 ? arguments.threads : std::thread::hardware_concurrency();
    Server server({arguments.configFile, *listen, listenFromCommandLine, threads == 0 ? 1 : threads,
                   connectorMain, arguments.module, IdentificationText(arguments.module)});
    server.UseServiceManager(std::move(notify), std::move(inherited));
    // Last before listening: whatever fails before it takes nothing from the
    // running host.
    HandOverClient handOver;
    if (!arguments.handOverFrom.empty()) {
        std::string why;
        if (!handOver.Take(arguments.handOverFrom, why)) {
            std::cerr << "plvk-host: cannot take the listening sockets: " << why << "\n";
            return ExitFailure;
        }
        if (!handOver.Connected())
            WriteHostLogLine("plvk-host: hand-over: no host serves " + arguments.handOverFrom +
                             "; every listener is bound");
        server.UseHandOver(handOver);
    }
    server.SendSettingsEvent();
    HostControl control(server);
    std::string error;
    if (!server.Listen(control, error)) {
        std::cerr << "plvk-host: " << error << "\n";
        return ExitFailure;
    }
    PidFile pidFile;
    if (!arguments.pidFile.empty() && !pidFile.Write(arguments.pidFile)) return ExitFailure;
    LogStart(arguments, server);
    // The first line is the first listener's: scripts read its port.
    for (const std::string& address : server.ListenerTexts())
        std::printf("plvk-host: listening on %s\n", address.c_str());
    for (const std::string& address : server.ProxyListenerTexts())
        std::printf("plvk-host: listening on %s (PROXY protocol)\n", address.c_str());
    for (const std::string& address : server.TlsListenerTexts())
        std::printf("plvk-host: listening on %s (TLS)\n", address.c_str());
    for (const std::string& address : server.TlsProxyListenerTexts())
        std::printf("plvk-host: listening on %s (PROXY protocol, TLS)\n", address.c_str());
    // Nobody may be reading standard output; the host log has the start line.
    (void)std::fflush(stdout);
    return server.Run();
}

}  // namespace

}  // namespace plvk

int main(int argc, char** argv) {
    using namespace plvk;
    // A client gone away is an error of the write, not a signal; SIGPIPE cannot be refused.
    (void)std::signal(SIGPIPE, SIG_IGN);
    std::optional<Arguments> arguments = ArgumentsOf(argc, argv);
    if (!arguments) return ExitUsage;
    if (arguments->help) {
        return std::fputs(Usage, stdout) < 0 ? ExitFailure : 0;
    }
    try {
        if (arguments->version) return PrintVersion(*arguments);
        if (arguments->checkConfig) return CheckConfig(*arguments);
        return Serve(*arguments);
    } catch (const std::exception& failure) {
        std::cerr << "plvk-host: " << failure.what() << "\n";
        return ExitFailure;
    }
}
