// plvk-load: many loopback connections to a plvk-host or a region program,
// each sending WPX requests and checking every reply against its own request.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "load_options.h"
#include "plvk-host/base/error_text.h"
#include "wpx_wire.h"

using namespace plvk;

namespace load {
namespace {

using Clock = std::chrono::steady_clock;

// A run gives up on replies that have not come this long after the last one.
constexpr auto StallLimit = std::chrono::seconds(10);
// A counted run stops at this, whatever is left.
constexpr auto CountedRunLimit = std::chrono::seconds(MaxSeconds);

// Latencies in ns: 64 buckets for each power of two, under 2% error.
struct Histogram {
    // Six bits give the 64 steps within a power of two. The 64 << 6 = 4096 slots cover any
    // uint64_t: the largest value lands in slot 3775.
    static constexpr int SubBits = 6;
    std::vector<uint64_t> counts = std::vector<uint64_t>(64 << SubBits);
    uint64_t total = 0;
    uint64_t max = 0;
};

// Values below 64 have a bucket each. Above that the leading bit picks a group and the next six
// bits the place in it. 1000 is 10 bits wide, so shift is 3, and (4 << 6) + ((1000 >> 3) & 63) =
// 256 + 61 = 317.
size_t BucketOf(uint64_t value) {
    if (value < (1u << Histogram::SubBits)) return value;
    int shift = static_cast<int>(std::bit_width(value)) - 1 - Histogram::SubBits;
    return (static_cast<size_t>(shift + 1) << Histogram::SubBits) +
           ((value >> shift) & ((1u << Histogram::SubBits) - 1));
}

// The inverse of BucketOf: the largest value that falls into the bucket. For 317 the shift is 3
// and sub is 61, so the result is (126 << 3) - 1 = 1007, the top of 1000 to 1007. For the highest
// bucket in use the shift wraps to 0, and subtracting 1 gives the largest uint64_t.
uint64_t BucketTop(size_t bucket) {
    if (bucket < (1u << Histogram::SubBits)) return bucket;
    size_t shift = (bucket >> Histogram::SubBits) - 1;
    uint64_t sub = bucket & ((1u << Histogram::SubBits) - 1);
    return (((1u << Histogram::SubBits) + sub + 1) << shift) - 1;
}

// Takes no lock: each thread records into the histogram of its own ThreadResult, and SummaryOf
// merges them afterwards.
void Record(Histogram& histogram, uint64_t value) {
    histogram.counts[BucketOf(value)] += 1;
    histogram.total += 1;
    histogram.max = std::max(histogram.max, value);
}

uint64_t PercentileOf(const Histogram& histogram, double fraction) {
    if (histogram.total == 0) return 0;
    // The rank counts from 1. For 100 values the 0.99 percentile is 98.01 cut to 98, plus 1, so
    // the 99th smallest.
    uint64_t rank = static_cast<uint64_t>(fraction * static_cast<double>(histogram.total - 1)) + 1;
    uint64_t seen = 0;
    for (size_t bucket = 0; bucket < histogram.counts.size(); ++bucket) {
        seen += histogram.counts[bucket];
        // The bucket's top may lie above anything recorded, so the exact maximum limits it.
        // Otherwise p99 could be printed larger than max.
        if (seen >= rank) return std::min(BucketTop(bucket), histogram.max);
    }
    return histogram.max;
}

// Replies by status code, 100 to 999.
using StatusCounts = std::array<uint64_t, 1000>;

// One set per thread, so plain integers do. sent counts requests when they are queued, not when
// they leave the socket, and Reconnect takes back those it will queue again. In this way answered
// equals sent at the end of a run without losses.
struct Counts {
    StatusCounts statuses{};
    uint64_t sent = 0;
    uint64_t answered = 0;
    uint64_t mismatched = 0;
    uint64_t lost = 0;
    uint64_t connectionErrors = 0;
    uint64_t disconnects = 0;
    uint64_t reconnects = 0;  // connections opened again after the server closed them
    uint64_t resent = 0;      // requests sent again on them
};

// Request content: a window of one random block chosen by connection and
// request, stamped with both numbers, so that a reply carrying another
// request's content is seen by one memcmp.
struct ContentSource {
    std::string block;
    size_t window = 0;
};

// Expects at least one size, which the option parser guarantees.
ContentSource ContentSourceFor(const std::vector<size_t>& sizes) {
    ContentSource source;
    size_t largest = *std::max_element(sizes.begin(), sizes.end());
    // The minimum of 4096 gives small contents many different starting points, and keeps the
    // modulo in WindowOf from dividing by zero when the only size is 0.
    source.window = std::max<size_t>(largest, 4096);
    // Two windows long: a start is below one window and a size is at most one window, so a view
    // from any start fits without wrapping round.
    source.block.resize(2 * source.window);
    // A fixed seed: every run sends the same contents, so runs compare.
    std::mt19937_64 random(0x504C564B);  // NOLINT(cert-msc51-cpp)
    for (char& byte : source.block) byte = static_cast<char>(random());
    return source;
}

std::string_view WindowOf(const ContentSource& source, uint32_t connection, uint64_t request,
                          size_t size) {
    // The result is a view into source.block, so the source must outlive it. The start depends
    // only on the connection and the request, which lets the check find the expected bytes again
    // without storing them.
    uint64_t seed = wpx::ContentSeed(connection, static_cast<uint32_t>(request));
    return std::string_view(source.block).substr(seed % source.window, size);
}

uint64_t StampOf(uint32_t connection, uint64_t request) {
    // The shift binds before the ^, so the connection's number sits above bit 40 and the request's
    // below it. Connection 1, request 5 gives 2^40 + 5. The numbers stay apart while requests are
    // fewer than 2^40.
    return uint64_t{connection} << 40 ^ request;
}

// Straight into out, so that the tool's own copies stay out of its figures.
void AppendRequest(std::string& out, const ContentSource& source, uint32_t connection,
                   uint64_t request, size_t size) {
    // The window is shared and read-only, so the stamp cannot go there. It is written over the
    // copy in out, at the first bytes of the content, which are found by counting size back from
    // the end. Contents shorter than 8 bytes get only part of the stamp, and size 0 gets none.
    wpx::AppendRequest(out, WindowOf(source, connection, request, size));
    uint64_t stamp = StampOf(connection, request);
    std::memcpy(out.data() + out.size() - size, &stamp, std::min(size, sizeof stamp));
}

// Keys a kv connection uses in turn: a long run overwrites them, so the
// region's store stays small, and a GET that returns the value before the
// last PUT is caught.
constexpr uint64_t KvKeys = 64;

// Request 2N on a connection stores pair N's content under its key, request
// 2N + 1 reads it back.
void AppendKvRequest(std::string& out, const ContentSource& source, uint32_t connection,
                     uint64_t request, size_t size) {
    // Requests 0 and 1 use key 0, requests 2 and 3 key 1, and request 128 starts pair 64, which
    // comes back to key 0. The connection's number in the key keeps connections from overwriting
    // one another.
    std::string key =
        "/kv/load-" + std::to_string(connection) + "-" + std::to_string(request / 2 % KvKeys);
    if (request % 2 == 1) {
        out += "GET " + key + " WPX/1.0\r\n\r\n";
        return;
    }
    out += "PUT " + key + " WPX/1.0\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
    // Both the window and the stamp use the pair's number and not the request's, because the GET
    // that follows is checked against the same number.
    out += WindowOf(source, connection, request / 2, size);
    uint64_t stamp = StampOf(connection, request / 2);
    std::memcpy(out.data() + out.size() - size, &stamp, std::min(size, sizeof stamp));
}

// Rebuilds what AppendRequest or AppendKvRequest sent: the stamp first, then the window behind it.
// The two sides must change together. The callers compare the length before this, since the size
// is taken from the content itself; empty content matches.
bool ContentMatches(const ContentSource& source, uint32_t connection, uint64_t request,
                    std::string_view content) {
    uint64_t stamp = StampOf(connection, request);
    size_t stamped = std::min(content.size(), sizeof stamp);
    return std::memcmp(content.data(), &stamp, stamped) == 0 &&
           content.substr(stamped) ==
               WindowOf(source, connection, request, content.size()).substr(stamped);
}

// The time is taken when the request is put into the buffer, so a latency includes any wait behind
// a full socket.
struct InFlight {
    uint64_t request;
    Clock::time_point queuedAt;
};

// Belongs to one thread and is used without locks. There is no destructor that closes anything: fd
// and ssl are released by CloseConnection, which Finish calls once.
struct Connection {
    int fd = -1;
    SSL* ssl = nullptr;  // with --tls
    bool handshakeDone = false;
    uint64_t requestsHere = 0;  // sent on this connection since it was opened
    uint32_t index = 0;
    bool connected = false;
    bool finished = false;
    // Also the number of the next request. The requests in flight are consecutive and end at
    // queued - 1, which is what Reconnect relies on when it steps back.
    uint64_t queued = 0;  // requests put into out so far
    std::deque<InFlight> inFlight;
    std::string out;
    // Bytes of out that are already handed over. It goes back to 0 together with clearing out.
    size_t outSent = 0;
    std::string in;
    // This connection's place in its thread's vector, carried in the epoll events. index counts
    // over the whole run instead.
    uint32_t slot = 0;
    uint32_t fruitlessReconnects = 0;  // in a row, without a reply between them
};

// Shared by the threads. The options, the content, the times and the TLS context are set before
// the threads start and only read after that; firstFault needs faultLock, and opened is atomic.
struct Run {
    const Options& options;
    ContentSource content;
    Clock::time_point start;
    Clock::time_point sendUntil;
    Clock::time_point hardStop;
    std::mutex faultLock;
    std::string firstFault;
    SSL_CTX* tls = nullptr;  // with --tls
    std::atomic<uint64_t> opened{0};
};

void NoteFault(Run& run, const std::string& fault) {
    // Only the first fault is kept, since later ones are often its consequences. The counts still
    // show how many there were.
    std::lock_guard<std::mutex> lock(run.faultLock);
    if (run.firstFault.empty()) run.firstFault = fault;
}

// Which content a request carries or expects back: a PUT and its GET share one.
uint64_t ContentNumber(const Run& run, uint64_t request) {
    return run.options.region == Region::Kv ? request / 2 : request;
}

size_t SizeFor(const Run& run, const Connection& connection, uint64_t request) {
    // The connection's index shifts the start, so connections do not send the same size in step.
    // With the default sizes connection 1 sends 64, 1024, 65536, then 0. The reply check calls
    // this again, so the result may depend only on the index and the request.
    const std::vector<size_t>& sizes = run.options.sizes;
    return sizes[(connection.index + ContentNumber(run, request)) % sizes.size()];
}

// The pipeline is the first limit, then the single request of --connection-per-request, then the
// run's count or its time. For a timed run the clock is read on each call, so queueing stops soon
// after the time is up.
bool MayQueueMore(const Run& run, const Connection& connection) {
    if (connection.inFlight.size() >= run.options.pipeline) return false;
    if (run.options.connectionPerRequest && connection.requestsHere != 0) return false;
    if (run.options.requests != 0) return connection.queued < run.options.requests;
    return Clock::now() < run.sendUntil;
}

// Only fills the buffer and the list of requests in flight; FlushOut has to follow to send
// anything. Replies are matched to requests by order alone, so requests must be added to both in
// the same order.
void QueueRequests(Run& run, Connection& connection, Counts& counts) {
    while (MayQueueMore(run, connection)) {
        uint64_t request = connection.queued++;
        auto append = run.options.region == Region::Kv ? AppendKvRequest : AppendRequest;
        append(connection.out, run.content, connection.index, request,
               SizeFor(run, connection, request));
        connection.inFlight.push_back({request, Clock::now()});
        connection.requestsHere += 1;
        counts.sent += 1;
    }
}

// Leaves connection.fd holding a closed number, so the caller must either mark the connection
// finished or open it again. Closing the socket also takes it out of the epoll set.
void CloseConnection(Connection& connection) {
    if (connection.ssl != nullptr) {
        // A close_notify the server need not wait for: it has answered all.
        if (connection.handshakeDone) SSL_shutdown(connection.ssl);
        // SSL_set_fd leaves the socket to its caller, so SSL_free does not close it and close has
        // to follow.
        SSL_free(connection.ssl);
        connection.ssl = nullptr;
    }
    close(connection.fd);
}

// Takes the oldest entry of this thread's error queue and drops the rest, so that a later failure
// is not explained by this one.
std::string TlsErrorText() {
    unsigned long error = ERR_get_error();
    ERR_clear_error();
    const char* reason = error != 0 ? ERR_reason_error_string(error) : nullptr;
    return reason != nullptr ? reason : "TLS error";
}

enum class TlsStep { Done, Wait, Failed };

// After an SSL call that did not succeed: whether to wait for the socket.
TlsStep TlsStepAfter(SSL* ssl, int result) {
    // SSL_get_error also looks at the thread's error queue, so callers clear it before the SSL
    // call and come here directly after it. Either direction can be wanted by either call, because
    // TLS may have to read in order to write.
    int kind = SSL_get_error(ssl, result);
    if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) return TlsStep::Wait;
    return TlsStep::Failed;
}

// Ends a connection for good, and only the first call counts. Requests still in flight become
// lost. failed adds a connection error; a wrong reply passes false because it is already counted
// as a mismatch.
void Finish(Connection& connection, Counts& counts, bool failed) {
    if (connection.finished) return;
    connection.finished = true;
    counts.lost += connection.inFlight.size();
    connection.inFlight.clear();
    if (failed) counts.connectionErrors += 1;
    CloseConnection(connection);
}

// False when the connection failed; the cause is noted.
bool FlushOut(Run& run, Connection& connection) {
    // With TLS this loop sends the whole buffer or returns, so the plain loop after it then finds
    // nothing to do. True is also returned while bytes are left over: they stay in out, and the
    // next writable event brings Serve back here.
    while (connection.ssl != nullptr && connection.outSent < connection.out.size()) {
        size_t sent = 0;
        ERR_clear_error();
        int result = SSL_write_ex(connection.ssl, connection.out.data() + connection.outSent,
                                  connection.out.size() - connection.outSent, &sent);
        if (result == 1) {
            connection.outSent += sent;
            continue;
        }
        // OpenSSL expects the same bytes again after a wait. They are still at outSent, but out
        // may have grown and moved in memory by then, which the mode set in ClientContext allows.
        if (TlsStepAfter(connection.ssl, result) == TlsStep::Wait) return true;
        NoteFault(run, "connection " + std::to_string(connection.index) +
                           ": TLS write: " + TlsErrorText());
        return false;
    }
    while (connection.outSent < connection.out.size()) {
        ssize_t sent = send(connection.fd, connection.out.data() + connection.outSent,
                            connection.out.size() - connection.outSent, MSG_NOSIGNAL);
        if (sent > 0) {
            connection.outSent += static_cast<size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && errno == EAGAIN) return true;
        NoteFault(run,
                  "connection " + std::to_string(connection.index) + ": send: " + ErrorText(errno));
        return false;
    }
    // Reached only when the whole buffer is sent. Clearing it sooner would drop the unsent tail.
    connection.out.clear();
    connection.outSent = 0;
    return true;
}

// The code of a "WPX/1.0 NNN text" status line, or 0 when it is not one.
int StatusCodeOf(std::string_view line) {
    // The prefix is 8 characters and the code 3, so 11 is the shortest line. "WPX/1.0 200" passes,
    // while "WPX/1.0 2000" fails at position 11, which must be a blank. Codes below 100 give 0 as
    // well, so a valid result fits as an index into StatusCounts.
    if (!line.starts_with("WPX/1.0 ") || line.size() < 11) return 0;
    if (line.size() > 11 && line[11] != ' ') return 0;
    int code = 0;
    for (char c : line.substr(8, 3)) {
        if (c < '0' || c > '9') return 0;
        code = code * 10 + (c - '0');
    }
    return code >= 100 ? code : 0;
}

// The length is compared before the content, because ContentMatches takes its size from the
// content it is given.
std::string EchoReplyFault(const Run& run, const Connection& connection, uint64_t request,
                           const wpx::ReplyFrame& frame, std::string_view content) {
    size_t size = SizeFor(run, connection, request);
    if (frame.statusLine != wpx::OkStatusLine)
        return "status line \"" + std::string(frame.statusLine) + "\"";
    if (frame.contentType != wpx::DefaultContentType)
        return "Content-Type \"" + std::string(frame.contentType) + "\"";
    if (frame.contentLength != size)
        return "Content-Length " + std::to_string(frame.contentLength) + ", sent " +
               std::to_string(size);
    if (!ContentMatches(run.content, connection.index, request, content))
        return "content differs from the request's";
    return {};
}

// A PUT answers 200 without content; its GET 200 with what the PUT stored.
std::string KvReplyFault(const Run& run, const Connection& connection, uint64_t request,
                         const wpx::ReplyFrame& frame, std::string_view content) {
    // Even requests are PUTs and odd ones GETs, as AppendKvRequest sends them.
    const char* method = request % 2 == 0 ? "PUT" : "GET";
    if (StatusCodeOf(frame.statusLine) != 200)
        return std::string(method) + ": status line \"" + std::string(frame.statusLine) + "\"";
    // A PUT's reply must be empty. It then passes the content check below with nothing to compare,
    // so that message can only concern a GET.
    size_t size = request % 2 == 0 ? 0 : SizeFor(run, connection, request);
    if (frame.contentLength != size)
        return std::string(method) + ": Content-Length " + std::to_string(frame.contentLength) +
               ", expected " + std::to_string(size);
    if (!ContentMatches(run.content, connection.index, request / 2, content))
        return "GET: content differs from the PUT's";
    return {};
}

// Empty when the reply at the start of bytes answers the oldest request in
// flight.
std::string ReplyFault(const Run& run, const Connection& connection, const wpx::ReplyFrame& frame,
                       std::string_view bytes) {
    // The order matters: a malformed frame is refused before its fields are used, and an empty
    // list before front() is called on it. The caller makes sure that a complete frame's content
    // has arrived in full.
    if (frame.status == wpx::FrameStatus::Malformed) return "malformed reply";
    if (connection.inFlight.empty()) return "reply without a request";
    if (StatusCodeOf(frame.statusLine) == 0)
        return "bad status line \"" + std::string(frame.statusLine) + "\"";
    uint64_t request = connection.inFlight.front().request;
    std::string_view content = bytes.substr(frame.headerLength, frame.contentLength);
    switch (run.options.region) {
    case Region::Echo:
        return EchoReplyFault(run, connection, request, frame, content);
    case Region::Kv:
        return KvReplyFault(run, connection, request, frame, content);
    case Region::Any:
        return {};
    }
    return {};
}

// Takes every complete reply from in; false when the connection was given up.
bool TakeReplies(Run& run, Connection& connection, Counts& counts, Histogram& latencies) {
    // Counts the bytes used, and in is cut once after the loop. rest is a view into in, so erasing
    // inside the loop would pull the bytes from under it and move the remainder for each reply.
    size_t taken = 0;
    for (;;) {
        std::string_view rest = std::string_view(connection.in).substr(taken);
        wpx::ReplyFrame frame = wpx::ReplyFrameOf(rest);
        if (frame.status == wpx::FrameStatus::Incomplete) break;
        // The header is whole but part of the content is still to come. The frame is read again
        // from its start when more arrives.
        if (frame.status == wpx::FrameStatus::Complete && rest.size() < frame.TotalLength()) break;
        std::string fault = ReplyFault(run, connection, frame, rest);
        if (!fault.empty()) {
            std::string where = "connection " + std::to_string(connection.index) + ": ";
            if (!connection.inFlight.empty()) {
                where += "request " + std::to_string(connection.inFlight.front().request) + ": ";
                // Removes the request that was answered wrongly, so that Finish does not count it
                // as lost as well as mismatched.
                connection.inFlight.pop_front();
            }
            counts.mismatched += 1;
            NoteFault(run, where + fault);
            // After one wrong reply the order of the rest cannot be relied on, so the connection
            // ends. Returning false tells Serve not to touch it further.
            Finish(connection, counts, false);
            return false;
        }
        auto latency = Clock::now() - connection.inFlight.front().queuedAt;
        Record(latencies,
               static_cast<uint64_t>(
                   std::chrono::duration_cast<std::chrono::nanoseconds>(latency).count()));
        connection.inFlight.pop_front();
        counts.answered += 1;
        // A reply shows that the server is working again, so the count of reconnects in vain
        // starts over.
        connection.fruitlessReconnects = 0;
        counts.statuses[static_cast<size_t>(StatusCodeOf(frame.statusLine))] += 1;
        taken += frame.TotalLength();
    }
    connection.in.erase(0, taken);
    return true;
}

// A connection that sends the first half of a request and goes away, with a
// close and a reset in turn, so that the host sees conversations end
// mid-message beside the checked ones. Failing to connect is a fault.
void DisconnectMidMessage(Run& run, Counts& counts) {
    // Numbers the attempt before it is made, so a failed one counts too. That lets the loop in
    // Serve move on. Each thread numbers its own.
    uint64_t number = counts.disconnects++;
    const Options& options = run.options;
    // Unlike the checked connections this socket blocks, so the calling thread serves nothing else
    // until it is done.
    int fd = socket(options.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&options.address),
                          options.addressLength) != 0) {
        NoteFault(run, "mid-message connection " + std::to_string(number) +
                           ": connect: " + ErrorText(errno));
        counts.connectionErrors += 1;
        if (fd >= 0) close(fd);
        return;
    }
    size_t size = options.sizes[number % options.sizes.size()];
    std::string bytes = wpx::RequestBytes(std::string(size, 'x'));
    send(fd, bytes.data(), bytes.size() / 2, MSG_NOSIGNAL);
    if (number % 2 == 1) {
        // Lingering switched on with a time of 0 makes close send a reset and drop unsent data.
        // Odd numbers do this; even ones close normally.
        linger reset{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    close(fd);
}

// True once nothing more will be queued. Replies may still be outstanding, so callers that end a
// connection look at inFlight too.
bool AllSent(const Run& run, const Connection& connection) {
    if (run.options.requests != 0) return connection.queued >= run.options.requests;
    return Clock::now() >= run.sendUntil;
}

enum class Arrival { More, Ended };

// Reads what has arrived; Ended when the server closed or the socket failed
// (errno then holds the cause, 0 for an orderly close).
Arrival ReadIn(Connection& connection) {
    // Reads until the socket has no more. The socket is watched edge-triggered, so bytes left
    // behind would cause no further event.
    char buffer[65536];
    while (connection.ssl != nullptr) {
        size_t got = 0;
        ERR_clear_error();
        int result = SSL_read_ex(connection.ssl, buffer, sizeof buffer, &got);
        if (result == 1) {
            connection.in.append(buffer, got);
            continue;
        }
        int kind = SSL_get_error(connection.ssl, result);
        if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) return Arrival::More;
        // Folds the TLS outcomes into errno. The server's close_notify, or an end without an
        // errno, becomes 0; a system error keeps its own value; a protocol error becomes EPROTO,
        // which EndByServer does not take for a server that closed.
        errno = kind == SSL_ERROR_ZERO_RETURN || (kind == SSL_ERROR_SYSCALL && errno == 0)
                    ? 0
                    : (kind == SSL_ERROR_SYSCALL ? errno : EPROTO);
        ERR_clear_error();
        return Arrival::Ended;
    }
    for (;;) {
        ssize_t got = recv(connection.fd, buffer, sizeof buffer, 0);
        if (got > 0) {
            connection.in.append(buffer, static_cast<size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) return Arrival::More;
        // recv leaves errno alone when it returns 0, so an old value would pass for the cause.
        if (got == 0) errno = 0;
        return Arrival::Ended;
    }
}

bool StartConnection(Run& run, Connection& connection, int epoll, uint32_t slot);

// A server that closes every connection at once would be reconnected to for
// the whole run; this many in a row without a reply is a fault.
constexpr uint32_t MostFruitlessReconnects = 100;

// The connection again, from its first unanswered request: a kv GET's PUT
// goes again with it, since another region may answer the new connection.
// False when it could not be opened again.
bool Reconnect(Run& run, Connection& connection, Counts& counts, int epoll) {
    // Counted before the attempt and reset by TakeReplies. The 101st reconnect in a row without a
    // reply is refused.
    if (++connection.fruitlessReconnects > MostFruitlessReconnects) {
        NoteFault(run, "connection " + std::to_string(connection.index) + ": closed " +
                           std::to_string(MostFruitlessReconnects) + " times without a reply");
        return false;
    }
    uint64_t first =
        connection.inFlight.empty() ? connection.queued : connection.inFlight.front().request;
    // Clears the lowest bit to step back from a GET to its PUT. With 7 queued and 5 and 6 in
    // flight in the kv region, first is 5 and from is 4.
    uint64_t from = run.options.region == Region::Kv ? first & ~uint64_t{1} : first;
    // In that example sent drops by 3 and answered by 1, for the PUT that had its reply. Requests
    // 4 to 6 are then queued and counted again, so the two totals can still meet.
    counts.sent -= connection.queued - from;
    counts.answered -= first - from;
    counts.resent += connection.queued - from;
    counts.reconnects += 1;
    connection.queued = from;
    connection.inFlight.clear();
    connection.out.clear();
    connection.outSent = 0;
    // Part of a reply from the old connection would be read as the start of the new one's first
    // reply.
    connection.in.clear();
    connection.connected = false;
    CloseConnection(connection);
    if (StartConnection(run, connection, epoll, connection.slot)) return true;
    NoteFault(run, "connection " + std::to_string(connection.index) + ": " + ErrorText(errno));
    return false;
}

// Decides what the end of a connection means. It is expected only after an orderly close with
// nothing in flight, no partial reply and no more to send. Otherwise --reconnect opens the
// connection again while the run lasts, provided the server closed or reset it; without that the
// end is a fault.
void EndByServer(Run& run, Connection& connection, Counts& counts, int error, int epoll) {
    bool expected = error == 0 && connection.inFlight.empty() && connection.in.empty() &&
                    AllSent(run, connection);
    bool closedByServer = error == 0 || error == ECONNRESET || error == EPIPE;
    if (!expected && run.options.reconnect && closedByServer && Clock::now() < run.hardStop) {
        if (Reconnect(run, connection, counts, epoll)) return;
        Finish(connection, counts, true);
        return;
    }
    if (!expected)
        NoteFault(run, "connection " + std::to_string(connection.index) + ": " +
                           (error == 0 ? std::string("closed by the server") : ErrorText(error)) +
                           " with " + std::to_string(connection.inFlight.size()) +
                           " replies outstanding");
    Finish(connection, counts, !expected);
}

// The client's side of the handshake as far as it goes now; false when it
// failed, the cause noted.
bool Handshake(Run& run, Connection& connection) {
    // True also when the handshake has to wait for the server, so the caller looks at
    // handshakeDone to tell the two apart. The handshake goes on at the next event.
    ERR_clear_error();
    int result = SSL_connect(connection.ssl);
    if (result == 1) {
        connection.handshakeDone = true;
        return true;
    }
    if (TlsStepAfter(connection.ssl, result) == TlsStep::Wait) return true;
    NoteFault(run, "connection " + std::to_string(connection.index) +
                       ": TLS handshake: " + TlsErrorText());
    return false;
}

// --connection-per-request: the answered connection closes and the next
// request goes on a new one.
void OpenAgain(Run& run, Connection& connection, Counts& counts, int epoll) {
    // Only connection state is reset here. queued goes on counting, so request numbers and
    // contents continue across the connections.
    CloseConnection(connection);
    connection.connected = false;
    connection.in.clear();
    if (StartConnection(run, connection, epoll, connection.slot)) return;
    NoteFault(run, "connection " + std::to_string(connection.index) + ": " + ErrorText(errno));
    connection.fd = -1;
    Finish(connection, counts, true);
}

// Carries one connection as far as it can go now: finish connecting, shake hands, read and check
// replies, then queue and send. Replies come first because they make room in the pipeline for new
// requests. Each path that closes or reopens the connection returns at once, since the state used
// further down is then gone.
void Serve(Run& run, Connection& connection, uint32_t events, Counts& counts, Histogram& latencies,
           int epoll) {
    if (!connection.connected) {
        int error = 0;
        socklen_t length = sizeof error;
        // A non-blocking connect reports its result here and not through the connect call.
        getsockopt(connection.fd, SOL_SOCKET, SO_ERROR, &error, &length);
        // While a host restarts, a connection being opened again may be refused, so that is tried
        // again within the limit. A first connection has a count of 0 here, and its refusal is a
        // fault.
        if (error != 0 && run.options.reconnect && connection.fruitlessReconnects != 0 &&
            Clock::now() < run.hardStop) {
            if (!Reconnect(run, connection, counts, epoll)) Finish(connection, counts, true);
            return;
        }
        if (error != 0) {
            NoteFault(run, "connection " + std::to_string(connection.index) +
                               ": connect: " + ErrorText(error));
            Finish(connection, counts, true);
            return;
        }
        // The socket is connected once it can be written to; other events before that are ignored.
        if ((events & EPOLLOUT) == 0) return;
        connection.connected = true;
    }
    if (connection.ssl != nullptr && !connection.handshakeDone && !Handshake(run, connection)) {
        Finish(connection, counts, true);
        return;
    }
    if (connection.ssl != nullptr && !connection.handshakeDone) return;
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
        Arrival arrival = ReadIn(connection);
        // errno is saved before the calls below can change it; EndByServer needs the cause ReadIn
        // left there.
        int error = errno;
        if (!TakeReplies(run, connection, counts, latencies)) return;
        // Comes before the test for the end of the connection, so a server that closes after its
        // reply is not reported. requestsHere tells a connection that was answered from one that
        // has not sent anything yet.
        if (run.options.connectionPerRequest && connection.inFlight.empty() &&
            connection.requestsHere != 0 && !AllSent(run, connection)) {
            OpenAgain(run, connection, counts, epoll);
            return;
        }
        uint64_t every = run.options.disconnectEvery;
        // Keeps the dropped connections at one for each `every` replies of this thread: with 250
        // answers and a value of 100 there should be 2. It is a loop because one read may bring
        // many replies.
        while (every != 0 && counts.disconnects < counts.answered / every)
            DisconnectMidMessage(run, counts);
        if (arrival == Arrival::Ended) {
            EndByServer(run, connection, counts, error, epoll);
            return;
        }
    }
    // Runs on each event after the handshake. The first writable event starts the sending in this
    // way, and later ones continue a buffer that did not fit.
    QueueRequests(run, connection, counts);
    if (!FlushOut(run, connection)) {
        Finish(connection, counts, true);
        return;
    }
    if (AllSent(run, connection) && connection.inFlight.empty()) Finish(connection, counts, false);
}

