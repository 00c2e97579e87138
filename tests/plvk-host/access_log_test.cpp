/*
 * Checks the access log in two stages: first the functions that turn a request or conversation
 * into a text or JSON line, compared with exact expected output, then the writer that buffers such
 * lines and passes them to a file, pipe or syslog socket. The writer tests share one path: set
 * limits, set a sink, append, stop, then read the destination back and compare it with the drop
 * count. Stopping comes before the final reading because it writes out what is still buffered.
 * Where a flush must come without the stop, the test polls the file first.
 */
#include "plvk-host/output/access_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plvk-host/config/config.h"
#include "plvk-host/output/access_line.h"
#include "plvk-host/output/output.h"

using namespace plvk;

namespace {

using namespace std::chrono_literals;

// A file that can't be opened reads as empty text, so a caller that polls simply sees no lines
// yet.
std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Line ends are removed. Text after the last line end counts as a line too, and an empty text
// gives none.
std::vector<std::string> LinesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Sets TZ for a test and puts the one before back.
class ZoneScope {
public:
    explicit ZoneScope(const char* zone) {
        const char* previous = std::getenv("TZ");
        // Copied at once, because the setenv that follows may invalidate the pointer getenv
        // returned.
        if (previous != nullptr) saved_ = previous;
        setenv("TZ", zone, 1);
        // Makes the C library take up the new zone, since changing the variable alone need not
        // reach later local-time conversions.
        tzset();
    }
    ZoneScope(const ZoneScope&) = delete;
    ZoneScope& operator=(const ZoneScope&) = delete;
    ~ZoneScope() {
        if (saved_) {
            setenv("TZ", saved_->c_str(), 1);
        } else {
            // An unset TZ means the system's own zone while an empty one does not, so a variable
            // that was absent must be removed rather than set to "".
            unsetenv("TZ");
        }
        tzset();
    }

private:
    // Holds nothing when TZ was not set at all.
    std::optional<std::string> saved_;
};

// Both formats of each hostile byte: a text field stays one quoted field of
// printable ASCII, a JSON string stays one valid UTF-8 string.
TEST(AccessLineTest, ClientBytesCannotEndALineOrAField) {
    struct Row {
        const char* name;
        // A string with its own length, so that the NUL row keeps the bytes after its NUL.
        std::string input;
        const char* text;
        const char* json;
    };
    const Row rows[] = {
        {"plain", "/svc/a-b_c.d?x=1&y=%20", R"("/svc/a-b_c.d?x=1&y=%20")",
         R"("/svc/a-b_c.d?x=1&y=%20")"},
        {"blank", "a b", R"("a b")", R"("a b")"},
        {"quote", "a\"b", R"("a\"b")", R"("a\"b")"},
        {"backslash", "a\\b", R"("a\\b")", R"("a\\b")"},
        {"a quote escaped by the client", "\\\"", R"("\\\"")", R"("\\\"")"},
        {"CR LF", "a\r\nb", R"("a\x0d\x0ab")", R"("a\r\nb")"},
        {"tab", "a\tb", R"("a\x09b")", R"("a\tb")"},
        {"NUL", std::string("a\0b", 3), R"("a\x00b")", R"("a\u0000b")"},
        {"escape and DEL", "\x1b[2J\x7f", R"("\x1b[2J\x7f")", R"("\u001b[2J\u007f")"},
        {"UTF-8", "/caf\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x98\x80",
         R"("/caf\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x98\x80")",
         "\"/caf\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x98\x80\""},
        {"lone continuation byte", "a\x80z", R"("a\x80z")", R"("a\ufffdz")"},
        {"overlong slash", "\xc0\xaf", R"("\xc0\xaf")", R"("\ufffd\ufffd")"},
        {"surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")", R"("\ufffd\ufffd\ufffd")"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")",
         R"("\ufffd\ufffd\ufffd\ufffd")"},
        {"cut short at the end", "\xe2\x82", R"("\xe2\x82")", R"("\ufffd")"},
        {"cut short before ASCII", "\xf0\x9f\x98z", R"("\xf0\x9f\x98z")", R"("\ufffdz")"},
        {"a forged JSON member", "\",\"status\":500,\"x\":\"", R"("\",\"status\":500,\"x\":\"")",
         R"("\",\"status\":500,\"x\":\"")"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string text, json;
        AppendTextField(text, row.input);
        AppendJsonString(json, row.input);
        EXPECT_EQ(text, row.text);
        EXPECT_EQ(json, row.json);
    }
    std::string absent;
    AppendTextField(absent, std::nullopt);
    // The dash stands without quotes, which sets a missing field apart from the present ones
    // above, all of them quoted.
    EXPECT_EQ(absent, "-");
}

