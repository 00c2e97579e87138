#include "plvk-host/output/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include "plvk-host/base/error_text.h"
#include "plvk-host/base/timestamp.h"
#include "zq_host.h"

namespace {

std::mutex outputMutex;
std::shared_ptr<OutputFile> hostLog;
std::shared_ptr<OutputFile> defaultTrace;
// A null entry marks a name that could not be opened, so it is logged once.
std::map<std::string, std::shared_ptr<OutputFile>, std::less<>> namedTraceFiles;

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
std::shared_ptr<OutputFile> NamedTraceFile(std::string_view name, bool& firstFailure,
                                           std::string& error, std::string& warning) {
    std::lock_guard lock(outputMutex);
    auto found = namedTraceFiles.find(name);
    if (found != namedTraceFiles.end()) return found->second;
    std::shared_ptr<OutputFile> file = OpenOutputFile(std::string(name), error, warning);
    firstFailure = !file;
    namedTraceFiles.emplace(name, file);
    return file;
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
    // Nonblocking, so that a FIFO without a reader cannot hold the open.
    int fd = ::open(path.c_str(),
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
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        error = quoted + ": not a regular file";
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

HostLogRoute HostLogRouteOf(const HostSettings& settings) {
    if (settings.logToSyslog) return HostLogRoute::Syslog;
    return settings.logFile.empty() ? HostLogRoute::StandardError : HostLogRoute::File;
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
        namedTraceFiles.clear();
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
    {
        std::lock_guard lock(outputMutex);
        hostLog = std::move(newLog);
        defaultTrace = std::move(newTrace);
        namedTraceFiles.clear();
    }
    for (const std::string& warning : warnings) LogWarning(warning);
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
        std::shared_ptr<OutputFile> named = NamedTraceFile(file, firstFailure, error, warning);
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