// A non-blocking socket connecting to the target, watched by epoll.
bool StartConnection(Run& run, Connection& connection, int epoll, uint32_t slot) {
    const Options& options = run.options;
    // Returns before the connection is established: Serve learns the outcome from an event. False
    // leaves errno for the caller's message when a system call failed.
    connection.fd =
        socket(options.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (connection.fd < 0) return false;
    int one = 1;
    // Turns off the delay that joins small packets, which would otherwise show up in the latencies
    // of small requests.
    setsockopt(connection.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    connection.slot = slot;
    connection.handshakeDone = false;
    connection.requestsHere = 0;
    if (run.tls != nullptr) {
        connection.ssl = SSL_new(run.tls);
        if (connection.ssl == nullptr || SSL_set_fd(connection.ssl, connection.fd) != 1)
            return false;
        // The name sent to the server is fixed. It is checked against the certificate only when
        // --ca is given, because the context verifies nothing without it.
        SSL_set_tlsext_host_name(connection.ssl, "localhost");
        if (!options.ca.empty()) SSL_set1_host(connection.ssl, "localhost");
    }
    // Counts attempts, including those that fail to connect. Relaxed order is enough, since the
    // total is read after the threads are joined.
    run.opened.fetch_add(1, std::memory_order_relaxed);
    int connected = connect(connection.fd, reinterpret_cast<const sockaddr*>(&options.address),
                            options.addressLength);
    // EINPROGRESS is the normal answer of a non-blocking connect.
    if (connected != 0 && errno != EINPROGRESS) return false;
    epoll_event event{};
    // Both directions are watched edge-triggered from the start, so the registration need not
    // change as output fills and drains. In return ReadIn and FlushOut must go on until the socket
    // would block, or the connection would hang.
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    // The slot and not a pointer travels with the event; DriveConnections uses it as an index into
    // its vector.
    event.data.u32 = slot;
    return epoll_ctl(epoll, EPOLL_CTL_ADD, connection.fd, &event) == 0;
}

struct ThreadResult {
    Counts counts;
    Histogram latencies;
};

// Ends the connections that are still open. One that has sent its share and has its replies ends
// quietly; the others note the reason, and their requests in flight are counted as lost.
void GiveUp(Run& run, std::vector<Connection>& connections, Counts& counts, const char* why) {
    for (Connection& connection : connections) {
        if (connection.finished) continue;
        if (!connection.inFlight.empty() || !AllSent(run, connection))
            NoteFault(run, "connection " + std::to_string(connection.index) + ": " + why);
        Finish(connection, counts, !connection.inFlight.empty());
    }
}

// The whole work of one thread: it opens its share of the connections, then waits for events and
// hands each to Serve until the last connection is finished. If epoll_create1 fails, each
// connection is finished with that error and the loop ends at its first test, before epoll_wait is
// reached.
void DriveConnections(Run& run, std::vector<Connection>& connections, ThreadResult& result) {
    int epoll = epoll_create1(EPOLL_CLOEXEC);
    for (uint32_t slot = 0; slot < connections.size(); ++slot) {
        if (epoll >= 0 && StartConnection(run, connections[slot], epoll, slot)) continue;
        NoteFault(
            run, "connection " + std::to_string(connections[slot].index) + ": " + ErrorText(errno));
        Finish(connections[slot], result.counts, true);
    }
    Clock::time_point lastProgress = Clock::now();
    epoll_event events[256];
    for (;;) {
        size_t open = std::count_if(connections.begin(), connections.end(),
                                    [](const Connection& c) { return !c.finished; });
        if (open == 0) break;
        Clock::time_point now = Clock::now();
        // GiveUp leaves no connection open, so the loop ends on its next round.
        if (now >= run.hardStop) GiveUp(run, connections, result.counts, "run time limit reached");
        if (now - lastProgress >= StallLimit)
            GiveUp(run, connections, result.counts, "no reply for 10 s");
        // Waits at most 50 ms, so the time limits are looked at even when no event comes.
        int ready = epoll_wait(epoll, events, 256, 50);
        for (int i = 0; i < ready; ++i) {
            Connection& connection = connections[events[i].data.u32];
            if (!connection.finished)
                Serve(run, connection, events[i].events, result.counts, result.latencies, epoll);
        }
        // Idle connections of a timed run get no event once the time is up.
        for (Connection& connection : connections)
            if (!connection.finished && connection.connected && connection.inFlight.empty() &&
                AllSent(run, connection))
                Finish(connection, result.counts, false);
        // Any event counts as progress, not only a reply, so a slow transfer of a large content
        // does not look like a stall.
        if (ready > 0) lastProgress = Clock::now();
    }
    if (epoll >= 0) close(epoll);
}

// Raises the descriptor limit as far as the hard limit allows; false when
// that is still too few for the connections.
bool EnoughDescriptors(uint32_t connections) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    // 10000 connections ask for 10064. The margin leaves room for other descriptors, such as the
    // standard streams and one epoll descriptor per thread.
    rlim_t needed = connections + 64;
    if (limit.rlim_cur >= needed) return true;
    // Only the soft limit can be raised without privileges, and only up to the hard one, so asking
    // for more is pointless.
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed) return false;
    limit.rlim_cur = needed;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Serves both kinds of run. RunLoad leaves the idle fields at 0 and HoldIdle the request counts,
// which lets Clean judge either without knowing which it was.
struct Summary {
    Counts counts;
    Histogram latencies;
    double seconds = 0;
    std::string firstFault;
    uint64_t opened = 0;  // connections, each a handshake with --tls
    uint64_t idleHeld = 0;
    uint64_t idleClosed = 0;  // by the server while held
};

Summary SummaryOf(const std::vector<ThreadResult>& results, double seconds) {
    // Call it only after the threads have ended, since it reads their results without a lock.
    // Adding up the buckets gives percentiles over the whole run, which averaging the threads'
    // percentiles would not.
    Summary summary;
    summary.seconds = seconds;
    for (const ThreadResult& result : results) {
        summary.counts.sent += result.counts.sent;
        summary.counts.answered += result.counts.answered;
        summary.counts.mismatched += result.counts.mismatched;
        summary.counts.lost += result.counts.lost;
        summary.counts.connectionErrors += result.counts.connectionErrors;
        summary.counts.disconnects += result.counts.disconnects;
        summary.counts.reconnects += result.counts.reconnects;
        summary.counts.resent += result.counts.resent;
        for (size_t code = 0; code < summary.counts.statuses.size(); ++code)
            summary.counts.statuses[code] += result.counts.statuses[code];
        for (size_t i = 0; i < summary.latencies.counts.size(); ++i)
            summary.latencies.counts[i] += result.latencies.counts[i];
        summary.latencies.total += result.latencies.total;
        // The largest latency of the run is the largest of the threads' and not their sum.
        summary.latencies.max = std::max(summary.latencies.max, result.latencies.max);
    }
    return summary;
}

// Decides the exit status and the "ok" field. In the "any" region a reply counts as answered
// whatever its status code, so error codes alone do not make a run fail. An idle run has sent
// nothing and is judged by its connection errors and closed connections.
bool Clean(const Summary& summary) {
    const Counts& counts = summary.counts;
    return counts.mismatched == 0 && counts.lost == 0 && counts.connectionErrors == 0 &&
           counts.answered == counts.sent && summary.idleClosed == 0;
}

std::string SizesText(const std::vector<size_t>& sizes) {
    std::string text;
    for (size_t size : sizes) {
        if (!text.empty()) text += ',';
        text += std::to_string(size);
    }
    return text;
}

// "200 N, 404 M" in text, "{"200": N, "404": M}" in JSON.
std::string StatusesText(const StatusCounts& statuses, bool json) {
    // Goes through the codes in rising order and leaves out those without a reply. Without any,
    // the JSON form is an empty object and the text form "none".
    std::string text;
    for (size_t code = 0; code < statuses.size(); ++code) {
        if (statuses[code] == 0) continue;
        if (!text.empty()) text += ", ";
        // Appended piece by piece: GCC 12 warns falsely on a chain of + here.
        if (json) text += '"';
        text += std::to_string(code);
        text += json ? "\": " : " ";
        text += std::to_string(statuses[code]);
    }
    if (json) return "{" + text + "}";
    return text.empty() ? "none" : text;
}

void PrintIdleSummary(const Options& options, const Summary& summary) {
    // Both formats are filled from the one argument list below, so their fields must keep the same
    // order and types. The last %s carries the verdict in JSON and is empty in text.
    const char* format =
        options.json ? "{\"target\": \"%s\", \"idle\": %u, \"held\": %llu, \"closed_by_server\": "
                       "%llu, \"connection_errors\": %llu, \"seconds\": %.3f, \"ok\": %s}\n"
                     : "plvk-load: %s, %u idle connections: %llu held, %llu closed by the server, "
                       "%llu failed to connect, over %.3f s%s\n";
    std::printf(format, options.target.c_str(), options.idle,
                static_cast<unsigned long long>(summary.idleHeld),
                static_cast<unsigned long long>(summary.idleClosed),
                static_cast<unsigned long long>(summary.counts.connectionErrors), summary.seconds,
                options.json ? (Clean(summary) ? "true" : "false") : "");
}

void PrintSummary(const Options& options, const Summary& summary) {
    if (options.idle != 0) return PrintIdleSummary(options, summary);
    const Counts& counts = summary.counts;
    // The rate counts answers and not requests sent. The test avoids a division by zero.
    double rate = summary.seconds > 0 ? static_cast<double>(counts.answered) / summary.seconds : 0;
    // Latencies are recorded in nanoseconds and printed in microseconds.
    double p50 = static_cast<double>(PercentileOf(summary.latencies, 0.50)) / 1000;
    double p99 = static_cast<double>(PercentileOf(summary.latencies, 0.99)) / 1000;
    double max = static_cast<double>(summary.latencies.max) / 1000;
    std::string region(RegionName(options.region));
    if (options.json) {
        // The fragment brings its own trailing comma, so the object stays valid when it is left
        // out for the other regions.
        std::string statuses = options.region == Region::Any
                                   ? "\"statuses\": " + StatusesText(counts.statuses, true) + ", "
                                   : "";
        std::printf(
            "{\"target\": \"%s\", \"region\": \"%s\", \"connections\": %u, \"pipeline\": %u, "
            "\"threads\": %u, "
            "\"sizes\": [%s], \"sent\": %llu, \"answered\": %llu, \"mismatched\": %llu, "
            "\"lost\": %llu, \"connection_errors\": %llu, \"disconnects\": %llu, "
            "\"reconnects\": %llu, \"resent\": %llu, \"opened\": %llu, \"seconds\": %.3f, "
            "\"requests_per_second\": %.1f, \"latency_us\": {\"p50\": %.1f, \"p99\": %.1f, "
            "\"max\": %.1f}, %s\"ok\": %s}\n",
            options.target.c_str(), region.c_str(), options.connections, options.pipeline,
            options.threads, SizesText(options.sizes).c_str(),
            static_cast<unsigned long long>(counts.sent),
            static_cast<unsigned long long>(counts.answered),
            static_cast<unsigned long long>(counts.mismatched),
            static_cast<unsigned long long>(counts.lost),
            static_cast<unsigned long long>(counts.connectionErrors),
            static_cast<unsigned long long>(counts.disconnects),
            static_cast<unsigned long long>(counts.reconnects),
            static_cast<unsigned long long>(counts.resent),
            static_cast<unsigned long long>(summary.opened), summary.seconds, rate, p50, p99, max,
            statuses.c_str(), Clean(summary) ? "true" : "false");
        return;
    }
    // The echo region's first line as it always was, for the scripts that read it.
    std::string regionText = options.region == Region::Echo ? "" : ", region " + region;
    std::printf("plvk-load: %s%s, %u connections, pipeline %u, %u threads, sizes %s\n",
                options.target.c_str(), regionText.c_str(), options.connections, options.pipeline,
                options.threads, SizesText(options.sizes).c_str());
    std::printf(
        "requests: %llu sent, %llu answered, %llu mismatched, %llu lost; connection errors: %llu\n",
        static_cast<unsigned long long>(counts.sent),
        static_cast<unsigned long long>(counts.answered),
        static_cast<unsigned long long>(counts.mismatched),
        static_cast<unsigned long long>(counts.lost),
        static_cast<unsigned long long>(counts.connectionErrors));
    if (options.region == Region::Any)
        std::printf("statuses: %s\n", StatusesText(counts.statuses, false).c_str());
    if (options.disconnectEvery != 0)
        std::printf("connections dropped mid-message: %llu\n",
                    static_cast<unsigned long long>(counts.disconnects));
    if (options.reconnect)
        std::printf(
            "connections closed by the server and opened again: %llu; requests sent "
            "again: %llu\n",
            static_cast<unsigned long long>(counts.reconnects),
            static_cast<unsigned long long>(counts.resent));
    if (options.connectionPerRequest)
        std::printf("connections: %llu opened, %.1f/s%s\n",
                    static_cast<unsigned long long>(summary.opened),
                    summary.seconds > 0 ? static_cast<double>(summary.opened) / summary.seconds : 0,
                    options.tls ? " (a TLS handshake each)" : "");
    std::printf("throughput: %.1f requests/s over %.3f s\n", rate, summary.seconds);
    std::printf("latency: p50 %.1f us, p99 %.1f us, max %.1f us\n", p50, p99, max);
}

// Connections that send nothing, for what an idle conversation costs the
// server: all opened, then held, then checked that the server kept them.
Summary HoldIdle(const Options& options, SSL_CTX* tls) {
    // Opens its connections one at a time on blocking sockets and stops at the first that fails,
    // but still holds and checks those already open. With TLS each handshake is completed before
    // the next connection starts.
    Summary summary;
    Clock::time_point start = Clock::now();
    std::vector<pollfd> held;
    std::vector<SSL*> sessions;
    for (uint32_t i = 0; i < options.idle; ++i) {
        int fd = socket(options.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&options.address),
                              options.addressLength) != 0) {
            if (summary.firstFault.empty())
                summary.firstFault =
                    "idle connection " + std::to_string(i) + ": connect: " + ErrorText(errno);
            summary.counts.connectionErrors += 1;
            if (fd >= 0) close(fd);
            break;
        }
        if (tls != nullptr) {
            SSL* ssl = SSL_new(tls);
            if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1 || SSL_connect(ssl) != 1) {
                if (summary.firstFault.empty())
                    summary.firstFault = "idle connection " + std::to_string(i) +
                                         ": TLS handshake: " + TlsErrorText();
                summary.counts.connectionErrors += 1;
                // SSL_free accepts null, so this also covers a failed SSL_new.
                SSL_free(ssl);
                close(fd);
                break;
            }
            sessions.push_back(ssl);
        }
        // Input is watched as well as a close: the client has sent nothing, so on a plain
        // connection anything that arrives is unexpected.
        held.push_back({fd, POLLIN | POLLRDHUP, 0});
    }
    summary.idleHeld = held.size();
    if (!options.json) std::printf("plvk-load: holding %zu idle connections\n", held.size());
    (void)std::fflush(stdout);
    // Counts from the start, so the time spent opening is part of the given seconds. If opening
    // took longer, this returns at once.
    std::this_thread::sleep_until(start + std::chrono::seconds(options.seconds));
    // A TLS 1.3 server's session tickets are bytes to read, not a close.
    for (SSL* ssl : sessions) {
        char byte = 0;
        size_t got = 0;
        int fd = SSL_get_fd(ssl);
        int flags = fcntl(fd, F_GETFL);
        // A blocking read would wait here for a server that is rightly silent.
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        // OpenSSL handles the tickets inside the read and then wants more, which is the sign of a
        // connection still open. Other failures count as closed by the server.
        if (SSL_read_ex(ssl, &byte, 1, &got) != 1 && SSL_get_error(ssl, 0) != SSL_ERROR_WANT_READ)
            summary.idleClosed += 1;
        // An error left in the queue would mislead SSL_get_error for the next session.
        ERR_clear_error();
        SSL_free(ssl);
    }
    if (tls != nullptr) {
        summary.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        for (const pollfd& connection : held) close(connection.fd);
        if (summary.idleClosed != 0 && summary.firstFault.empty())
            summary.firstFault =
                std::to_string(summary.idleClosed) + " idle connections were closed by the server";
        return summary;
    }
    // A timeout of 0 takes one look at the present state without waiting. Entries where nothing
    // happened keep revents at 0.
    poll(held.data(), held.size(), 0);
    for (const pollfd& connection : held) {
        if (connection.revents != 0) summary.idleClosed += 1;
        close(connection.fd);
    }
    if (summary.idleClosed != 0 && summary.firstFault.empty())
        summary.firstFault = std::to_string(summary.idleClosed) +
                             " idle connections were closed or answered by the server";
    summary.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return summary;
}

