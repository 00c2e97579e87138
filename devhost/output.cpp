/*
 * Keeps the host log, the default trace output and the named trace files, and appends text to
 * them. A writer takes a shared pointer under outputMutex and writes after releasing it, so
 * ApplyOutputSettings can swap the files during a write; an old descriptor closes with its last
 * holder. Until settings are applied, the log and the default trace go to stderr.
 */
#include "devhost/output.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <unistd.h>

#include "devhost/host_codes.h"
#include "devhost/timestamp.h"

namespace {

std::mutex outputMutex;
std::shared_ptr<OutputFile> hostLog;
std::shared_ptr<OutputFile> defaultTrace;
// A null entry marks a name that could not be opened, so it is logged once.
std::map<std::string, std::shared_ptr<OutputFile>, std::less<>> namedTraceFiles;

// Not owned, so descriptor 2 stays open when this object goes.
std::shared_ptr<OutputFile> StandardError() { return std::make_shared<OutputFile>(2, false); }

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
// error tell the first attempt's failure. A name already seen costs no copy.
std::shared_ptr<OutputFile> NamedTraceFile(std::string_view name, bool& firstFailure, std::string& error) {
    // Held while opening too, so two threads that name the same new file open it only once.
    std::lock_guard lock(outputMutex);
    auto found = namedTraceFiles.find(name);
    if (found != namedTraceFiles.end()) return found->second;
    std::shared_ptr<OutputFile> file = OpenOutputFile(std::string(name), error);
    firstFailure = !file;
    namedTraceFiles.emplace(name, file);
    return file;
}

bool WriteWhole(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        // A short write is continued: if 60 of 100 bytes were taken, the next turn writes the
        // other 40.
        text.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

}  // namespace

OutputFile::~OutputFile() {
    if (owned) ::close(fd);
}

std::shared_ptr<OutputFile> OpenOutputFile(const std::string& path, std::string& error) {
    // O_APPEND puts each write at the current end of the file, even when several descriptors have
    // it open.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "\"" + path + "\": " + std::strerror(errno);
        return nullptr;
    }
    // Until the object exists nothing owns fd, so a failed allocation has to close it by hand.
    try {
        return std::make_shared<OutputFile>(fd, true);
    } catch (const std::exception&) {
        ::close(fd);
        error = "\"" + path + "\": out of memory";
        return nullptr;
    }
}

bool ApplyOutputSettings(const HostSettings& settings, std::string& error, const char*& failedKey) {
    std::shared_ptr<OutputFile> log =
        settings.logFile.empty() ? StandardError() : OpenOutputFile(settings.logFile, error);
    failedKey = "log";
    if (!log) return false;
    std::shared_ptr<OutputFile> trace =
        settings.traceOutputFile.empty() ? StandardError() : OpenOutputFile(settings.traceOutputFile, error);
    failedKey = "trace-output";
    if (!trace) return false;
    failedKey = nullptr;
    std::lock_guard lock(outputMutex);
    hostLog = std::move(log);
    defaultTrace = std::move(trace);
    // Forgets the failed names as well, so each of them is tried once more.
    namedTraceFiles.clear();
    return true;
}

bool WriteHostLogLine(std::string_view message) {
    try {
        char stamp[32];
        LocalTimestampText(std::time(nullptr), stamp, sizeof stamp);
        std::string line;
        line.reserve(message.size() + TimestampLength + 2);
        line.append(stamp).append(" ").append(message).append("\n");
        return WriteWhole(HostLogFile()->fd, line);
    } catch (const std::exception&) {
        return false;
    }
}

int32_t WriteTraceText(const char* file, std::string_view text) {
    try {
        if (file == nullptr) return WriteWhole(DefaultTraceFile()->fd, text) ? ZqOk : ZqOutputFailed;
        bool firstFailure = false;
        std::string error;
        std::shared_ptr<OutputFile> named = NamedTraceFile(file, firstFailure, error);
        if (named) return WriteWhole(named->fd, text) ? ZqOk : ZqOutputFailed;
        // NamedTraceFile has released outputMutex by now; WriteHostLogLine locks it again and
        // would deadlock if it were still held.
        if (firstFailure) WriteHostLogLine("plvk-host: cannot open trace file " + error + "; using the default trace output");
        WriteWhole(DefaultTraceFile()->fd, text);
        // Tells the caller that the named file did not get the text, even though the default
        // output may have.
        return ZqOutputFailed;
    } catch (const std::exception&) {
        return ZqNoMemory;
    }
}
