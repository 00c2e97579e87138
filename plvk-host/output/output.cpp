#include "plvk-host/output/output.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <utility>

#include "plvk-host/base/error_text.h"
#include "plvk-host/base/timestamp.h"
#include "zq_host.h"

namespace plvk {

namespace {

// A trace file lines are written to under its name. One a control client
// named is held, and keeps its directory and name to be opened again; the
// configuration's are not, and stay until the next reopen or reload. A null
// file marks a name that could not be opened, so it is logged once.
struct NamedTraceFile {
    std::shared_ptr<OutputFile> file;
    size_t holds = 0;
    std::string directory = {};
    std::string name = {};
};

std::mutex outputMutex;
std::shared_ptr<OutputFile> hostLog;
std::shared_ptr<OutputFile> defaultTrace;
std::map<std::string, NamedTraceFile, std::less<>> namedTraceFiles;
size_t heldTraceFiles = 0;

std::shared_ptr<OutputFile> StandardError() {
    return std::make_shared<OutputFile>(2, false, std::string());
}

std::shared_ptr<OutputFile> HostLogFile() {
    std::lock_guard lock(outputMutex);
    if (!hostLog) hostLog = StandardError();
    return hostLog;
}

std::shared_ptr<OutputFile> DefaultTraceFile() {
    std::lock_guard lock(outputMutex);
    if (!defaultTrace) defaultTrace = StandardError();
    return defaultTrace;
}

// The open file for name, or null when it cannot be opened; firstFailure and
// error tell the first attempt's failure, warning what its opening noticed. A
// name already seen costs no copy.
std::shared_ptr<OutputFile> TraceFileNamed(std::string_view name, bool& firstFailure,
                                           std::string& error, std::string& warning) {
    std::lock_guard lock(outputMutex);
    auto found = namedTraceFiles.find(name);
    if (found != namedTraceFiles.end()) return found->second.file;
    std::shared_ptr<OutputFile> file = OpenOutputFile(std::string(name), error, warning);
    firstFailure = !file;
    namedTraceFiles.emplace(name, NamedTraceFile{file});
    return file;
}

// Called with outputMutex held.
void ForgetConfigurationTraceFiles() {
    std::erase_if(namedTraceFiles, [](const auto& entry) { return entry.second.holds == 0; });
}

// Whose files the host may write to. The operator names any file in the
// configuration; a file named over the control socket must be the host's own
// with no other name, or a hard link planted in the directory would aim its
// lines at any file the host's user may write.
enum class Owner { Anyone, HostAlone };

// Why the open file cannot be written to as owner allows, or empty.
std::string RefusalOf(const struct stat& status, Owner owner) {
    if (!S_ISREG(status.st_mode)) return "not a regular file";
    if (owner == Owner::Anyone) return {};
    if (status.st_uid != ::geteuid())
        return "owned by uid " + std::to_string(status.st_uid) + ", not the host's user";
    if (status.st_nlink != 1)
        return "has " + std::to_string(status.st_nlink) + " names (hard links), not one";
    return {};
}

// name in the directory of descriptor directory (AT_FDCWD: as a path), shown
// as path: see OpenOutputFile.
std::shared_ptr<OutputFile> OutputFileAt(int directory, const char* name, const std::string& path,
                                         Owner owner, std::string& error, std::string& warning) {
    // Nonblocking, so that a FIFO without a reader cannot hold the open.
    int fd = ::openat(directory, name,
                      O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    const std::string quoted = "\"" + path + "\"";
    if (fd < 0) {
        if (errno == ELOOP) {
            error = quoted + ": is a symbolic link, not followed";
        } else if (errno == ENXIO || errno == EISDIR) {
            // ENXIO: a FIFO without a reader, or a device with nothing behind it.
            error = quoted + ": not a regular file";
        } else {
            error = quoted + ": " + ErrorText(errno);
        }
        return nullptr;
    }
    struct stat status {};
    std::string refusal = ::fstat(fd, &status) != 0 ? ErrorText(errno) : RefusalOf(status, owner);
    if (!refusal.empty()) {
        error = quoted + ": " + refusal;
        ::close(fd);
        return nullptr;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (status.st_uid == ::geteuid() && (status.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        char mode[8];
        // Four octal digits always fit.
        (void)std::snprintf(mode, sizeof mode, "%04o",
                            static_cast<unsigned>(status.st_mode & 07777));
        warning = quoted + " is readable by group or others (mode " + mode + ")";
    }
    try {
        return std::make_shared<OutputFile>(fd, true, path);
    } catch (const std::exception&) {
        ::close(fd);
        error = quoted + ": out of memory";
        return nullptr;
    }
}

// The file name (a plain one) in directory, shown as path. The directory's
// own path is the operator's; its last step must not be a symbolic link
// either, so that whoever may write its parent cannot move it elsewhere.
std::shared_ptr<OutputFile> OutputFileIn(const std::string& directory, const std::string& name,
                                         const std::string& path, std::string& error,
                                         std::string& warning) {
    int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int cause = errno;
        // With O_DIRECTORY, a symbolic link fails as not a directory.
        struct stat status {};
        bool link =
            cause == ENOTDIR && ::lstat(directory.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
        error = "\"" + directory + "\": " +
                (link ? std::string("is a symbolic link, not followed") : ErrorText(cause));
        return nullptr;
    }
    std::shared_ptr<OutputFile> file =
        OutputFileAt(fd, name.c_str(), path, Owner::HostAlone, error, warning);
    ::close(fd);
    return file;
}

// The held trace files opened again; why those that could not be were not.
std::vector<std::string> ReopenHeldTraceFiles(std::vector<std::string>& warnings) {
    std::vector<std::string> failures;
    std::lock_guard lock(outputMutex);
    for (auto& [path, named] : namedTraceFiles) {
        if (named.holds == 0) continue;
        std::string error, warning;
        std::shared_ptr<OutputFile> again =
            OutputFileIn(named.directory, named.name, path, error, warning);
        if (!warning.empty()) warnings.push_back(std::move(warning));
        if (!again) {
            failures.push_back("cannot reopen the trace file " + error +
                               "; still writing to the one open before");
            continue;
        }
        named.file = std::move(again);
    }
    return failures;
}

// 0, or the errno of the write that failed.
int WriteWhole(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return errno;
        if (written == 0) return EIO;
        text.remove_prefix(static_cast<size_t>(written));
    }
    return 0;
}

// True the first time file fails with cause.
bool FirstFailureOf(OutputFile& file, int cause) {
    unsigned bit = cause > 0 && cause < 128 ? static_cast<unsigned>(cause) : 0;
    uint64_t mask = uint64_t{1} << (bit % 64);
    return (file.failedCauses[bit / 64].fetch_or(mask, std::memory_order_relaxed) & mask) == 0;
}

std::string FailureText(const char* what, const OutputFile& file, int cause) {
    std::string name = file.path.empty() ? "(stderr)" : "\"" + file.path + "\"";
    return std::string("plvk-host: cannot write to ") + what + " " + name + ": " +
           ErrorText(cause) + "; further failures of this kind are not reported";
}

int32_t TraceWritten(const char* what, OutputFile& file, std::string_view text) {
    int cause = WriteWhole(file.fd, text);
    if (cause == 0) return ZqOk;
    if (FirstFailureOf(file, cause)) WriteHostLogLine(FailureText(what, file, cause));
    return ZqOutputFailed;
}

void LogWarning(const std::string& warning) {
    if (!warning.empty()) WriteHostLogLine("plvk-host: warning: " + warning);
}

}  // namespace

OutputFile::~OutputFile() {
    if (owned) ::close(fd);
}

std::shared_ptr<OutputFile> OpenOutputFile(const std::string& path, std::string& error,
                                           std::string& warning) {
    return OutputFileAt(AT_FDCWD, path.c_str(), path, Owner::Anyone, error, warning);
}

std::string TraceFileNameProblem(std::string_view name) {
    if (name.empty()) return "is empty";
    if (name.find('/') != std::string_view::npos) return "is not a plain file name: it holds \"/\"";
    // Covers "." and ".." too; a trace file has no reason to hide, and a
    // directory that is also a home would otherwise offer its shell's files.
    if (name.front() == '.') return "begins with \".\"";
    for (char c : name) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "holds a control character";
    }
    if (name.size() > NAME_MAX) return "is longer than " + std::to_string(NAME_MAX) + " bytes";
    return {};
}

std::string FolderProblem(const std::string& path) {
    size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : path.substr(0, slash);
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0) return ErrorText(errno);
    if (!S_ISDIR(status.st_mode)) return ErrorText(ENOTDIR);
    // The effective user's access, as open and bind will have it.
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return ErrorText(errno);
    return {};
}

std::string OutputFileProblem(const std::string& path) {
    const std::string quoted = "\"" + path + "\": ";
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        if (errno != ENOENT) return quoted + ErrorText(errno);
        std::string folder = FolderProblem(path);
        return folder.empty() ? std::string() : quoted + folder;
    }
    if (S_ISLNK(status.st_mode)) return quoted + "is a symbolic link, not followed";
    if (!S_ISREG(status.st_mode)) return quoted + "not a regular file";
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0)
        return quoted + ErrorText(errno);
    return {};
}

