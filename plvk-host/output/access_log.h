// Where access-log lines go and how they get there without holding up a
// worker loop. Each thread appends its lines to a lane of its own (a lock no
// other thread takes but for the few moves of each flush); a full lane buffer is
// handed to the writer thread, which also takes the partly filled ones every
// flush interval and does the system calls. A destination that is slow or
// full never blocks a loop: when the lane's queue is full, or a write fails,
// the lines are dropped and counted.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "plvk-host/config/log_settings.h"
#include "plvk-host/output/output.h"

namespace plvk {

// What one write of lines came to.
struct AccessWrite {
    size_t dropped = 0;  // lines not written whole
    int cause = 0;       // the errno that dropped them, 0 when none was
};

// One destination of whole lines, used by the writer thread alone.
class AccessSink {
public:
    virtual ~AccessSink() = default;
    // Writes text, whole lines each ending in "\n", waiting for a
    // destination that cannot take them now until deadline at most.
    virtual AccessWrite Write(std::string_view text,
                              std::chrono::steady_clock::time_point deadline) = 0;
    // What messages about it call it: "\"PATH\"" or "syslog".
    virtual std::string Name() const = 0;
    // The same destination opened again (a file renamed away is created
    // anew), or null with error set; a syslog sink gives itself.
    virtual std::shared_ptr<AccessSink> Reopened(std::string& error, std::string& warning) = 0;
};

// Appends to an open file (see OpenOutputFile); the descriptor is made
// nonblocking, so that one that cannot take more (a pipe nobody reads)
// drops lines rather than holding the writer.
std::shared_ptr<AccessSink> FileAccessSink(std::shared_ptr<OutputFile> file);
// One datagram a line, as syslog(3) sends them (facility daemon, level
// info, ident plvk-host-access), to the Unix socket at socketPath.
std::shared_ptr<AccessSink> SyslogAccessSink(std::string socketPath = "/dev/log");

// The lock of one lane: its thread takes it for each line, the writer for a
// few moves at each flush, so a wait is short and rare, and the line's cost
// is one exchange and one store.
class LaneLock {
public:
    // The names std::lock_guard calls.
    void lock() {  // NOLINT(readability-identifier-naming)
        while (held_.exchange(true, std::memory_order_acquire)) Wait();
    }
    void unlock() {  // NOLINT(readability-identifier-naming)
        held_.store(false, std::memory_order_release);
    }

private:
    void Wait();
    std::atomic<bool> held_{false};
};

struct AccessLogLimits {
    std::chrono::milliseconds flushEvery{200};
    size_t bufferBytes = 65536;  // a lane's buffer is handed over at this size
    // A lane's buffers waiting for the writer: half a second of a busy
    // worker's JSON lines, for a disk that stalls for a moment.
    size_t queuedBytes = size_t{4} << 20;
    // How long one flush waits for a destination that cannot take lines now.
    std::chrono::milliseconds stallLimit{250};
    // Lines dropped are told in the host log at most this often.
    std::chrono::seconds dropReportEvery{10};
};

class AccessLogWriter {
public:
    explicit AccessLogWriter(AccessLogLimits limits = {});
    AccessLogWriter(const AccessLogWriter&) = delete;
    AccessLogWriter& operator=(const AccessLogWriter&) = delete;
    ~AccessLogWriter();

    // From now on lines go to sink; lines buffered before still go to the
    // one before when sink is null. The writer thread starts at the first.
    void SetSink(std::shared_ptr<AccessSink> sink);
    std::shared_ptr<AccessSink> Sink() const;
    // One line on the calling thread's lane: render appends it, "\n" and
    // all, to the string it is given. Never waits for the writer.
    template <class Render>
    void Append(Render&& render) {
        Lane& lane = MyLane();
        std::lock_guard lock(lane.lock);
        if (stopped_.load(std::memory_order_relaxed)) [[unlikely]] {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        render(lane.filling);
        ++lane.fillingLines;
        if (lane.filling.size() >= limits_.bufferBytes) HandOver(lane);
    }
    // Writes every line appended so far and ends the writer thread; a line
    // appended later is dropped.
    void Stop();
    // Lines dropped since the start.
    uint64_t Dropped() const {
        return dropped_.load(std::memory_order_relaxed);
    }

private:
    struct Lane;
    struct Buffer {
        std::string text;
        size_t lines = 0;
        Lane* lane = nullptr;  // whose it was, to have its memory back
    };
    struct Lane {
        LaneLock lock;
        std::string filling;
        size_t fillingLines = 0;
        std::vector<Buffer> queued;
        size_t queuedBytes = 0;
        // Buffers the writer has written, their memory kept for the lane.
        std::vector<std::string> spare;
        std::thread::id owner;
    };

    Lane& MyLane();
    Lane& RegisterLane();
    void HandOver(Lane& lane);
    void Run();
    std::vector<Buffer> Collect(bool partial);
    void WriteOut(std::vector<Buffer>& buffers);
    void ReportDrops(bool stopping);

    const AccessLogLimits limits_;
    const uint64_t serial_;
    std::atomic<uint64_t> dropped_{0};
    std::atomic<bool> stopped_{false};

    mutable std::mutex sinkMutex_;
    std::shared_ptr<AccessSink> sink_;
    std::shared_ptr<AccessSink> retiring_;

    std::mutex lanesMutex_;
    std::vector<std::unique_ptr<Lane>> lanes_;

    std::mutex wakeMutex_;
    std::condition_variable wake_;
    std::atomic<bool> handedOver_{false};
    bool stopping_ = false;
    std::thread thread_;
    bool started_ = false;  // under sinkMutex_
    // Each errno a write has failed with since the sink was set, so that each
    // is reported once; only the writer thread touches it.
    uint64_t reportedFailures_[2] = {};
    std::shared_ptr<AccessSink> reportedSink_;
    // The drops told so far, and when; only the writer thread touches them.
    uint64_t reportedDrops_ = 0;
    std::chrono::steady_clock::time_point dropsReportedAt_{};
};

// The host's access log. On when [Log] access-log names a destination.
AccessLogWriter& TheAccessLog();
// Set while an access log is in force; read through AccessLogOn.
extern std::atomic<bool> accessLogIsOn;
// What the request path asks before it gathers anything for a line: a load,
// no call.
inline bool AccessLogOn() {
    return accessLogIsOn.load(std::memory_order_relaxed);
}
AccessLogFormat AccessLogFormatNow();

struct AccessSinkOpening {
    std::shared_ptr<AccessSink> sink;  // null: off, or error says why not
    std::string error;                 // "\"PATH\": REASON"
    std::string warning;               // what opening the file noticed
};

// The destination settings name, opened as OpenOutputFile opens a file.
AccessSinkOpening OpenAccessSink(const AccessLogSettings& settings);
// Puts sink (null: off) and format in force.
void InstallAccessLog(std::shared_ptr<AccessSink> sink, AccessLogFormat format);
// For log rotation: the file opened again at its path; why it could not be.
std::vector<std::string> ReopenAccessLog();
// Writes out everything and ends the writer: at the host's stop, once no
// loop runs.
void StopAccessLog();

}  // namespace plvk