// The client context of --tls: the server verified against --ca, when given,
// and named "localhost" as the README's test certificate is.
SSL_CTX* ClientContext(const Options& options, std::string& error) {
    // The caller owns the returned context and frees it. On failure null is returned, and error
    // holds the message.
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr) {
        error = "--tls: " + TlsErrorText();
        return nullptr;
    }
    // Partial writes let SSL_write_ex report what it has sent of a large buffer and not hold back
    // until the whole is gone. The moving buffer is needed because a Connection's out may be
    // reallocated before a write is repeated.
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // The error text is fetched before the context is freed, while the queue still holds the
    // cause.
    auto failed = [&](const std::string& what) {
        error = what + ": " + TlsErrorText();
        SSL_CTX_free(context);
        return nullptr;
    };
    if (!options.ca.empty()) {
        if (SSL_CTX_load_verify_locations(context, options.ca.c_str(), nullptr) != 1)
            return failed("--ca " + options.ca);
        // Makes the handshake fail when the server's certificate does not verify. The host name is
        // added for each connection in StartConnection.
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    }
    if (!options.cert.empty()) {
        if (SSL_CTX_use_certificate_chain_file(context, options.cert.c_str()) != 1)
            return failed("--cert " + options.cert);
        // Loading the key may succeed although it belongs to another certificate, so the pair is
        // checked here and not left to fail in each handshake.
        if (SSL_CTX_use_PrivateKey_file(context, options.key.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_check_private_key(context) != 1)
            return failed("--key " + options.key);
    }
    return context;
}