TEST(AccessLineTest, TheReplyStatusIsItsFirstLinesThreeDigits) {
    struct Row {
        std::string reply;
        std::optional<int> status;
    };
    // Exactly three digits count, so both "2000" and "20" are refused. The reason phrase may be
    // missing, as in the 404 row, where the line end follows the digits directly.
    const Row rows[] = {
        {"WPX/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", 200},
        {"WPX/1.0 503 Busy\r\n\r\n", 503},
        {"WPX/1.0 404\r\n\r\n", 404},
        {"WPX/1.0 2000 OK\r\n", std::nullopt},
        {"WPX/1.0 20 OK\r\n", std::nullopt},
        {"WPX/1.0 abc OK\r\n", std::nullopt},
        {"garbage", std::nullopt},
        {"", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.reply);
        EXPECT_EQ(ReplyStatusOf(row.reply.data(), row.reply.size()), row.status);
    }
    // A null reply gives no status even with a length beside it, so the pointer must be checked
    // before anything is read.
    EXPECT_EQ(ReplyStatusOf(nullptr, 10), std::nullopt);
}

TEST(AccessLineTest, TheMethodIsTheWordBeforeTheUri) {
    struct Row {
        std::string message;
        std::string uri;  // empty: framing found no request line
        std::string method;
    };
    // Blanks on both sides of the word are dropped, so the second row gives "GET". In the third
    // row the quote, backslash and control byte come back unchanged, as escaping is left to the
    // code that writes the line.
    const Row rows[] = {
        {"POST /echo WPX/1.0\r\n\r\n", "/echo", "POST"},
        {" \tGET \t /x WPX/1.0\r\n\r\n", "/x", "GET"},
        {"P\"O\\ST\x02 /m WPX/1.0\r\n\r\n", "/m", "P\"O\\ST\x02"},
        {"GARBAGE\r\n\r\n", "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message);
        std::string_view uri;
        // The URI must be a view into the message itself, not a copy: RequestMethodOf is given no
        // length, and the view's position is what tells it where the method ends. In "POST /echo"
        // the view starts at offset 5. Without a request line the view stays empty and so does the
        // method.
        if (!row.uri.empty())
            uri = std::string_view(row.message).substr(row.message.find(row.uri), row.uri.size());
        EXPECT_EQ(RequestMethodOf(row.message.data(), uri), row.method);
    }
}

// A POSIX zone string counts hours west of UTC, so "<+0530>-5:30" lies east: 18:22:45 UTC is
// written as 23:52:45 with +05:30. Milliseconds are padded to three digits, 7 becoming .007.
TEST(AccessLineTest, TheTimeHasMillisecondsAndTheZoneOffset) {
    struct Row {
        const char* zone;
        int64_t milliseconds;
        const char* text;
    };
    // Each a different second, so that no text cached in another zone is taken.
    const Row rows[] = {
        {"UTC0", 1798222964007, "2026-12-25T18:22:44.007+00:00"},
        {"<+0530>-5:30", 1798222965999, "2026-12-25T23:52:45.999+05:30"},
        {"<-0330>3:30", 1798222966120, "2026-12-25T14:52:46.120-03:30"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.zone);
        ZoneScope zone(row.zone);
        std::string out;
        AppendAccessTime(out, std::chrono::system_clock::time_point(
                                  std::chrono::milliseconds(row.milliseconds)));
        EXPECT_EQ(out, row.text);
    }
}

// The client is an IPv6 address, full of colons itself, so the JSON line must split off the port
// after the bracket: "2001:db8::7" and 50312. The quotes in the subject must come out escaped in
// both formats.
AccessConversation SampleConversation() {
    AccessConversation conversation;
    conversation.id = 17;
    conversation.client = "[2001:db8::7]:50312";
    conversation.listener = "127.0.0.1:8470";
    conversation.tls = "TLSv1.3";
    conversation.subject = "CN=client \"one\",O=Ex";
    return conversation;
}

TEST(AccessLineTest, RequestAndConversationLinesInBothFormats) {
    // The lines carry local time, so the zone is fixed to keep the expected text the same on every
    // machine.
    ZoneScope zone("UTC0");
    auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1798222967250));
    AccessRequest request;
    request.method = "POST";
    request.path = "/echo";
    request.bytesIn = 45;
    request.bytesOut = 62;
    request.status = 200;
    request.backend = "echo";
    request.region = 12us;
    request.total = 40us;
    // Method, path and status stay unset, as for a request that failed before they were known.
    // They must appear as dashes in text and as null in JSON.
    AccessRequest failed;
    failed.bytesIn = 30;
    failed.backend = std::nullopt;
    failed.result = -5;
    failed.error = "failure";
    // In order: 3 requests, 120 bytes in, 186 bytes out, the duration, then how the conversation
    // ended and the detail.
    AccessEnd end{3, 120, 186, 2500000us, "timeout", "receive timeout after 5s"};
    AccessConversation plain;
    plain.id = 2;
    // Not an address with a port, so it is written as a dash in text, and in JSON both client and
    // client_port are null.
    plain.client = "unknown";
    plain.listener = "[::1]:8470";

    struct Row {
        AccessLogFormat format;
        std::string line;
    };
    // The conversation's fields are rendered apart from the line and passed in as text, so they
    // must be made for the same format as the line that takes them.
    auto lines = [&](AccessLogFormat format) {
        std::string out;
        AppendRequestLine(out, format, at, AccessConversationFields(format, SampleConversation()),
                          request);
        AppendRequestLine(out, format, at, AccessConversationFields(format, plain), failed);
        AppendConversationLine(out, format, at,
                               AccessConversationFields(format, SampleConversation()), end);
        return out;
    };
    // After the path come bytes in, bytes out, status, backend, region time, total time, result
    // and error. The first line ends "45 62 200 "echo" 12 40 0 -", where the last dash means no
    // error.
    EXPECT_EQ(lines(AccessLogFormat::Text),
              "2026-12-25T18:22:47.250+00:00 request 17 [2001:db8::7]:50312 127.0.0.1:8470 "
              "TLSv1.3 \"CN=client \\\"one\\\",O=Ex\" \"POST\" \"/echo\" 45 62 200 \"echo\" 12 40 "
              "0 -\n"
              "2026-12-25T18:22:47.250+00:00 request 2 - [::1]:8470 - - - - 30 0 - - 0 0 -5 "
              "failure\n"
              "2026-12-25T18:22:47.250+00:00 conversation 17 [2001:db8::7]:50312 127.0.0.1:8470 "
              "TLSv1.3 \"CN=client \\\"one\\\",O=Ex\" 3 120 186 2500000 timeout \"receive timeout "
              "after 5s\"\n");
    // Numbers stand unquoted, the port among them, and an absent value is null rather than a
    // left-out member, so each type of line has the same members whatever happened.
    EXPECT_EQ(lines(AccessLogFormat::Json),
              R"({"time":"2026-12-25T18:22:47.250+00:00","type":"request","id":17,)"
              R"("client":"2001:db8::7","client_port":50312,"listener":"127.0.0.1:8470",)"
              R"("tls":"TLSv1.3","subject":"CN=client \"one\",O=Ex","method":"POST",)"
              R"("path":"/echo","bytes_in":45,"bytes_out":62,"status":200,"backend":"echo",)"
              R"("region_us":12,"total_us":40,"result":0,"error":null})"
              "\n"
              R"({"time":"2026-12-25T18:22:47.250+00:00","type":"request","id":2,)"
              R"("client":null,"client_port":null,"listener":"[::1]:8470","tls":null,)"
              R"("subject":null,"method":null,"path":null,"bytes_in":30,"bytes_out":0,)"
              R"("status":null,"backend":null,"region_us":0,"total_us":0,"result":-5,)"
              R"("error":"failure"})"
              "\n"
              R"({"time":"2026-12-25T18:22:47.250+00:00","type":"conversation","id":17,)"
              R"("client":"2001:db8::7","client_port":50312,"listener":"127.0.0.1:8470",)"
              R"("tls":"TLSv1.3","subject":"CN=client \"one\",O=Ex","requests":3,)"
              R"("bytes_in":120,"bytes_out":186,"duration_us":2500000,"end":"timeout",)"
              R"("detail":"receive timeout after 5s"})"
              "\n");
}