std::string TraceDirectoryProblem(const std::string& directory) {
    const std::string quoted = "\"" + directory + "\": ";
    struct stat status {};
    if (::lstat(directory.c_str(), &status) != 0) return quoted + ErrorText(errno);
    if (S_ISLNK(status.st_mode)) return quoted + "is a symbolic link, not followed";
    if (!S_ISDIR(status.st_mode)) return quoted + ErrorText(ENOTDIR);
    if (::faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return quoted + ErrorText(errno);
    return {};
}

TraceFileHold::~TraceFileHold() {
    if (!counted_) return;
    std::lock_guard lock(outputMutex);
    auto found = namedTraceFiles.find(path_);
    if (found == namedTraceFiles.end() || --found->second.holds != 0) return;
    // Lines being written keep the file open until they are done.
    namedTraceFiles.erase(found);
    --heldTraceFiles;
}

std::shared_ptr<const TraceFileHold> HoldTraceFile(const std::string& directory,
                                                   std::string_view name, std::string& error,
                                                   std::string& warning) {
    if (std::string problem = TraceFileNameProblem(name); !problem.empty()) {
        const std::string shown(name);
        error = "\"" + shown + "\" " + problem;
        return nullptr;
    }
    std::string path = directory.ends_with('/') ? directory : directory + "/";
    path.append(name);
    // Made first, as nothing may be let go of under the lock; counted only
    // once the entry holds it.
    std::shared_ptr<TraceFileHold> hold(new TraceFileHold(path));
    std::lock_guard lock(outputMutex);
    auto found = namedTraceFiles.find(path);
    if (found == namedTraceFiles.end() || found->second.holds == 0) {
        if (heldTraceFiles >= MaxHeldTraceFiles) {
            error = "\"" + path + "\" refused: " + std::to_string(MaxHeldTraceFiles) +
                    " trace files named over the control socket are open already";
            return nullptr;
        }
        // A configuration's file of the same name gives way to one opened by
        // the stricter rules.
        std::string fileName(name);
        std::shared_ptr<OutputFile> file = OutputFileIn(directory, fileName, path, error, warning);
        if (!file) return nullptr;
        found = namedTraceFiles
                    .insert_or_assign(
                        path, NamedTraceFile{std::move(file), 0, directory, std::move(fileName)})
                    .first;
        ++heldTraceFiles;
    }
    ++found->second.holds;
    hold->counted_ = true;
    return hold;
}

HostLogRoute HostLogRouteOf(const HostSettings& settings) {
    if (settings.logToSyslog) return HostLogRoute::Syslog;
    return settings.logFile.empty() ? HostLogRoute::StandardError : HostLogRoute::File;
}

std::string SyslogSocketProblem(const char* path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    size_t length = std::strlen(path);
    if (length >= sizeof address.sun_path) return ErrorText(ENAMETOOLONG);
    std::memcpy(address.sun_path, path, length);
    // As syslog(3) connects: a datagram socket, or a stream one where the
    // daemon listens so.
    int cause = 0;
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        if (fd < 0) return ErrorText(errno);
        int connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        cause = connected == 0 ? 0 : errno;
        ::close(fd);
        if (cause != EPROTOTYPE) break;
    }
    return cause == 0 ? std::string() : ErrorText(cause);
}

