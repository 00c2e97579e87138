// plvk-trace: the lines of one conversation in a trace file, and the bytes of
// its messages rebuilt from dump traces.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "plvk-host/base/error_text.h"

using namespace plvk;

namespace {

// Reads a trace line by line, sorts each line by its shape, and either prints the lines of one
// conversation or writes the message bytes decoded from its hex dumps. Run opens the input and
// calls Drain, which cuts it into whole lines and passes them to a single TraceFilter; while a
// file is followed, FollowRotation runs between passes. The filter remembers whose line came last,
// so lines must reach it in file order. When the input ends, Finish turns the filter's counters
// into the exit status. Results go to std::cout and messages to std::cerr, which keeps raw output
// free of text.
constexpr int ExitOk = 0;
constexpr int ExitFailed = 1;
constexpr int ExitUsage = 2;
constexpr size_t BytesPerLine = 16;
// The hex columns with the gap between the groups, then " |".
constexpr size_t HexAreaLength = 3 * BytesPerLine + 1;
// tail -f's habit: look again a few times a second.
constexpr std::chrono::milliseconds FollowInterval{200};

constexpr const char* UsageText =
    "usage: plvk-trace FILE [--conversation N] [--follow] [--raw [--replies]]\n"
    "Prints the lines of conversation N in a trace file of the connector: its event\n"
    "lines with the header lines that continue them, and its dump lines.\n"
    "\n"
    "  -c, --conversation N  conversation N only (default: every line)\n"
    "  -f, --follow          keep reading as the file grows; reopen it when it is\n"
    "                        rotated, read it again from its start when truncated;\n"
    "                        SIGTERM or SIGINT ends it as the end of the file would\n"
    "  -r, --raw             write the bytes of conversation N's requests, rebuilt\n"
    "                        from a trace written with data-trace = dump\n"
    "      --replies         with --raw: the bytes of its replies instead\n"
    "  -h, --help            this text\n"
    "  -V, --version         the version\n"
    "\n"
    "FILE - reads standard input. Exit status: 0 done, 1 the file cannot be read,\n"
    "nothing of the conversation is in it, or a dump line is malformed or missing,\n"
    "2 a usage error.\n";

// Set by SIGTERM and SIGINT while following.
volatile sig_atomic_t stopRequested = 0;

void RequestStop(int) {
    stopRequested = 1;
}

// A follow ends at a stop signal as a read ends at the end of the file:
// what was read is written out and the status is the same.
void StopOnSignals() {
    struct sigaction action {};
    action.sa_handler = RequestStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

// After ParsedOptions succeeds, replies implies raw, and raw implies that conversation is set.
// TraceFilter can therefore track a single dump offset: one conversation, one direction.
struct Options {
    std::string path;
    // Empty means every line. Zero is a number that can be asked for, so it cannot serve as the
    // "not given" mark.
    std::optional<uint32_t> conversation;
    bool follow = false;
    bool raw = false;
    bool replies = false;
};

int UsageError(const std::string& message) {
    std::cerr << "plvk-trace: " << message << "\nTry 'plvk-trace --help'.\n";
    return ExitUsage;
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

bool IsHexDigit(char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// c must have passed IsHexDigit. Setting bit 0x20 folds 'A'-'F' onto 'a'-'f', so 'B' and 'b' both
// give 11.
int HexValue(char c) {
    if (IsDigit(c)) return c - '0';
    return (c | 0x20) - 'a' + 10;
}

// The length of the run of characters at the start of text that pass test.
template <typename Test>
size_t RunLength(std::string_view text, Test test) {
    size_t length = 0;
    while (length < text.size() && test(text[length])) ++length;
    return length;
}

// "YYYY-MM-DD HH:MM:SS " at the start of line.
bool StartsWithTimestamp(std::string_view line) {
    // 'd' stands for a digit and every other character for itself. Only the shape is tested, so a
    // date such as 9999-99-99 passes too.
    constexpr std::string_view Pattern = "dddd-dd-dd dd:dd:dd ";
    if (line.size() < Pattern.size()) return false;
    for (size_t i = 0; i < Pattern.size(); ++i) {
        if (Pattern[i] == 'd' ? !IsDigit(line[i]) : line[i] != Pattern[i]) return false;
    }
    return true;
}

enum class LineKind { Event, Dump, Continuation };

struct TraceLine {
    LineKind kind = LineKind::Continuation;
    // Empty for an event without a number label, and for a decimal number that does not fit 32
    // bits. Such a line still ends the previous conversation's run of lines.
    std::optional<uint32_t> conversation;
    // Dumps: '>' or '<' for a whole message, 'R' or 'S' for content alone.
    char direction = 0;
    // Dumps: where the offset begins; events: where the text after the
    // labels begins.
    size_t bodyAt = 0;
};

// The whole text has to be a number: an empty string, a sign, a trailing character or a value
// above 32 bits gives nullopt. Base 16 takes no "0x" prefix.
std::optional<uint32_t> NumberOf(std::string_view digits, int base) {
    uint32_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// An offset of at least four hex digits, a blank and a first hex column.
bool DumpBodyAt(std::string_view line, size_t at) {
    // substr throws when its start lies past the end, so the start is capped and a short line just
    // fails the test below.
    std::string_view body = line.substr(std::min(at, line.size()));
    size_t digits = RunLength(body, IsHexDigit);
    // The 4 covers the blank, two hex digits and the blank after them: "0000 47 " has 4 + 4
    // characters and is the shortest body that passes.
    return digits >= 4 && body.size() >= digits + 4 && body[digits] == ' ' &&
           IsHexDigit(body[digits + 1]) && IsHexDigit(body[digits + 2]) && body[digits + 3] == ' ';
}

// "R [N] 0000 " or "S [N] 0000 ": the content dump of data-trace = data;
// the number is decimal, as in event lines.
std::optional<TraceLine> ContentDumpLine(std::string_view line) {
    if (line.size() < 4 || (line[0] != 'R' && line[0] != 'S') || line.substr(1, 2) != " [") {
        return std::nullopt;
    }
    size_t digits = RunLength(line.substr(3), IsDigit);
    // For "R [12] 0000 " there are 2 digits, the bracket closes at index 5 and the offset begins
    // at 7.
    size_t close = 3 + digits;
    if (digits == 0 || line.substr(close, 2) != "] " || !DumpBodyAt(line, close + 2)) {
        return std::nullopt;
    }
    return TraceLine{LineKind::Dump, NumberOf(line.substr(3, digits), 10), line[0], close + 2};
}

// "N>0000 " or "N<0000 ": the whole-message dump of data-trace = dump; the
// connector prints the number in hex there.
std::optional<TraceLine> MessageDumpLine(std::string_view line) {
    size_t digits = RunLength(line, IsHexDigit);
    // Eight hex digits are exactly 32 bits, so NumberOf cannot fail below. The last test makes
    // sure a character follows the digits before it is read as the direction.
    if (digits == 0 || digits > 8 || digits >= line.size()) return std::nullopt;
    char direction = line[digits];
    if ((direction != '>' && direction != '<') || !DumpBodyAt(line, digits + 1)) {
        return std::nullopt;
    }
    // "1f>0000 " is thus a '>' dump of conversation 31, with its offset at index 3.
    return TraceLine{LineKind::Dump, NumberOf(line.substr(0, digits), 16), direction, digits + 1};
}

// The shapes exclude each other: a timestamp has '-' after its first digits, and 'R' and 'S' are
// not hex digits. Whatever fits none of them is taken as a continuation of the line before it.
TraceLine Classified(std::string_view line) {
    if (StartsWithTimestamp(line)) {
        TraceLine event{LineKind::Event, std::nullopt, 0, 0};
        // The length of the timestamp pattern with its closing blank, so this is the first
        // character after it.
        constexpr size_t LabelsAt = 20;
        if (line.size() > LabelsAt && line[LabelsAt] == '[') {
            size_t digits = RunLength(line.substr(LabelsAt + 1), IsDigit);
            // The number counts only when a colon follows it, as in "[7:". With any other label
            // the event belongs to no conversation.
            if (digits > 0 && line.size() > LabelsAt + 1 + digits &&
                line[LabelsAt + 1 + digits] == ':') {
                event.conversation = NumberOf(line.substr(LabelsAt + 1, digits), 10);
            }
        }
        size_t labelsEnd = line.find("] ", LabelsAt);
        // Without a label end the text is empty. bodyAt then equals the line length, which substr
        // still accepts.
        event.bodyAt = labelsEnd == std::string_view::npos ? line.size() : labelsEnd + 2;
        return event;
    }
    if (auto dump = ContentDumpLine(line)) return *dump;
    if (auto dump = MessageDumpLine(line)) return *dump;
    return TraceLine{};
}

struct DumpBytes {
    size_t offset = 0;
    std::string bytes;
};

// The offset and bytes of a dump line laid out as the host writes it: 16
// bytes a line, two groups of eight, then the printable ones between bars.
std::optional<DumpBytes> DumpBytesOf(std::string_view line, size_t bodyAt) {
    std::string_view body = line.substr(bodyAt);
    size_t digits = RunLength(body, IsHexDigit);
    DumpBytes dump;
    for (size_t i = 0; i < digits; ++i) {
        // The next shift by four bits would push set bits out of size_t, and a wrapped offset
        // could look like the one that is due.
        if (dump.offset > (SIZE_MAX >> 4)) return std::nullopt;
        dump.offset = dump.offset << 4 | static_cast<size_t>(HexValue(body[i]));
    }
    // Classified accepted this line through DumpBodyAt, so a blank is known to follow the offset
    // digits and the start is within range.
    std::string_view columns = body.substr(digits + 1);
    // This length check also covers the loop below: the highest index it reads is 48, the blank
    // after the sixteenth byte.
    if (columns.size() < HexAreaLength + 2 || columns.substr(HexAreaLength, 2) != " |") {
        return std::nullopt;
    }
    for (size_t i = 0; i < BytesPerLine; ++i) {
        // Three characters a byte, plus one for the gap from the ninth on: byte 7 is at 21, byte 8
        // at 25.
        size_t at = 3 * i + (i >= 8 ? 1 : 0);
        // A message's last line may hold fewer than 16 bytes; the first blank column ends them.
        if (columns[at] == ' ') break;
        if (!IsHexDigit(columns[at]) || !IsHexDigit(columns[at + 1]) || columns[at + 2] != ' ') {
            return std::nullopt;
        }
        dump.bytes += static_cast<char>(HexValue(columns[at]) << 4 | HexValue(columns[at + 1]));
    }
    std::string_view shown = columns.substr(HexAreaLength + 2);
    // The text column must hold one character for each decoded byte and the closing bar, so a line
    // cut short or with extra text at its end is refused.
    if (dump.bytes.empty() || shown.size() != dump.bytes.size() + 1 || shown.back() != '|') {
        return std::nullopt;
    }
    for (size_t i = 0; i < dump.bytes.size(); ++i) {
        auto byte = static_cast<unsigned char>(dump.bytes[i]);
        // The text column serves as a check on the hex: bytes 41 0a must show as "A.". A mismatch
        // rejects the whole line, not just the byte.
        char expected = byte >= 0x20 && byte < 0x7f ? static_cast<char>(byte) : '.';
        if (shown[i] != expected) return std::nullopt;
    }
    return dump;
}

// Reads the lines one at a time and writes what the options ask for.
class TraceFilter {
public:
    explicit TraceFilter(const Options& options) : options_(options) {}

    // line may point into the caller's buffer and is used only during the call. where and
    // lineNumber serve the fault messages.
    void Take(std::string_view line, const std::string& where, size_t lineNumber) {
        TraceLine traced = Classified(line);
        // Continuation lines carry no number and keep the owner of the line before them, so this
        // has to run for lines of other conversations too, ahead of the filter below.
        if (traced.kind != LineKind::Continuation) owner_ = traced.conversation;
        // An empty owner_ differs from any number, so lines before the first labelled one, and
        // those after an unnumbered event, are dropped when a conversation is asked for.
        if (options_.conversation && owner_ != options_.conversation) return;
        ++matched_;
        if (!options_.raw) {
            std::cout.write(line.data(), static_cast<std::streamsize>(line.size())) << '\n';
            return;
        }
        if (traced.kind == LineKind::Event) {
            std::string_view text = line.substr(traced.bodyAt);
            // Once set, this stays set: a single such event shows that part of the conversation
            // was traced in a form that raw output cannot use.
            contentOnly_ =
                contentOnly_ || text.starts_with("Receive: ") || text.starts_with("Send: ");
        } else if (traced.kind == LineKind::Dump) {
            TakeDump(line, traced, where, lineNumber);
        }
    }

    // Call once, after the last line. Without a conversation there is nothing to miss, so even an
    // empty file succeeds.
    int Finish(const std::string& where) {
        if (!options_.conversation) return ExitOk;
        std::string name = "conversation " + std::to_string(*options_.conversation);
        if (matched_ == 0) {
            std::cerr << "plvk-trace: " << where << ": no line of " << name << "\n";
            return ExitFailed;
        }
        if (!options_.raw) return ExitOk;
        const char* what = options_.replies ? "replies" : "requests";
        // Must come before the plain "no dump" case, which would hide the reason: the conversation
        // is there, but was traced with another data-trace setting.
        if (messages_ == 0 && contentOnly_) {
            std::cerr << "plvk-trace: " << where << ": " << name
                      << " was traced with data-trace = headers or data: --raw needs dump traces "
                         "(data-trace = dump)\n";
            return ExitFailed;
        }
        if (messages_ == 0) {
            std::cerr << "plvk-trace: " << where << ": no dump of the " << what << " of " << name
                      << "\n";
            return ExitFailed;
        }
        // Only a warning: the exit status still depends on the faults alone.
        if (contentOnly_) {
            std::cerr << "plvk-trace: " << where << ": some " << what << " of " << name
                      << " were traced without data-trace = dump: they are not in the output\n";
        }
        return faults_ == 0 ? ExitOk : ExitFailed;
    }

private:
    // Writes the bytes of one dump line at once instead of gathering the message, so memory use
    // does not grow with message size.
    void TakeDump(std::string_view line, const TraceLine& traced, const std::string& where,
                  size_t lineNumber) {
        if (traced.direction == 'R' || traced.direction == 'S') {
            contentOnly_ = true;
            return;
        }
        // '>' lines hold requests and '<' lines replies. The other direction is skipped before
        // decoding, so its lines neither count as faults nor disturb nextOffset_.
        if (traced.direction != (options_.replies ? '<' : '>')) return;
        std::optional<DumpBytes> dump = DumpBytesOf(line, traced.bodyAt);
        if (!dump) {
            Fault(where, lineNumber, "a malformed dump line, left out");
            return;
        }
        // Each message's dump starts at offset 0.
        if (dump->offset == 0) {
            ++messages_;
        } else if (messages_ == 0 || dump->offset != nextOffset_) {
            // A gap is reported but the line is still written, so the output goes on without the
            // lost bytes and the exit status becomes 1.
            Fault(where, lineNumber,
                  "dump offset " + std::to_string(dump->offset) + " where " +
                      std::to_string(messages_ == 0 ? 0 : nextOffset_) +
                      " was due: a line is missing before it");
        }
        // Taken from this line even after a gap, so one missing line gives one fault, not one for
        // each line that follows. A 20-byte message has lines at 0 and 16 and leaves 20 here.
        nextOffset_ = dump->offset + dump->bytes.size();
        std::cout.write(dump->bytes.data(), static_cast<std::streamsize>(dump->bytes.size()));
    }

    void Fault(const std::string& where, size_t lineNumber, const std::string& text) {
        std::cerr << "plvk-trace: " << where << ":" << lineNumber << ": " << text << "\n";
        ++faults_;
    }

    // Held by reference: the options must outlive the filter.
    const Options& options_;
    std::optional<uint32_t> owner_;
    size_t matched_ = 0;
    size_t messages_ = 0;
    size_t nextOffset_ = 0;
    size_t faults_ = 0;
    bool contentOnly_ = false;
};

// The open file, its identity (to see a rotation) and what was read of it.
struct OpenTrace {
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
    // Counts every byte read, including those still in pending, so it can be compared with the
    // file size to notice a truncation.
    off_t offset = 0;
    std::string pending;  // a line not ended yet
    size_t lineNumber = 0;
};

// 0, or the errno of the failure.
int OpenedTrace(const std::string& path, OpenTrace& trace) {
    if (path == "-") {
        trace = OpenTrace{};
        // Device and inode stay 0 for standard input; Run never follows it, so they are not
        // compared.
        trace.fd = STDIN_FILENO;
        return 0;
    }
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || fstat(fd, &info) != 0) {
        // Saved first, because close may overwrite errno.
        int error = errno;
        if (fd >= 0) close(fd);
        return error;
    }
    // Opening a directory for reading succeeds and only read would fail, so it is turned away here
    // with the matching error.
    if (S_ISDIR(info.st_mode)) {
        close(fd);
        return EISDIR;
    }
    trace = OpenTrace{fd, info.st_dev, info.st_ino, 0, {}, 0};
    return 0;
}

// Reads to the end of the file as it stands and hands on every whole line;
// false on a read error.
bool Drain(OpenTrace& trace, TraceFilter& filter, const std::string& where) {
    char chunk[65536];
    for (;;) {
        ssize_t count = read(trace.fd, chunk, sizeof chunk);
        // A signal interrupted the read before any data came; that is not a failure.
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) {
            std::cerr << "plvk-trace: " << where << ": " << ErrorText(errno) << "\n";
            return false;
        }
        if (count == 0) return true;
        trace.offset += count;
        trace.pending.append(chunk, static_cast<size_t>(count));
        size_t start = 0;
        for (size_t end; (end = trace.pending.find('\n', start)) != std::string::npos;
             start = end + 1) {
            // The view excludes the newline and points into pending, which must not change until
            // this loop is done.
            filter.Take(std::string_view(trace.pending).substr(start, end - start), where,
                        ++trace.lineNumber);
        }
        // Drops the lines handed on in one go and keeps the unfinished tail, which the next chunk
        // or the next pass completes.
        trace.pending.erase(0, start);
    }
}

// Hands on a last line that has no newline. Call it only when the file will get no more data, or a
// line still being written would be split in two.
void TakePartialLine(OpenTrace& trace, TraceFilter& filter, const std::string& where) {
    if (trace.pending.empty()) return;
    filter.Take(trace.pending, where, ++trace.lineNumber);
    trace.pending.clear();
}

// After a rotation the path names a new file: the old one is read to its
// end first, so that nothing written before the rotation is lost.
void FollowRotation(const std::string& path, OpenTrace& trace, TraceFilter& filter) {
    struct stat named {};
    // The path may be missing for a moment between the rename and the creation of the new file.
    // The old file stays open and the next pass looks again.
    if (stat(path.c_str(), &named) != 0) return;
    // Both are needed, as inode numbers are unique only within one device. The old file is still
    // open, so its inode number cannot be reused for the new one.
    if (named.st_dev != trace.device || named.st_ino != trace.inode) {
        Drain(trace, filter, path);
        TakePartialLine(trace, filter, path);
        OpenTrace next;
        // The old descriptor is closed only once the new file is open; on failure trace is left as
        // it was and the next pass tries again.
        if (OpenedTrace(path, next) != 0) return;
        close(trace.fd);
        trace = std::move(next);
        return;
    }
    struct stat open {};
    // The same file is now shorter than what was read of it, so it was cut back and is read again
    // from its start.
    if (fstat(trace.fd, &open) == 0 && open.st_size < trace.offset) {
        std::cerr << "plvk-trace: " << path << ": file truncated\n";
        lseek(trace.fd, 0, SEEK_SET);
        trace.offset = 0;
        // The start of a line from before the truncation must not be joined to the new first line.
        trace.pending.clear();
        trace.lineNumber = 0;
    }
}

int Run(const Options& options) {
    TraceFilter filter(options);
    const std::string& where = options.path;
    OpenTrace trace;
    bool waiting = false;
    for (int error; (error = OpenedTrace(options.path, trace)) != 0;) {
        if (stopRequested) return filter.Finish(where);
        if (!options.follow || error != ENOENT) {
            std::cerr << "plvk-trace: cannot open " << where << ": " << ErrorText(error) << "\n";
            return ExitFailed;
        }
        if (!waiting) {
            std::cerr << "plvk-trace: " << where << " does not exist yet: waiting for it\n";
            waiting = true;
        }
        std::this_thread::sleep_for(FollowInterval);
    }
    bool following = options.follow && options.path != "-";
    for (;;) {
        if (!Drain(trace, filter, where)) return ExitFailed;
        if (!following || stopRequested) break;
        std::cout.flush();
        std::this_thread::sleep_for(FollowInterval);
        FollowRotation(options.path, trace, filter);
    }
    // A line not ended yet is still being written: a stop leaves it out.
    if (!stopRequested) TakePartialLine(trace, filter, where);
    if (trace.fd != STDIN_FILENO) close(trace.fd);
    int status = filter.Finish(where);
    if (!std::cout.flush()) {
        std::cerr << "plvk-trace: cannot write the output: " << ErrorText(errno) << "\n";
        return ExitFailed;
    }
    return status;
}

// Parses the command line into options; returns -1 to go on, else the exit
// status.
int ParsedOptions(int argc, char** argv, Options& options) {
    // Above every character value, so the long-only option cannot clash with a short option's
    // letter.
    enum { RepliesOption = 256 };
    static const option LongOptions[] = {{"conversation", required_argument, nullptr, 'c'},
                                         {"follow", no_argument, nullptr, 'f'},
                                         {"raw", no_argument, nullptr, 'r'},
                                         {"replies", no_argument, nullptr, RepliesOption},
                                         {"help", no_argument, nullptr, 'h'},
                                         {"version", no_argument, nullptr, 'V'},
                                         {nullptr, 0, nullptr, 0}};
    // Silences getopt's own messages. The leading ':' in the option string makes a missing value
    // come back as ':' rather than '?', so the two get different messages.
    opterr = 0;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): one thread only.
    for (int option; (option = getopt_long(argc, argv, ":c:frhV", LongOptions, nullptr)) != -1;) {
        switch (option) {
        case 'c':
            options.conversation = NumberOf(optarg, 10);
            // The number is parsed as unsigned 32-bit but accepted only up to 2147483647; a sign
            // already fails in NumberOf.
            if (!options.conversation || *options.conversation > INT32_MAX) {
                return UsageError(std::string("the conversation must be a number from 0 to ") +
                                  std::to_string(INT32_MAX) + ", not \"" + optarg + "\"");
            }
            break;
        case 'f':
            options.follow = true;
            break;
        case 'r':
            options.raw = true;
            break;
        case RepliesOption:
            options.replies = true;
            break;
        case 'h':
            // Returns at once, so --help and --version work without a file and options after them
            // are not looked at.
            std::cout << UsageText;
            return ExitOk;
        case 'V':
            std::cout << "plvk-trace " << PLVK_HOST_VERSION << "\n";
            return ExitOk;
        case ':':
            return UsageError(std::string("option ") + argv[optind - 1] + " needs a value");
        default:
            return UsageError(std::string("unknown option ") + argv[optind - 1]);
        }
    }
    if (argc - optind != 1) {
        return UsageError(argc == optind ? "no trace file given" : "one trace file only");
    }
    options.path = argv[optind];
    // Checked after the loop because the options may come in any order.
    if (options.replies && !options.raw) return UsageError("--replies goes with --raw");
    if (options.raw && !options.conversation) {
        return UsageError("--raw needs --conversation N: the bytes of one conversation");
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    // Whole dumps go through std::cout: unsynchronised, it buffers as stdio would.
    std::ios::sync_with_stdio(false);
    Options options;
    if (int status = ParsedOptions(argc, argv, options); status >= 0) return status;
    if (options.follow && options.path != "-") StopOnSignals();
    return Run(options);
}