TEST(AccessLineTest, NumbersOfEveryWidthAreWrittenWhole) {
    // Mostly values on both sides of a change in digit count, such as 99 and 100, and the largest
    // 64-bit value, where a digit would be lost first.
    const uint64_t values[] = {0,    7,    10,    99,     100,        999,
                               1000, 9999, 10000, 123456, 4294967296, UINT64_MAX};
    for (uint64_t value : values) {
        SCOPED_TRACE(value);
        AccessRequest request;
        request.method = "GET";
        request.path = "/";
        request.bytesIn = value;
        // Halved so that even UINT64_MAX fits the signed count of microseconds.
        request.region = std::chrono::microseconds(static_cast<int64_t>(value / 2));
        // The remainder keeps the result within 32 bits, and the negation tests the sign: 123456
        // gives -456, while 1000 gives a plain 0.
        request.result = -static_cast<int32_t>(value % 1000);
        std::string out;
        // The literal takes the place of rendered conversation fields: the id, then client,
        // listener, TLS version and subject, all absent.
        AppendRequestLine(out, AccessLogFormat::Text, {}, "1 - - - -", request);
        // For 123456 this is " 123456 0 - - 61728 0 -456 -" and a line end.
        const std::string numbers = " " + std::to_string(value) + " 0 - - " +
                                    std::to_string(value / 2) + " 0 " +
                                    std::to_string(-static_cast<int64_t>(value % 1000)) + " -\n";
        // Only the end is compared, because the line begins with a time in whatever zone the
        // machine uses.
        EXPECT_TRUE(out.ends_with(numbers)) << out;
    }
}