bool ApplyOutputSettings(const HostSettings& settings, std::string& error, const char*& failedKey) {
    std::string logWarning, traceWarning;
    std::shared_ptr<OutputFile> log;
    switch (HostLogRouteOf(settings)) {
    case HostLogRoute::StandardError:
        log = StandardError();
        break;
    case HostLogRoute::File:
        log = OpenOutputFile(settings.logFile, error, logWarning);
        break;
    case HostLogRoute::Syslog:
        // The time stamp and pid are syslog's.
        ::openlog("plvk-host", LOG_PID, LOG_DAEMON);
        log = std::make_shared<OutputFile>(-1, false, std::string());
        log->toSyslog = true;
        break;
    }
    failedKey = "log";
    if (!log) return false;
    std::shared_ptr<OutputFile> trace =
        settings.traceOutputFile.empty()
            ? StandardError()
            : OpenOutputFile(settings.traceOutputFile, error, traceWarning);
    failedKey = "trace-output";
    if (!trace) return false;
    failedKey = nullptr;
    {
        std::lock_guard lock(outputMutex);
        hostLog = std::move(log);
        defaultTrace = std::move(trace);
        ForgetConfigurationTraceFiles();
    }
    LogWarning(logWarning);
    LogWarning(traceWarning);
    return true;
}