Summary RunLoad(const Options& options, SSL_CTX* tls) {
    // The empty braces stand for the two times set below, the lock and the first fault. run is a
    // local that the threads refer to, so they must be joined before this function returns.
    Run run{options, ContentSourceFor(options.sizes), Clock::now(), {}, {}, {}, {}};
    run.tls = tls;
    run.sendUntil = run.start + std::chrono::seconds(options.seconds);
    // A timed run of 30 s stops queueing at 30 and waits for late replies until 40. A counted run
    // has only the fixed limit.
    run.hardStop = options.requests != 0 ? run.start + CountedRunLimit : run.sendUntil + StallLimit;
    std::vector<std::vector<Connection>> shares(options.threads);
    for (uint32_t i = 0; i < options.connections; ++i) {
        Connection connection;
        connection.index = i;
        // Dealt out in turn, so the shares differ by at most one: 5 connections on 2 threads give
        // 0, 2, 4 and 1, 3. Connection 4 then has index 4 but slot 2.
        shares[i % options.threads].push_back(std::move(connection));
    }
    // Sized before the first thread starts, so the references the threads hold stay valid and each
    // writes only its own element.
    std::vector<ThreadResult> results(options.threads);
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < options.threads; ++t)
        threads.emplace_back([&, t] { DriveConnections(run, shares[t], results[t]); });
    for (std::thread& thread : threads) thread.join();
    // Measured after the join, so it covers the slowest thread, including its connecting and the
    // wait for its last replies.
    double seconds = std::chrono::duration<double>(Clock::now() - run.start).count();
    Summary summary = SummaryOf(results, seconds);
    // Read without the lock, as the threads have ended.
    summary.firstFault = run.firstFault;
    summary.opened = run.opened.load();
    return summary;
}

}  // namespace
}  // namespace load