// Every field at its longest: each escaped byte six wide in JSON, every
// number at its widest. A line stays in the room made for it (a debug build
// asserts it) and holds no byte unescaped.
TEST(AccessLineTest, LinesAtTheirWidestStayWithinTheirRoom) {
    // A control byte grows the most when escaped: four characters in text, six in JSON, so 997 of
    // them take 5982 there.
    const std::string control(997, '\x01');
    const std::string client = "[" + std::string(40, 'f') + "]:65535";
    AccessConversation conversation;
    conversation.id = INT32_MIN;
    conversation.client = client;
    conversation.listener = control;
    conversation.tls = control;
    conversation.subject = control;
    AccessRequest request;
    request.method = control;
    request.path = control;
    request.bytesIn = UINT64_MAX;
    request.bytesOut = UINT64_MAX;
    request.status = 999;
    request.backend = control;
    // The lowest value is the widest, since its minus sign adds a character to 19 digits.
    request.region = std::chrono::microseconds(INT64_MIN);
    request.total = std::chrono::microseconds(INT64_MIN);
    request.result = INT32_MIN;
    request.error = "foreign_data";
    AccessEnd end{UINT64_MAX,    UINT64_MAX, UINT64_MAX, std::chrono::microseconds(INT64_MIN),
                  "bad_request", control};
    for (AccessLogFormat format : {AccessLogFormat::Text, AccessLogFormat::Json}) {
        SCOPED_TRACE(AccessLogFormatName(format));
        std::string fields = AccessConversationFields(format, conversation);
        std::string out;
        AppendRequestLine(out, format, {}, fields, request);
        AppendConversationLine(out, format, {}, fields, end);
        // One line end for each of the two lines, so none of the long fields broke a line.
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
        EXPECT_EQ(out.find('\x01'), std::string::npos);
        // The two extremes must appear digit for digit, which shows that neither was cut or
        // wrapped on the way.
        EXPECT_NE(out.find("18446744073709551615"), std::string::npos);
        EXPECT_NE(out.find("-9223372036854775808"), std::string::npos);
    }
}