std::vector<std::string> ReopenOutputFiles() {
    std::shared_ptr<OutputFile> log = HostLogFile();
    std::shared_ptr<OutputFile> trace = DefaultTraceFile();
    std::vector<std::string> failures;
    std::string warnings[2];
    auto reopened = [&failures](const std::shared_ptr<OutputFile>& file, const char* what,
                                std::string& warning) {
        if (file->path.empty()) return file;
        std::string error;
        std::shared_ptr<OutputFile> again = OpenOutputFile(file->path, error, warning);
        if (again) return again;
        failures.push_back(std::string("cannot reopen the ") + what + " file " + error +
                           "; still writing to the one open before");
        return file;
    };
    std::shared_ptr<OutputFile> newLog = reopened(log, "log", warnings[0]);
    std::shared_ptr<OutputFile> newTrace = reopened(trace, "trace-output", warnings[1]);
    std::vector<std::string> heldWarnings;
    std::vector<std::string> heldFailures = ReopenHeldTraceFiles(heldWarnings);
    failures.insert(failures.end(), heldFailures.begin(), heldFailures.end());
    {
        std::lock_guard lock(outputMutex);
        hostLog = std::move(newLog);
        defaultTrace = std::move(newTrace);
        ForgetConfigurationTraceFiles();
    }
    for (const std::string& warning : warnings) LogWarning(warning);
    for (const std::string& warning : heldWarnings) LogWarning(warning);
    return failures;
}

