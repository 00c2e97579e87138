// Where the host log and trace output go: stderr or regular files opened for
// appending, readable by their owner only, or syslog(3) for the host log. Every line or dump is
// handed to write(2) whole, so that lines of concurrent conversations never mix.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "plvk-host/config/config.h"

namespace plvk {

// Closes an owned descriptor when the last writer lets go of it.
struct OutputFile {
    OutputFile(int descriptor, bool ownsDescriptor, std::string name)
        : fd(descriptor), owned(ownsDescriptor), path(std::move(name)) {}
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();
    int fd;
    bool owned;
    std::string path;  // empty for stderr and syslog
    bool toSyslog = false;
    // One bit for each errno a write has failed with, so each is reported once.
    std::atomic<uint64_t> failedCauses[2] = {};
};

// The regular file at path opened for appending (created 0600), or null with
// error set. A symbolic link, a directory, a FIFO or a device is refused.
// warning is set when the file is ours and others may read it.
std::shared_ptr<OutputFile> OpenOutputFile(const std::string& path, std::string& error,
                                           std::string& warning);

// Why no file can be made at path: its folder is missing, is not a folder, or
// the host may not write to it; empty when one can. Opens and creates nothing.
std::string FolderProblem(const std::string& path);

// Why OpenOutputFile would fail at path, as "\"PATH\": REASON" as it would
// say it, or empty; told from the file's status and the host's access to it
// and its folder, without opening or creating anything.
std::string OutputFileProblem(const std::string& path);

// The same for a directory trace files are to be made in, whose last step
// must not be a symbolic link.
std::string TraceDirectoryProblem(const std::string& directory);

// The most trace files control clients may keep open at once, whatever the
// host's descriptor limit; each is held only while a conversation uses it.
inline constexpr size_t MaxHeldTraceFiles = 64;

// Why name cannot be the name of a trace file a control client asks for
// (completing "\"NAME\" ..."), or empty: one plain, visible file name.
std::string TraceFileNameProblem(std::string_view name);

// Keeps open a trace file a control client named; shared, and the last owner
// to let go closes it (once no line is being written to it).
class TraceFileHold {
public:
    TraceFileHold(const TraceFileHold&) = delete;
    TraceFileHold& operator=(const TraceFileHold&) = delete;
    ~TraceFileHold();
    // DIRECTORY/NAME: the name trace lines for the file are written under.
    const std::string& Path() const {
        return path_;
    }

private:
    explicit TraceFileHold(std::string path) : path_(std::move(path)) {}
    friend std::shared_ptr<const TraceFileHold> HoldTraceFile(const std::string&, std::string_view,
                                                              std::string&, std::string&);
    std::string path_;
    bool counted_ = false;
};

// The file name in directory (whose path is trusted), shared with the holds
// on it already, or else opened as OpenOutputFile opens, and only when it is
// the host's own regular file with no other name: neither directory nor name
// may be a symbolic link. Null with error set when the name is refused, the
// file cannot be opened, or MaxHeldTraceFiles are held.
std::shared_ptr<const TraceFileHold> HoldTraceFile(const std::string& directory,
                                                   std::string_view name, std::string& error,
                                                   std::string& warning);

// Opens the host log and default trace output the settings name (stderr for
// none) and forgets the configuration's trace files, to be opened again on
// their next line; held ones stay. On failure nothing changes, error says why and failedKey names
// the setting ("log" or "trace-output").
bool ApplyOutputSettings(const HostSettings& settings, std::string& error, const char*& failedKey);

enum class HostLogRoute { StandardError, File, Syslog };

// Why syslog(3) would lose every line, as the socket at path (syslog's own,
// by default) takes no datagram connection; empty when it does.
std::string SyslogSocketProblem(const char* path = "/dev/log");

HostLogRoute HostLogRouteOf(const HostSettings& settings);

// Opens again, at their paths, the host log, default trace output and held
// trace files in use, and forgets the configuration's trace files, so that
// files renamed away are created anew. One that cannot be opened stays as it was; the reasons are
// returned.
std::vector<std::string> ReopenOutputFiles();

// The host log's time stamp of t: "YYYY-MM-DD HH:MM:SS +HHMM" in local time.
std::string HostLogStamp(std::time_t t);

// One host-log line: the time, a blank, the message and a line end; through
// syslog, the message alone without its "plvk-host: ". The first failure of
// each kind is reported on stderr.
bool WriteHostLogLine(std::string_view message);

// Host-log lines that anyone outside can cause, one a second at most for each
// key (a client's address), the next one saying how many were held back
// meanwhile: one client knocking again and again is logged once a second,
// and others beside it still are. Any thread.
class KeyedLogPacer {
public:
    void Note(const std::string& key, const std::string& line);
    // For each key whose second has passed since its last line, with lines
    // held back since: one line saying how many, so that a burst that has
    // ended is counted in the log too; for every key with some when all is
    // set (at the stop). Run about once a second.
    void WriteHeld(bool all = false);

private:
    struct Seen {
        std::chrono::steady_clock::time_point last;
        size_t held = 0;
    };
    std::mutex mutex_;
    std::unordered_map<std::string, Seen> seen_;
};

// Text already ending in a line end, to the named trace file or, for null,
// the default trace output. A file that cannot be opened is logged once and
// its output goes to the default trace output instead; the first write
// failure of each kind is logged.
int32_t WriteTraceText(const char* file, std::string_view text);

}  // namespace plvk