// A writer of its own for each test, on a file in a folder of its own; the
// host log goes to a file there too, for the failures reported.
class AccessLogWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An array rather than a pointer to a literal, because mkdtemp writes the chosen name over
        // the X characters.
        char pattern[] = "/tmp/plvk-access-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        logPath = dir + "/host.log";
        HostSettings settings;
        settings.logFile = logPath;
        std::string error;
        const char* failedKey = nullptr;
        // Sends the host log to the test's folder, where tests read the writer's failure reports
        // back from logPath.
        ASSERT_TRUE(ApplyOutputSettings(settings, error, failedKey)) << error;
    }
    void TearDown() override {
        std::string error;
        const char* failedKey = nullptr;
        // The output settings outlive the test, so the defaults go back before the folder holding
        // the current log file is deleted.
        EXPECT_TRUE(ApplyOutputSettings(HostSettings{}, error, failedKey));
        std::filesystem::remove_all(dir);
    }
    // A file that can't be opened fails the test and gives null, which SetSink takes as the log
    // being turned off.
    std::shared_ptr<AccessSink> FileSinkAt(const std::string& path) {
        std::string error, warning;
        std::shared_ptr<OutputFile> file = OpenOutputFile(path, error, warning);
        EXPECT_TRUE(file) << error;
        return file ? FileAccessSink(file) : nullptr;
    }
    static void AppendLine(AccessLogWriter& writer, const std::string& line) {
        // Text and line end go in within one Append, so a line of another thread can't come
        // between them.
        writer.Append([&line](std::string& out) { out.append(line).append("\n"); });
    }
    // True once path holds count lines, within a limit no flush comes near.
    static bool LinesArrive(const std::string& path, size_t count) {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        // The file is read anew each round, and more lines than asked for will do, so callers can
        // wait for a lower bound.
        while (LinesOf(FileText(path)).size() < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    std::string dir;
    std::string logPath;
};

TEST_F(AccessLogWriterTest, LinesOfManyThreadsArriveWholeAndTheStopWritesTheLast) {
    const std::string path = dir + "/access.log";
    // No flush comes on its own within the test: the stop must write them.
    AccessLogLimits limits;
    limits.flushEvery = 1h;
    // Small against the 12000 lines, so buffers fill and change hands many times while the threads
    // are still appending.
    limits.bufferBytes = 4096;
    AccessLogWriter writer(limits);
    writer.SetSink(FileSinkAt(path));
    constexpr int Threads = 6;
    constexpr int Lines = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&writer, t] {
            // The padding runs from 0 to 96 characters, so that lines meet the end of a buffer at
            // many different places.
            for (int i = 0; i < Lines; ++i)
                AppendLine(writer, "thread " + std::to_string(t) + " line " + std::to_string(i) +
                                       " " + std::string(static_cast<size_t>(i % 97), 'x'));
        });
    }
    // All threads must be done before the stop, because a line appended after it is dropped, as
    // the end of this test shows.
    for (std::thread& thread : threads) thread.join();
    writer.Stop();
    std::vector<std::string> lines = LinesOf(FileText(path));
    ASSERT_EQ(lines.size(), size_t{Threads} * Lines);
    EXPECT_EQ(writer.Dropped(), 0u);
    // Each thread's lines whole and in its order.
    std::vector<int> next(Threads, 0);
    for (const std::string& line : lines) {
        int t = -1, i = -1;
        // Stops the test at a line that can't be read, since the thread number is used as an index
        // below.
        ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < Threads) << line;
        EXPECT_EQ(i, next[t]) << line;
        EXPECT_EQ(line, "thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                            std::string(static_cast<size_t>(i % 97), 'x'));
        next[t] = i + 1;
    }
    AppendLine(writer, "after the stop");
    // A stopped writer refuses the line but still counts it, so the total goes from 0 to 1.
    EXPECT_EQ(writer.Dropped(), 1u);
}

