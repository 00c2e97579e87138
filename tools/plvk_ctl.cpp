// plvk-ctl: sends one command to a running plvk-host's control socket and
// prints the answer.
#include <getopt.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "plvk-host/base/error_text.h"

using namespace plvk;

namespace {

// The usage text below repeats this path, the variable's name and the default timeout by hand, so
// they have to change together.
constexpr const char* DefaultSocket = "/run/tonq-plvk/control.sock";
constexpr const char* SocketVariable = "PLVK_CTL_SOCKET";
constexpr double DefaultTimeoutSeconds = 10;
// ParsedOptions returns one of these to end the program and -1 to go on, so they must stay at 0 or
// above.
constexpr int ExitOk = 0;
constexpr int ExitFailed = 1;
constexpr int ExitUsage = 2;

using Clock = std::chrono::steady_clock;

constexpr const char* UsageText =
    "usage: plvk-ctl [-s SOCKET] [-t SECONDS] COMMAND...\n"
    "Sends COMMAND (the arguments joined with blanks) to plvk-host's control socket\n"
    "and prints the answer.\n"
    "\n"
    "  -s, --socket SOCKET   the control socket (default: $PLVK_CTL_SOCKET, else\n"
    "                        /run/tonq-plvk/control.sock)\n"
    "  -t, --timeout SECONDS give up after SECONDS (default 10)\n"
    "  -h, --help            this text\n"
    "  -V, --version         the version\n"
    "\n"
    "Commands, as the host serves them: help, show info, show conversations,\n"
    "show conversation ID, shutdown ID, close ID, send ID,\n"
    "trace ID on|off [headers|data|dump] [file NAME], trace ID default,\n"
    "reload, reopen, show metrics, show backends, show sources [N],\n"
    "drain backend ADDR, enable backend ADDR, drain, ready.\n"
    "\n"
    "Exit status: 0 the host answered, 1 the answer is an error or the socket\n"
    "could not be reached or did not answer in time, 2 a usage error.\n";

struct Options {
    std::string socketPath;
    double timeoutSeconds = DefaultTimeoutSeconds;
    std::string command;
};

// Returns the exit status along with printing, so that a caller can report and leave in one
// statement.
int UsageError(const char* message) {
    std::cerr << "plvk-ctl: " << message << "\nTry 'plvk-ctl --help'.\n";
    return ExitUsage;
}

// strtod also reads "inf" and "nan", which isfinite refuses, and *end refuses trailing text as in
// "5s". The cap of 86400 seconds is 86400000 ms, which keeps MillisecondsLeft within an int.
// seconds is written even for a refused text, so callers must not use it then.
bool TimeoutFromText(const char* text, double& seconds) {
    char* end = nullptr;
    errno = 0;
    seconds = std::strtod(text, &end);
    return errno == 0 && end != text && *end == '\0' && std::isfinite(seconds) && seconds > 0 &&
           seconds <= 86400;
}

// Milliseconds left before deadline, at least 0, for poll.
int MillisecondsLeft(Clock::time_point deadline) {
    // Rounds up: 0.4 ms cut down to 0 would make poll return at once and report a timeout before
    // the deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// True means that poll reported something, which may be an error or a hangup and not the event
// asked for. The callers then repeat send or recv, and that call yields the cause. A signal
// restarts the wait with the time that is left, so signals cannot stretch the deadline.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
    pollfd entry{fd, events, 0};
    for (;;) {
        int ready = poll(&entry, 1, MillisecondsLeft(deadline));
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return false;
    }
}

struct Failure {
    std::string text;
};

// A connected socket, or -1 with the reason in failure. A host whose listen
// queue is full refuses with EAGAIN: try again until the deadline.
int ConnectedSocket(const std::string& path, Clock::time_point deadline, Failure& failure) {
    // Zeroed, so the path copied in below is followed by a terminating zero.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The >= keeps one byte for that terminator. On Linux sun_path has 108 bytes, so 107 is the
    // longest path that passes.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        failure.text = "cannot connect to " + path + ": the path is empty or longer than " +
                       std::to_string(sizeof address.sun_path - 1) + " bytes";
        return -1;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    for (;;) {
        // A non-blocking socket makes a full listen queue show as EAGAIN, and keeps send and recv
        // from waiting past the deadline, since WaitFor does the waiting for them.
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            failure.text = "cannot create a socket: " + ErrorText(errno);
            return -1;
        }
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            return fd;
        }
        // close may overwrite errno, so the cause is kept first.
        int error = errno;
        close(fd);
        // Only a full queue is worth another try; other errors end the attempt at once. Each try
        // creates a new socket after a pause of 20 ms.
        if (error != EAGAIN || Clock::now() >= deadline) {
            failure.text =
                "cannot connect to " + path + ": " +
                (error == EAGAIN ? "the host accepts no connection (timed out)" : ErrorText(error));
            // ENOENT means there is no socket file, ECONNREFUSED that there is one but nobody
            // listens on it. Both usually mean the host is not running or has no control socket.
            if (error == ENOENT || error == ECONNREFUSED) {
                failure.text += " (is plvk-host running with [Control] socket set?)";
            }
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// send may take only part of the bytes, so the sent part is cut off the view and the loop goes on
// with the rest. When the socket is full it waits in WaitFor and tries again.
bool SendAll(int fd, std::string_view bytes, Clock::time_point deadline, Failure& failure) {
    while (!bytes.empty()) {
        // Without MSG_NOSIGNAL a host that has closed the connection would kill this program with
        // SIGPIPE; with it the failure arrives as EPIPE and is reported.
        ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            bytes.remove_prefix(static_cast<size_t>(sent));
        } else if (sent < 0 && errno == EINTR) {
            continue;
        } else if (sent < 0 && errno == EAGAIN) {
            if (!WaitFor(fd, POLLOUT, deadline)) {
                failure.text = "timed out sending the command";
                return false;
            }
        } else {
            failure.text = "cannot send the command: " + ErrorText(errno);
            return false;
        }
    }
    return true;
}

// The length of the answer up to its final empty line (excluded), or npos
// while it has not come whole.
size_t AnswerLength(std::string_view received) {
    // An answer that starts with the empty line is complete and has no text. Its length 0 must
    // stay distinct from npos, which asks for more bytes.
    if (received.starts_with("\n")) return 0;
    if (received.starts_with("\r\n")) return 0;
    // Looks for a line end directly followed by another. In "ok\n\n" the first is at 2 and the
    // rest is "\n", so the length is 3 and the answer keeps its own line end. "ok\n" alone leaves
    // nothing after it and counts as unfinished.
    for (size_t at = received.find('\n'); at != std::string_view::npos;
         at = received.find('\n', at + 1)) {
        std::string_view rest = received.substr(at + 1);
        if (rest.starts_with("\n") || rest.starts_with("\r\n")) return at + 1;
    }
    return std::string_view::npos;
}

bool ReceiveAnswer(int fd, Clock::time_point deadline, std::string& answer, Failure& failure) {
    std::string received;
    char chunk[16384];
    for (;;) {
        // The whole buffer is searched again after each read, because the empty line may be split
        // between two of them. Bytes behind it are dropped.
        size_t length = AnswerLength(received);
        if (length != std::string_view::npos) {
            answer = received.substr(0, length);
            return true;
        }
        ssize_t count = recv(fd, chunk, sizeof chunk, 0);
        if (count > 0) {
            received.append(chunk, static_cast<size_t>(count));
        } else if (count == 0) {
            // An answer cut short goes into the message, so what did arrive is not lost to the
            // user.
            failure.text = received.empty() ? "the host closed the connection without an answer"
                                            : "the host closed the connection before the answer "
                                              "ended; received so far:\n" +
                                                  received;
            return false;
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN) {
            if (!WaitFor(fd, POLLIN, deadline)) {
                failure.text = "no answer in time";
                return false;
            }
        } else {
            failure.text = "cannot read the answer: " + ErrorText(errno);
            return false;
        }
    }
}

// Parses the command line into options; returns -1 to go on, else the exit
// status.
int ParsedOptions(int argc, char** argv, Options& options) {
    static const option LongOptions[] = {{"socket", required_argument, nullptr, 's'},
                                         {"timeout", required_argument, nullptr, 't'},
                                         {"help", no_argument, nullptr, 'h'},
                                         {"version", no_argument, nullptr, 'V'},
                                         {nullptr, 0, nullptr, 0}};
    // The order of precedence is set by the order of steps: the default or the variable first,
    // then -s overwrites it in the loop. A variable set to an empty string counts as not set.
    const char* fromEnvironment = std::getenv(SocketVariable);
    options.socketPath =
        fromEnvironment != nullptr && fromEnvironment[0] != '\0' ? fromEnvironment : DefaultSocket;
    // Keeps getopt from printing messages of its own; UsageError prints them. In the option string
    // the ':' after the '+' makes a missing value come back as ':'.
    opterr = 0;
    // "+": the command's own words may begin with '-'.
    // NOLINTNEXTLINE(concurrency-mt-unsafe): one thread only.
    for (int option; (option = getopt_long(argc, argv, "+:s:t:hV", LongOptions, nullptr)) != -1;) {
        switch (option) {
        case 's':
            options.socketPath = optarg;
            break;
        case 't':
            if (!TimeoutFromText(optarg, options.timeoutSeconds)) {
                return UsageError("the timeout must be a number of seconds above 0, at most 86400");
            }
            break;
        case 'h':
            // Returns right away, so help needs no command, and neither does the version below.
            std::cout << UsageText;
            return ExitOk;
        case 'V':
            std::cout << "plvk-ctl " << PLVK_HOST_VERSION << "\n";
            return ExitOk;
        case ':':
            return UsageError(
                (std::string("option ") + argv[optind - 1] + " needs a value").c_str());
        default:
            return UsageError((std::string("unknown option ") + argv[optind - 1]).c_str());
        }
    }
    // Parsing stops at the first word that is not an option, and everything from there on is the
    // command. The words "send" and "3" become "send 3"; blanks inside one quoted argument stay as
    // they are.
    for (int i = optind; i < argc; ++i) {
        if (!options.command.empty()) options.command += ' ';
        options.command += argv[i];
    }
    if (options.command.find_first_not_of(" \t") == std::string::npos) {
        return UsageError("no command given");
    }
    // main ends the command with the one line end the host is to see, so another inside it would
    // split the command in two.
    if (options.command.find_first_of("\r\n") != std::string::npos) {
        return UsageError("a command is one line: it cannot hold a line end");
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (int status = ParsedOptions(argc, argv, options); status >= 0) return status;

    // One deadline covers connecting, sending and receiving together, so a slow connect leaves
    // less time for the answer. The timeout may have a fraction, hence the cast from a duration of
    // double to the clock's own unit.
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(options.timeoutSeconds));
    Failure failure;
    int fd = ConnectedSocket(options.socketPath, deadline, failure);
    std::string answer;
    // The chain stops at the first step that fails, and that step has put its reason in failure.
    // fd is closed below in either case when it was opened.
    bool answered = fd >= 0 && SendAll(fd, options.command + "\n", deadline, failure) &&
                    ReceiveAnswer(fd, deadline, answer, failure);
    if (fd >= 0) close(fd);
    if (!answered) {
        // The connect messages already name the socket path, so it is added only to the others.
        // This depends on how ConnectedSocket words its texts.
        if (failure.text.starts_with("cannot connect")) {
            std::cerr << "plvk-ctl: " << failure.text << "\n";
        } else {
            std::cerr << "plvk-ctl: " << options.socketPath << ": " << failure.text << "\n";
        }
        return ExitFailed;
    }
    // The host marks a refused command only by this prefix. It decides both the stream and the
    // exit status, so scripts can tell the two apart.
    bool isError = answer.starts_with("error: ");
    std::ostream& out = isError ? std::cerr : std::cout;
    out.write(answer.data(), static_cast<std::streamsize>(answer.size()));
    // The flush brings out write errors, such as a full disk behind a redirect, while they can
    // still change the exit status. A failed write of an error answer needs no message, as that
    // status is a failure anyway.
    if (!out.flush() && !isError) {
        std::cerr << "plvk-ctl: cannot write the answer: " << ErrorText(errno) << "\n";
        return ExitFailed;
    }
    return isError ? ExitFailed : ExitOk;
}