std::string HostLogStamp(std::time_t t) {
    // Zone and text change once a second at most; localtime_r locks.
    thread_local std::time_t cachedSecond = -1;
    thread_local std::string cachedText;
    if (t == cachedSecond && !cachedText.empty()) return cachedText;
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr) return "0000-00-00 00:00:00 +0000";
    char text[64];
    TimestampText(tm, text, sizeof text);
    long offset = tm.tm_gmtoff / 60;
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    char zone[16];
    // At most " +9959": the hours are cut to two digits.
    (void)std::snprintf(zone, sizeof zone, " %c%02ld%02ld", sign, offset / 60 % 100, offset % 60);
    cachedText = std::string(text) + zone;
    cachedSecond = t;
    return cachedText;
}

bool WriteHostLogLine(std::string_view message) {
    try {
        std::shared_ptr<OutputFile> log = HostLogFile();
        if (log->toSyslog) {
            constexpr std::string_view Prefix = "plvk-host: ";
            if (message.starts_with(Prefix)) message.remove_prefix(Prefix.size());
            ::syslog(LOG_INFO, "%.*s", static_cast<int>(message.size()), message.data());
            return true;
        }
        std::string stamp = HostLogStamp(std::time(nullptr));
        std::string line;
        line.reserve(message.size() + stamp.size() + 2);
        line.append(stamp).append(" ").append(message).append("\n");
        int cause = WriteWhole(log->fd, line);
        if (cause == 0) return true;
        if (FirstFailureOf(*log, cause))
            WriteWhole(2, FailureText("the host log", *log, cause) + "\n");
        return false;
    } catch (const std::exception&) {
        return false;
    }
}

int32_t WriteTraceText(const char* file, std::string_view text) {
    try {
        if (file == nullptr)
            return TraceWritten("the default trace output", *DefaultTraceFile(), text);
        bool firstFailure = false;
        std::string error, warning;
        std::shared_ptr<OutputFile> named = TraceFileNamed(file, firstFailure, error, warning);
        LogWarning(warning);
        if (named) return TraceWritten("trace file", *named, text);
        if (firstFailure)
            WriteHostLogLine("plvk-host: cannot open trace file " + error +
                             "; using the default trace output");
        TraceWritten("the default trace output", *DefaultTraceFile(), text);
        return ZqOutputFailed;
    } catch (const std::exception&) {
        return ZqNoMemory;
    }
}

void KeyedLogPacer::Note(const std::string& key, const std::string& line) {
    // Enough keys for a burst from many addresses, few enough to stay small.
    constexpr size_t MostKeys = 4096;
    auto now = std::chrono::steady_clock::now();
    size_t held = 0;
    {
        std::lock_guard lock(mutex_);
        auto found = seen_.find(key);
        if (found != seen_.end() && now - found->second.last < std::chrono::seconds(1)) {
            ++found->second.held;
            return;
        }
        if (found == seen_.end() && seen_.size() >= MostKeys) {
            std::erase_if(seen_, [now](const auto& entry) {
                return now - entry.second.last >= std::chrono::seconds(1);
            });
            // All of them within the second: the line waits with the rest.
            if (seen_.size() >= MostKeys) return;
        }
        Seen& entry = seen_[key];
        held = std::exchange(entry.held, 0);
        entry.last = now;
    }
    WriteHostLogLine(held == 0 ? line
                               : line + " (and " + std::to_string(held) +
                                     " more like it since the last such line)");
}

void KeyedLogPacer::WriteHeld(bool all) {
    auto now = std::chrono::steady_clock::now();
    std::vector<std::pair<std::string, size_t>> held;
    {
        std::lock_guard lock(mutex_);
        for (auto& [key, seen] : seen_) {
            if (seen.held == 0 || (!all && now - seen.last < std::chrono::seconds(1))) continue;
            held.emplace_back(key, std::exchange(seen.held, 0));
        }
    }
    for (const auto& [key, count] : held)
        WriteHostLogLine("plvk-host: " + std::to_string(count) + " more like the last line for " +
                         key + " not written");
}

}  // namespace plvk