TEST_F(AccessLogWriterTest, ABufferGoesOutOnTheTimerOrOnceFullWithoutTheOther) {
    struct Row {
        const char* name;
        std::chrono::milliseconds flushEvery;
        size_t bufferBytes;
        size_t lines;
    };
    const Row rows[] = {
        // One short line never fills the buffer: only the timer brings it.
        {"timer", 50ms, 65536, 1},
        // No timer within the test: the full buffer must be handed over.
        {"size", std::chrono::hours(1), 1024, 1000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = dir + "/" + row.name + ".log";
        AccessLogLimits limits;
        limits.flushEvery = row.flushEvery;
        limits.bufferBytes = row.bufferBytes;
        AccessLogWriter writer(limits);
        writer.SetSink(FileSinkAt(path));
        for (size_t i = 0; i < row.lines; ++i) AppendLine(writer, "line " + std::to_string(i));
        // All but the lines still filling the last buffer, a little over a hundred.
        size_t expected = row.lines == 1 ? 1 : row.lines - 200;
        // Checked before the stop, which would write the buffered lines itself and hide a flush
        // that never came.
        EXPECT_TRUE(LinesArrive(path, expected)) << FileText(path);
        writer.Stop();
        EXPECT_EQ(LinesOf(FileText(path)).size(), row.lines);
    }
}

TEST_F(AccessLogWriterTest, AFullDeviceDropsCountsAndReportsOnce) {
    // Opening this device succeeds, but each write to it fails as if the disk were full.
    int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (fd < 0) GTEST_SKIP() << "no /dev/full";
    AccessLogLimits limits;
    // The 500 lines come to 4390 bytes, about 17 buffers of this size, so the writer has many
    // chances to fail and must still report the cause only once.
    limits.bufferBytes = 256;
    AccessLogWriter writer(limits);
    writer.SetSink(FileAccessSink(std::make_shared<OutputFile>(fd, true, "/dev/full")));
    for (int i = 0; i < 500; ++i) AppendLine(writer, "line " + std::to_string(i));
    writer.Stop();
    EXPECT_EQ(writer.Dropped(), 500u);
    std::vector<std::string> reports;
    size_t dropReports = 0;
    for (const std::string& line : LinesOf(FileText(logPath))) {
        if (line.find("cannot write to the access log") != std::string::npos)
            reports.push_back(line);
        // Adds 1 for a matching line and 0 otherwise. The number of these reports depends on
        // timing, so only a minimum is required below.
        dropReports += line.find("access-log lines dropped") != std::string::npos;
    }
    // Told at the first drop, then again at the stop for those since.
    EXPECT_GE(dropReports, 1u) << FileText(logPath);
    // Must stop the test when it fails, since reports[0] is read next.
    ASSERT_EQ(reports.size(), 1u) << FileText(logPath);
    EXPECT_NE(reports[0].find("plvk-host: cannot write to the access log \"/dev/full\": No space "
                              "left on device; its lines are dropped and counted "
                              "(plvk_access_log_dropped_total)"),
              std::string::npos)
        << reports[0];
}

// A reader that never reads: the appending thread is never held, nor the
// stop for longer than the stall limit, and every line is either written
// whole or counted as dropped.
TEST_F(AccessLogWriterTest, ADestinationThatTakesNothingNeverHoldsTheAppendsOrTheStop) {
    int pipeEnds[2];
    // The read end stays open but unread, so the pipe fills up. Closing it would make writes fail
    // at once instead of stalling.
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    AccessLogLimits limits;
    limits.flushEvery = 10ms;
    limits.bufferBytes = 1024;
    // The lines come to about 1.4 MB, far more than this queue and a pipe's usual buffer can hold,
    // so some have to be dropped.
    limits.queuedBytes = 8192;
    limits.stallLimit = 20ms;
    AccessLogWriter writer(limits);
    writer.SetSink(FileAccessSink(std::make_shared<OutputFile>(pipeEnds[1], true, "pipe")));
    const std::string tail(60, 'y');
    constexpr size_t Lines = 20000;
    for (size_t i = 0; i < Lines; ++i) AppendLine(writer, "line " + std::to_string(i) + " " + tail);
    writer.Stop();
    EXPECT_GT(writer.Dropped(), 0u);
    ::fcntl(pipeEnds[0], F_SETFL, O_NONBLOCK);
    std::string got;
    char chunk[65536];
    // The read end was just made non-blocking, so an empty pipe ends the loop at once even if its
    // write end is still open.
    for (ssize_t n; (n = ::read(pipeEnds[0], chunk, sizeof chunk)) > 0;)
        got.append(chunk, static_cast<size_t>(n));
    ::close(pipeEnds[0]);
    // A line the pipe took a part of is not whole: only what ends in a line end is.
    got.erase(got.rfind('\n') + 1);
    size_t whole = 0;
    for (const std::string& line : LinesOf(got)) {
        int i = -1;
        char rest[128] = {};
        if (std::sscanf(line.c_str(), "line %d %127s", &i, rest) == 2 && rest == tail &&
            line == "line " + std::to_string(i) + " " + tail)
            ++whole;
    }
    EXPECT_GT(whole, 0u);
    // No line may vanish uncounted or be counted twice. One that the pipe took only in part
    // belongs to the dropped ones.
    EXPECT_EQ(whole + writer.Dropped(), Lines);
    // The last report, at the stop, gives the whole count.
    EXPECT_NE(FileText(logPath).find(" " + std::to_string(writer.Dropped()) +
                                     " in all (plvk_access_log_dropped_total)"),
              std::string::npos)
        << FileText(logPath);
}

TEST_F(AccessLogWriterTest, AReopenedFileIsCreatedAnewAtItsPath) {
    const std::string path = dir + "/access.log";
    AccessLogWriter writer;
    writer.SetSink(FileSinkAt(path));
    AppendLine(writer, "before");
    // The first line has to be in the file before the rename, so that it is certain which of the
    // two files it belongs to.
    ASSERT_TRUE(LinesArrive(path, 1));
    // Renaming moves only the name: the descriptor already open keeps writing to the same file,
    // now at ".1", until a new sink is set.
    ASSERT_EQ(::rename(path.c_str(), (path + ".1").c_str()), 0);
    std::string error, warning;
    // Gives a second sink for the same path and leaves the current one in place, so nothing
    // changes for the writer until SetSink.
    std::shared_ptr<AccessSink> again = writer.Sink()->Reopened(error, warning);
    ASSERT_TRUE(again) << error;
    writer.SetSink(again);
    AppendLine(writer, "after");
    writer.Stop();
    EXPECT_EQ(FileText(path + ".1"), "before\n");
    EXPECT_EQ(FileText(path), "after\n");
}

TEST_F(AccessLogWriterTest, LinesBufferedWhenTheLogIsTurnedOffStillGoToIt) {
    const std::string path = dir + "/access.log";
    AccessLogLimits limits;
    // Short, so that the timer brings the line out before the stop is called.
    limits.flushEvery = 20ms;
    AccessLogWriter writer(limits);
    writer.SetSink(FileSinkAt(path));
    AppendLine(writer, "buffered");
    writer.SetSink(nullptr);
    // Waits before the stop, which shows that the timer still serves the old sink after the log
    // was turned off.
    EXPECT_TRUE(LinesArrive(path, 1));
    writer.Stop();
    EXPECT_EQ(FileText(path), "buffered\n");
    // Turning the log off must not count the line already buffered as lost.
    EXPECT_EQ(writer.Dropped(), 0u);
}

TEST_F(AccessLogWriterTest, SyslogGetsOneDatagramALine) {
    const std::string socketPath = dir + "/log.sock";
    int server = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(server, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    // Bound before the sink exists, so that there is a socket at the path to send to. Datagrams
    // sent before the first recv wait in its queue, which is why reading can follow the stop.
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    AccessLogWriter writer;
    writer.SetSink(SyslogAccessSink(socketPath));
    AppendLine(writer, "one");
    AppendLine(writer, "two \"quoted\"");
    writer.Stop();
    EXPECT_EQ(writer.Dropped(), 0u);
    // Limits each recv to five seconds, so a missing datagram fails the test instead of hanging
    // it.
    timeval wait{5, 0};
    ::setsockopt(server, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    const std::string ident = " plvk-host-access[" + std::to_string(::getpid()) + "]: ";
    for (const char* expected : {"one", "two \"quoted\""}) {
        char datagram[512];
        ssize_t n = ::recv(server, datagram, sizeof datagram, 0);
        // Must stop the test, because a failed recv gives -1, which would turn into a huge length
        // below.
        ASSERT_GT(n, 0);
        std::string got(datagram, static_cast<size_t>(n));
        // "<30>Mmm dd hh:mm:ss plvk-host-access[PID]: LINE": daemon.info.
        EXPECT_EQ(got.substr(0, 4), "<30>") << got;
        // The priority takes 4 characters and the time 15, so the fixed part starts at 19 and the
        // time, which can't be predicted, is skipped. The line end that AppendLine added must not
        // be in the datagram.
        EXPECT_EQ(got.substr(19), ident + expected) << got;
    }
    ::close(server);
}

}  // namespace
