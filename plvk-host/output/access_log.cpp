/*
 * Carries finished access-log lines from the threads that append them to a file or a syslog
 * socket, through one writer thread. Each appending thread fills a buffer in its own lane, and
 * HandOver queues that buffer under the lane's lock. Run wakes on a hand-over or a timeout,
 * collects the lanes' buffers, passes them to the current sink and gives their memory back as
 * spares. A slow destination costs lines, which are counted and reported, rather than time on the
 * appending threads. The sink can be swapped while all this runs; Stop does one last full
 * collection before it joins the writer.
 */
#include "plvk-host/output/access_log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iterator>
#include <utility>

#include "plvk-host/base/error_text.h"

namespace plvk {

namespace {

using Clock = std::chrono::steady_clock;

// Waits until fd may take more or deadline has passed; false then.
bool WritableBy(int fd, Clock::time_point deadline) {
    for (;;) {
        // The cast cuts toward zero, so with 0.9 ms left the deadline already counts as passed.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd watch{fd, POLLOUT, 0};
        // Sleeps are cut to 1000 ms, which keeps the value within poll's int whatever the
        // deadline; the loop then works out the rest anew.
        int ready = ::poll(&watch, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
        // An error or hang-up on fd also counts as ready: the caller's next write then meets the
        // error itself.
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

size_t LinesIn(std::string_view text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

class FileSink final : public AccessSink {
public:
    // Non-blocking mode lets a full pipe or similar answer EAGAIN, so that WriteAll can hold the
    // wait to its deadline. The flag belongs to the open file description, so descriptors
    // duplicated from this one share it.
    explicit FileSink(std::shared_ptr<OutputFile> file) : file_(std::move(file)) {
        int flags = ::fcntl(file_->fd, F_GETFL);
        if (flags >= 0) ::fcntl(file_->fd, F_SETFL, flags | O_NONBLOCK);
    }

    AccessWrite Write(std::string_view text, Clock::time_point deadline) override {
        // A line cut short by an earlier failure is ended first, so that
        // what follows starts a line of its own.
        if (brokenLine_) {
            int cause = WriteAll("\n", deadline);
            // Nothing of text was tried, so all its lines are lost; brokenLine_ stays set and the
            // next Write tries the newline again.
            if (cause != 0) return {LinesIn(text), cause};
            brokenLine_ = false;
        }
        size_t written = 0;
        int cause = WriteAll(text, deadline, &written);
        if (cause == 0) return {};
        // With "ab\ncd\n" and 4 bytes written, the last byte out is 'c': the line is broken, and
        // the rest, "d\n", counts it as the one dropped. With 3 written the last byte is '\n', so
        // nothing is broken and "cd\n" is the one dropped.
        brokenLine_ = written != 0 && text[written - 1] != '\n';
        return {LinesIn(text.substr(written)), cause};
    }

    std::string Name() const override {
        return "\"" + file_->path + "\"";
    }

    std::shared_ptr<AccessSink> Reopened(std::string& error, std::string& warning) override {
        // On failure this sink keeps its own open file and stays usable.
        std::shared_ptr<OutputFile> again = OpenOutputFile(file_->path, error, warning);
        if (!again) return nullptr;
        return std::make_shared<FileSink>(std::move(again));
    }

private:
    // 0, or the errno that stopped the write; written: how far it got.
    int WriteAll(std::string_view text, Clock::time_point deadline, size_t* written = nullptr) {
        size_t done = 0;
        int cause = 0;
        while (done < text.size()) {
            ssize_t count = ::write(file_->fd, text.data() + done, text.size() - done);
            if (count > 0) {
                done += static_cast<size_t>(count);
                continue;
            }
            if (count < 0 && errno == EINTR) continue;
            if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
                WritableBy(file_->fd, deadline))
                continue;
            // A write that returns 0 sets no errno, so EIO stands in; 0 here would read as
            // success.
            cause = count == 0 ? EIO : errno;
            break;
        }
        if (written != nullptr) *written = done;
        return cause;
    }

    std::shared_ptr<OutputFile> file_;
    bool brokenLine_ = false;
};

// "Mmm dd hh:mm:ss", as syslog(3) stamps a message, in local time.
std::string SyslogStamp(std::time_t t) {
    static constexpr const char* Months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    // The fallback has the same width and shape as a real stamp, so what parses the message still
    // finds the fields after it.
    if (localtime_r(&t, &tm) == nullptr) return "Jan  1 00:00:00";
    char text[32];
    (void)std::snprintf(text, sizeof text, "%s %2d %02d:%02d:%02d", Months[tm.tm_mon % 12],
                        tm.tm_mday % 100, tm.tm_hour % 100, tm.tm_min % 100, tm.tm_sec % 100);
    return text;
}

// Sends each line as one datagram over a socket it owns, opened by the first Send. Copying is
// deleted because two copies would close the same descriptor.
class SyslogSink final : public AccessSink {
public:
    explicit SyslogSink(std::string path) : path_(std::move(path)) {}
    SyslogSink(const SyslogSink&) = delete;
    SyslogSink& operator=(const SyslogSink&) = delete;
    ~SyslogSink() override {
        if (fd_ >= 0) ::close(fd_);
    }

    AccessWrite Write(std::string_view text, Clock::time_point deadline) override {
        AccessWrite result;
        while (!text.empty()) {
            // The newline is taken off, since the datagram's end marks the line's; a last piece
            // without one is still sent.
            size_t end = text.find('\n');
            std::string_view line = text.substr(0, end);
            text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
            int cause = Send(line, deadline);
            if (cause == 0) continue;
            ++result.dropped;
            result.cause = cause;
            // The destination is not taking lines: the rest go with this one.
            if (cause == EAGAIN || fd_ < 0) {
                // If the first of "a\nb\nc\n" meets EAGAIN, dropped is 1 plus the 2 lines left, 3
                // in all. An error that concerns one message and leaves the socket open costs just
                // that line.
                result.dropped += LinesIn(text);
                break;
            }
        }
        return result;
    }

    std::string Name() const override {
        return "syslog (" + path_ + ")";
    }

    std::shared_ptr<AccessSink> Reopened(std::string&, std::string&) override {
        // The new sink starts without a socket and connects at its first line, so this cannot
        // report a failed connection.
        return std::make_shared<SyslogSink>(path_);
    }

private:
    int Connect() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd_ < 0) return errno;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The terminating NUL must fit too: with a sun_path of 108 bytes, a path of 107 is taken
        // and one of 108 refused.
        if (path_.size() >= sizeof address.sun_path) return ENAMETOOLONG;
        std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            return 0;
        // Saved first, because close may change errno.
        int cause = errno;
        ::close(fd_);
        fd_ = -1;
        return cause;
    }

    // 0, or why the line was not sent. A syslog daemon that restarted is
    // connected to again once.
    int Send(std::string_view line, Clock::time_point deadline) {
        std::time_t now = std::time(nullptr);
        // The stamp is rendered again only when the second changes; the initial -1 makes the first
        // line render it.
        if (now != stampSecond_) {
            stamp_ = SyslogStamp(now);
            stampSecond_ = now;
        }
        // LOG_DAEMON | LOG_INFO.
        message_.assign("<30>").append(stamp_).append(" plvk-host-access[");
        message_.append(std::to_string(::getpid())).append("]: ").append(line);
        // The first round may find a connection whose daemon has gone; the second connects anew.
        // If that is refused too, fd_ is left at -1 and Write gives up the rest of its text.
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (fd_ < 0) {
                if (int cause = Connect(); cause != 0) return cause;
            }
            for (;;) {
                // MSG_NOSIGNAL turns a would-be SIGPIPE, which by default ends the process, into
                // an error code.
                ssize_t sent = ::send(fd_, message_.data(), message_.size(), MSG_NOSIGNAL);
                if (sent >= 0) return 0;
                if (errno == EINTR) continue;
                if ((errno == EAGAIN || errno == EWOULDBLOCK) && WritableBy(fd_, deadline))
                    continue;
                break;
            }
            // Both names become EAGAIN, the one value Write and FailureText test for.
            int cause = errno == EWOULDBLOCK ? EAGAIN : errno;
            if (cause != ECONNREFUSED && cause != ENOTCONN && cause != ECONNRESET) return cause;
            ::close(fd_);
            fd_ = -1;
        }
        return ECONNREFUSED;
    }

    std::string path_;
    int fd_ = -1;
    std::string message_;
    std::string stamp_;
    std::time_t stampSecond_ = -1;
};

// Numbers writers from 1, so the 0 in a fresh LaneCache matches none. A serial is compared instead
// of an address because a later writer could sit where a destroyed one was.
std::atomic<uint64_t> nextWriterSerial{1};

// The calling thread's lane of the writer it last appended through.
struct LaneCache {
    uint64_t serial = 0;
    void* lane = nullptr;
};
thread_local LaneCache laneCache;

std::atomic<AccessLogFormat> accessLogFormat{AccessLogFormat::Text};

std::string FailureText(const std::string& name, int cause) {
    std::string why = cause == EAGAIN ? "it takes no more for now" : ErrorText(cause);
    return "plvk-host: cannot write to the access log " + name + ": " + why +
           "; its lines are dropped and counted (plvk_access_log_dropped_total); further "
           "failures of this kind are not reported";
}

}  // namespace

// The holder only moves a few pointers: it is let run, and the scheduler
// asked once the wait grows.
void LaneLock::Wait() {
    // Returns once the lock has been seen free but does not take it; another thread may get there
    // first, so the caller has to try again.
    for (int spins = 0; held_.load(std::memory_order_relaxed); ++spins) {
#if defined(__x86_64__) || defined(__i386__)
        if (spins < 64) {
            __builtin_ia32_pause();
            continue;
        }
#endif
        std::this_thread::yield();
    }
}

std::atomic<bool> accessLogIsOn{false};

std::shared_ptr<AccessSink> FileAccessSink(std::shared_ptr<OutputFile> file) {
    return std::make_shared<FileSink>(std::move(file));
}

std::shared_ptr<AccessSink> SyslogAccessSink(std::string socketPath) {
    return std::make_shared<SyslogSink>(std::move(socketPath));
}

AccessLogWriter::AccessLogWriter(AccessLogLimits limits)
    : limits_(limits), serial_(nextWriterSerial.fetch_add(1)) {}

AccessLogWriter::~AccessLogWriter() {
    Stop();
}

void AccessLogWriter::SetSink(std::shared_ptr<AccessSink> sink) {
    std::lock_guard lock(sinkMutex_);
    // Checked under sinkMutex_, which Stop takes after setting stopped_: either the stop is seen
    // here, or Stop sees started_ and joins the thread.
    if (stopped_.load()) return;
    // When the log is turned off, the old sink is kept for one more WriteOut, so that lines
    // already appended still reach it.
    if (sink_ && !sink) retiring_ = sink_;
    sink_ = std::move(sink);
    if (started_ || !sink_) return;
    started_ = true;
    thread_ = std::thread([this] { Run(); });
}

std::shared_ptr<AccessSink> AccessLogWriter::Sink() const {
    std::lock_guard lock(sinkMutex_);
    return sink_;
}

// The usual path takes no lock. The cached pointer stays good because lanes_ holds each lane
// through a unique_ptr, which does not move the lane when the vector grows.
AccessLogWriter::Lane& AccessLogWriter::MyLane() {
    LaneCache& cache = laneCache;
    if (cache.serial == serial_) [[likely]] {
        return *static_cast<Lane*>(cache.lane);
    }
    return RegisterLane();
}

// Looks for the caller's lane before making one: the cache remembers a single writer, so a thread
// that alternates between two comes back here. A thread given the id of one that has ended takes
// over its lane.
[[gnu::noinline, gnu::cold]] AccessLogWriter::Lane& AccessLogWriter::RegisterLane() {
    std::thread::id me = std::this_thread::get_id();
    std::lock_guard lock(lanesMutex_);
    auto found =
        std::find_if(lanes_.begin(), lanes_.end(),
                     [me](const std::unique_ptr<Lane>& lane) { return lane->owner == me; });
    Lane* lane = nullptr;
    if (found != lanes_.end()) {
        lane = found->get();
    } else {
        lanes_.push_back(std::make_unique<Lane>());
        lane = lanes_.back().get();
        lane->owner = me;
        lane->filling.reserve(limits_.bufferBytes + 4096);
        // Must be no less than the two spares WriteOut allows, or its push_back would allocate
        // under the lane's lock.
        lane->spare.reserve(2);
    }
    laneCache = {serial_, lane};
    return *lane;
}

// Under the lane's lock, on the appending thread: never waits for the writer.
void AccessLogWriter::HandOver(Lane& lane) {
    // With a limit of 100 and 80 bytes queued, a buffer of 20 still goes in; one of 30 is dropped
    // whole, and its lines are counted. The older lines are the ones kept.
    if (lane.queuedBytes + lane.filling.size() > limits_.queuedBytes) {
        dropped_.fetch_add(lane.fillingLines, std::memory_order_relaxed);
        lane.filling.clear();
        lane.fillingLines = 0;
        return;
    }
    // Counted before the move, after which the string's size is unspecified.
    lane.queuedBytes += lane.filling.size();
    lane.queued.push_back({std::move(lane.filling), lane.fillingLines, &lane});
    lane.filling.clear();
    if (!lane.spare.empty()) {
        lane.filling.swap(lane.spare.back());
        lane.spare.pop_back();
    }
    lane.fillingLines = 0;
    // Only the first hand-over since the writer last cleared the flag notifies it. wakeMutex_ is
    // not taken here, so a notification can fall just before the writer sleeps; its timed wait
    // then picks the buffer up.
    if (!handedOver_.exchange(true)) wake_.notify_one();
}

void AccessLogWriter::Stop() {
    // Lines appended from here on are dropped: the lane's lock orders each
    // against the last collection.
    stopped_.store(true);
    {
        std::lock_guard lock(sinkMutex_);
        if (!started_) return;
    }
    {
        std::lock_guard lock(wakeMutex_);
        // A second caller returns at once, perhaps before the writer has finished.
        if (stopping_) return;
        stopping_ = true;
    }
    wake_.notify_one();
    // wakeMutex_ must be free by now: Run takes it again before it returns.
    if (thread_.joinable()) thread_.join();
}

void AccessLogWriter::Run() {
    Clock::time_point lastPartial = Clock::now();
    std::unique_lock lock(wakeMutex_);
    for (;;) {
        wake_.wait_for(lock, limits_.flushEvery,
                       [this] { return stopping_ || handedOver_.load(); });
        // Read before the collection, so the last round gathers everything; a stop that arrives
        // during a round is seen by the next wait.
        bool stopping = stopping_;
        // Cleared before Collect: a buffer queued during the collection sets it again and causes
        // another round. Clearing it afterwards would lose that wake-up.
        handedOver_.store(false);
        lock.unlock();
        Clock::time_point now = Clock::now();
        // Wake-ups by full buffers leave the filling ones alone until flushEvery has passed. With
        // 1 s, a wake-up at 0.9 s skips them, and without another they wait until about 1.9 s.
        bool partial = stopping || now - lastPartial >= limits_.flushEvery;
        if (partial) lastPartial = now;
        std::vector<Buffer> buffers = Collect(partial);
        WriteOut(buffers);
        ReportDrops(stopping);
        lock.lock();
        if (stopping) return;
    }
}

// However they were dropped, a destination that falls behind is told of in
// the host log: at once, then at most every dropReportEvery, and at the stop.
void AccessLogWriter::ReportDrops(bool stopping) {
    // Works on one reading of the counter; later drops fall to the next report. Totals of 5 and
    // then 12 are told as 5 lines, then as 7 since the last report, 12 in all.
    uint64_t dropped = dropped_.load(std::memory_order_relaxed);
    if (dropped == reportedDrops_) return;
    Clock::time_point now = Clock::now();
    bool first = reportedDrops_ == 0;
    if (!first && !stopping && now - dropsReportedAt_ < limits_.dropReportEvery) return;
    std::string name = reportedSink_ ? reportedSink_->Name() : std::string("(off)");
    WriteHostLogLine("plvk-host: " + std::to_string(dropped - reportedDrops_) +
                     " access-log lines dropped" +
                     (first ? std::string() : " since the last report") + ": the access log " +
                     name + " could not take them; " + std::to_string(dropped) +
                     " in all (plvk_access_log_dropped_total)");
    reportedDrops_ = dropped;
    dropsReportedAt_ = now;
}

// Every lane's buffers handed over, and with partial the ones still filling.
// Under a lane's lock only moves: nothing is allocated or freed there.
std::vector<AccessLogWriter::Buffer> AccessLogWriter::Collect(bool partial) {
    // The pointers are copied so that lanesMutex_ is not held while a lane's lock is awaited.
    std::vector<Lane*> lanes;
    {
        std::lock_guard lock(lanesMutex_);
        for (const std::unique_ptr<Lane>& lane : lanes_) lanes.push_back(lane.get());
    }
    std::vector<Buffer> buffers;
    for (Lane* lane : lanes) {
        std::vector<Buffer> queued;
        Buffer filling;
        filling.lane = lane;
        {
            std::lock_guard lock(lane->lock);
            queued.swap(lane->queued);
            // Bytes taken for writing no longer count against the lane's limit.
            lane->queuedBytes = 0;
            if (partial && !lane->filling.empty()) {
                filling.text.swap(lane->filling);
                filling.lines = std::exchange(lane->fillingLines, 0);
                // A spare the writer gave back, so that the next line needs
                // no allocation.
                if (!lane->spare.empty()) {
                    lane->filling.swap(lane->spare.back());
                    lane->spare.pop_back();
                }
            }
        }
        std::move(queued.begin(), queued.end(), std::back_inserter(buffers));
        // The filling buffer goes after the queued ones, which keeps each lane's lines in order.
        // Lanes follow one another, so lines of different threads need not be in order of time.
        if (!filling.text.empty()) buffers.push_back(std::move(filling));
    }
    return buffers;
}

void AccessLogWriter::WriteOut(std::vector<Buffer>& buffers) {
    // A reference of its own lets the writes run without sinkMutex_, so SetSink does not wait for
    // a slow destination.
    std::shared_ptr<AccessSink> sink;
    {
        std::lock_guard lock(sinkMutex_);
        sink = sink_ ? sink_ : retiring_;
        if (!sink_) retiring_.reset();
    }
    // Held rather than compared by address, which a new sink could reuse.
    if (sink != reportedSink_) {
        // This reference keeps a replaced sink alive until the next round notices the change.
        // Clearing the bits lets the new destination report its own failures.
        reportedSink_ = sink;
        reportedFailures_[0] = reportedFailures_[1] = 0;
    }
    // One deadline serves the whole batch: once it has passed, later writes are still tried but no
    // longer wait.
    Clock::time_point deadline = Clock::now() + limits_.stallLimit;
    for (Buffer& buffer : buffers) {
        // Without a sink the lines count as dropped with cause 0, which also keeps the report
        // below from using the null sink.
        AccessWrite write =
            sink ? sink->Write(buffer.text, deadline) : AccessWrite{buffer.lines, 0};
        if (write.dropped != 0) dropped_.fetch_add(write.dropped, std::memory_order_relaxed);
        // One bit for each errno from 1 to 127, in two words: 28 is bit 28 of the first, 111 is
        // bit 47 of the second. Anything else shares bit 0.
        unsigned bit =
            write.cause > 0 && write.cause < 128 ? static_cast<unsigned>(write.cause) : 0;
        uint64_t mask = uint64_t{1} << (bit % 64);
        if (write.cause != 0 && (reportedFailures_[bit / 64] & mask) == 0) {
            reportedFailures_[bit / 64] |= mask;
            WriteHostLogLine(FailureText(sink->Name(), write.cause));
        }
    }
    // Their memory goes back to the lanes: two spares each are enough for a
    // lane that fills a buffer between two collections. One grown by a long
    // line goes.
    for (Buffer& buffer : buffers) {
        if (buffer.text.capacity() > 2 * limits_.bufferBytes + 4096) continue;
        buffer.text.clear();
        Lane& lane = *buffer.lane;
        // The room for them was reserved with the lane: nothing is allocated under its lock.
        std::lock_guard lock(lane.lock);
        // A buffer not taken is freed with the vector, after the lock is released.
        if (lane.spare.size() < 2) lane.spare.push_back(std::move(buffer.text));
    }
}

AccessLogWriter& TheAccessLog() {
    // Never destroyed: a thread may still append at exit.
    static auto* log = new AccessLogWriter;
    return *log;
}

AccessLogFormat AccessLogFormatNow() {
    return accessLogFormat.load(std::memory_order_relaxed);
}

// A null sink alone does not mean failure: Off gives one too.
AccessSinkOpening OpenAccessSink(const AccessLogSettings& settings) {
    AccessSinkOpening opening;
    switch (settings.destination) {
    case AccessLogSettings::Destination::Off:
        break;
    case AccessLogSettings::Destination::Syslog:
        opening.sink = SyslogAccessSink();
        break;
    case AccessLogSettings::Destination::File:
        if (std::shared_ptr<OutputFile> file =
                OpenOutputFile(settings.file, opening.error, opening.warning))
            opening.sink = FileAccessSink(std::move(file));
        break;
    }
    return opening;
}

void InstallAccessLog(std::shared_ptr<AccessSink> sink, AccessLogFormat format) {
    accessLogFormat.store(format, std::memory_order_relaxed);
    // Must come before the move below, which empties sink.
    accessLogIsOn.store(sink != nullptr, std::memory_order_relaxed);
    TheAccessLog().SetSink(std::move(sink));
}

std::vector<std::string> ReopenAccessLog() {
    AccessLogWriter& log = TheAccessLog();
    // The old sink stays installed while the new one is opened, so a failure leaves the log
    // running. Lines still in the lanes at the swap go to the new sink.
    std::shared_ptr<AccessSink> sink = log.Sink();
    if (!sink) return {};
    std::string error, warning;
    std::shared_ptr<AccessSink> again = sink->Reopened(error, warning);
    if (!warning.empty()) WriteHostLogLine("plvk-host: warning: " + warning);
    if (!again)
        return {"cannot reopen the access log file " + error +
                "; still writing to the one open before"};
    log.SetSink(std::move(again));
    return {};
}

void StopAccessLog() {
    accessLogIsOn.store(false, std::memory_order_relaxed);
    // The global writer is never destroyed, so its destructor cannot do this: here the lines still
    // buffered are written out.
    TheAccessLog().Stop();
}

}  // namespace plvk