int main(int argc, char** argv) {
    load::Options options;
    std::string error = load::OptionsError(argc, argv, options);
    if (!error.empty()) {
        (void)std::fprintf(stderr, "plvk-load: %s\nTry 'plvk-load --help'.\n", error.c_str());
        return 2;
    }
    // Help and version are tested before anything else because the parser returns early for them,
    // with the remaining options unchecked.
    if (options.help) {
        (void)std::fputs(load::UsageText(), stdout);
        return 0;
    }
    if (options.version) {
        (void)std::printf("plvk-load %s\n", PLVK_HOST_VERSION);
        return 0;
    }
    // A checked command line has one of the two at 0, so the larger is the number this run will
    // open.
    uint32_t connections = std::max(options.connections, options.idle);
    if (!load::EnoughDescriptors(connections)) {
        (void)std::fprintf(
            stderr, "plvk-load: the descriptor limit is too low for %u connections\n", connections);
        return 2;
    }
    // Stays null without --tls, which the run functions take to mean plain connections.
    // SSL_CTX_free below accepts null too.
    SSL_CTX* tls = nullptr;
    if (options.tls) {
        std::string tlsError;
        tls = load::ClientContext(options, tlsError);
        if (tls == nullptr) {
            (void)std::fprintf(stderr, "plvk-load: %s\n", tlsError.c_str());
            return 2;
        }
    }
    load::Summary summary =
        options.idle != 0 ? load::HoldIdle(options, tls) : load::RunLoad(options, tls);
    SSL_CTX_free(tls);
    // The summary goes to stdout and the first fault to stderr, so the --json output stays a
    // single object for a program that reads it.
    load::PrintSummary(options, summary);
    (void)std::fflush(stdout);
    if (!summary.firstFault.empty())
        (void)std::fprintf(stderr, "plvk-load: first fault: %s\n", summary.firstFault.c_str());
    // The status follows the counts and not the presence of a fault text.
    return load::Clean(summary) ? 0 : 1;
}
