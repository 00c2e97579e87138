/*
 * Formats the access log's lines, one for a finished request and one for a finished conversation,
 * as space-separated text or as JSON. AccessRecord gathers a request's facts in the order
 * RequestBegan, EventEnded, RequestEnded, and the last of these has the line written into the
 * log's string. The fields that describe the conversation are formatted once for a format and
 * copied into its later lines. The writing itself checks no room: a caller first sums an upper
 * bound from the lengths of its fields, and AppendBounded provides that much before a LineWriter
 * runs.
 */
#include "plvk-host/output/access_line.h"

#include <array>
#include <cassert>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "plvk-host/base/timestamp.h"
#include "plvk-host/output/access_log.h"

namespace plvk {

namespace {

constexpr char HexDigits[] = "0123456789abcdef";

// A byte both a text-format field and a JSON string show as itself.
constexpr bool PlainByte(unsigned char byte) {
    // Space counts as plain, so code that needs an unbroken word has to test for it separately, as
    // SplitEndpoint and Bare do. DEL and the bytes from 0x80 up do not count.
    return byte >= 0x20 && byte < 0x7f && byte != '"' && byte != '\\';
}

// Worked out at compile time, so that the loops over a field's bytes do one lookup each instead of
// four comparisons.
constexpr std::array<bool, 256> PlainBytes = [] {
    std::array<bool, 256> plain{};
    for (unsigned byte = 0; byte < 256; ++byte)
        plain[byte] = PlainByte(static_cast<unsigned char>(byte));
    return plain;
}();

// The UTF-8 sequence at text[at], a byte of 0x80 or above, by Unicode's
// table 3-7 (no overlong forms, no surrogates, nothing past U+10FFFF):
// its length when it is well formed; else, negated, the length of its
// maximal subpart, which one U+FFFD stands for, as decoders replace it.
int Utf8Step(std::string_view text, size_t at) {
    auto byte = [&text](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    // 0x80 to 0xBF are continuation bytes with no lead before them, and 0xC0 and 0xC1 could begin
    // only overlong forms. Such a byte is replaced alone.
    if (lead < 0xC2 || lead > 0xF4) return -1;
    int length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    // Only the second byte's range depends on the lead. For ED A0 80, a surrogate, A0 is above
    // 0x9F, so the result is -1; the two bytes left are then refused as leads, and three
    // replacements come out.
    unsigned char low = 0x80, high = 0xBF;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
    for (int i = 1; i < length; ++i) {
        size_t next = at + static_cast<size_t>(i);
        // The text ends inside the sequence. E2 82 at the end gives -2, so both bytes become one
        // replacement. As i starts at 1, a failure still moves the caller on by at least a byte.
        if (next >= text.size()) return -i;
        unsigned char c = byte(next);
        if (c < (i == 1 ? low : 0x80) || c > (i == 1 ? high : 0xBF)) return -i;
    }
    return length;
}

// address and port of "ADDR:PORT" or "[ADDR]:PORT"; false for anything else.
bool SplitEndpoint(std::string_view text, std::string_view& address, uint16_t& port) {
    // The last colon is the one before the port, as an IPv6 address has colons of its own:
    // "[::1]:8080" splits into "[::1]" and "8080".
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string_view digits = text.substr(colon + 1);
    unsigned value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars stops at the first byte that is no digit, so the test of end refuses "80x". The
    // range is tested before the cast to 16 bits, which would turn 65536 into 0.
    if (error != std::errc() || end != digits.data() + digits.size() || value > 65535 ||
        digits.empty())
        return false;
    // address is set before the last checks, so after a false return it may hold a refused part;
    // callers may use it only on true.
    address = text.substr(0, colon);
    if (address.front() == '[') {
        // Three bytes at least, so that "[]" does not pass as an empty address.
        if (address.size() < 3 || address.back() != ']') return false;
        address = address.substr(1, address.size() - 2);
    }
    for (char c : address) {
        if (!PlainByte(static_cast<unsigned char>(c)) || c == ' ') return false;
    }
    port = static_cast<uint16_t>(value);
    return true;
}

// Lets TextField write "-" for an empty field, where it would otherwise write a pair of quotes.
std::optional<std::string_view> Present(std::string_view text) {
    if (text.empty()) return std::nullopt;
    return text;
}

// The most bytes an escaped field of length bytes takes: six for \u00XX.
constexpr size_t Escaped(size_t length) {
    // The 2 is for the quotes. A text-format escape takes at most four bytes (\xHH), so the JSON
    // figure serves both formats: 10 bytes need at most 62.
    return 2 + 6 * length;
}
// Whatever a line holds besides its conversation fields and escaped ones.
constexpr size_t LineRest = 512;

// Writes a line into room made for it beforehand: a store a byte and no
// check of the room, which the caller's bound keeps.
class LineWriter {
public:
    explicit LineWriter(char* at) : at_(at) {}

    // One past the last byte written; the length of a line is this less the pointer the writer
    // began with.
    char* At() const {
        return at_;
    }
    void Put(char c) {
        *at_++ = c;
    }
    void Put(std::string_view text) {
        std::memcpy(at_, text.data(), text.size());
        at_ += text.size();
    }
    // A constant, copied without a call.
    template <size_t N>
    void Literal(const char (&text)[N]) {
        // N counts the terminating NUL, which must not reach the line.
        std::memcpy(at_, text, N - 1);
        at_ += N - 1;
    }
    // A line's numbers are mostly short: up to four digits are written
    // here, two at a time, rather than through a call.
    void Unsigned(uint64_t value) {
        if (value >= 10000) {
            // 20 is the digit count of the largest uint64_t, so the conversion cannot run out of
            // room.
            at_ = std::to_chars(at_, at_ + 20, value).ptr;
            return;
        }
        auto small = static_cast<unsigned>(value);
        if (small >= 100) {
            // 1234 goes out as '1', then 12 % 10 = '2', then "34". For 205 the thousands are
            // skipped and TwoDigits keeps the inner zero: '2', "05".
            if (small >= 1000) Put(static_cast<char>('0' + small / 1000));
            Put(static_cast<char>('0' + small / 100 % 10));
            small %= 100;
            TwoDigits(small);
            return;
        }
        if (small >= 10) {
            TwoDigits(small);
            return;
        }
        Put(static_cast<char>('0' + small));
    }
    void Number(int64_t value) {
        if (value < 0) {
            // The lowest int64_t has 19 digits and a sign, which also makes 20.
            at_ = std::to_chars(at_, at_ + 20, value).ptr;
            return;
        }
        Unsigned(static_cast<uint64_t>(value));
    }
    // value must be below 100, or the first character would not be a digit.
    void TwoDigits(unsigned value) {
        Put(static_cast<char>('0' + value / 10));
        Put(static_cast<char>('0' + value % 10));
    }
    void Hex(unsigned char byte) {
        Put(HexDigits[byte >> 4]);
        Put(HexDigits[byte & 0xF]);
    }

    // A quoted text-format field, or "-".
    void TextField(std::optional<std::string_view> text) {
        if (!text) {
            Put('-');
            return;
        }
        Put('"');
        for (char c : *text) {
            auto byte = static_cast<unsigned char>(c);
            if (PlainBytes[byte]) {
                Put(c);
            } else if (byte == '"' || byte == '\\') {
                Put('\\');
                Put(c);
            } else {
                // Bytes from 0x80 up are escaped singly, whether or not they form valid UTF-8: C3
                // A9 becomes \xc3\xa9. The text format thus stays pure ASCII.
                Literal("\\x");
                Hex(byte);
            }
        }
        Put('"');
    }

    // A text field written bare: an endpoint or a word of the host's own,
    // "-" when empty or when it holds anything that could split a field.
    void Bare(std::string_view text) {
        bool plain = !text.empty();
        // One unfit byte turns the whole field into "-", as nothing is escaped here: "a b" would
        // otherwise read as two fields.
        for (char c : text) plain &= PlainBytes[static_cast<unsigned char>(c)] && c != ' ';
        if (plain) {
            Put(text);
        } else {
            Put('-');
        }
    }

    void JsonString(std::string_view text) {
        Put('"');
        for (size_t i = 0; i < text.size();) {
            auto byte = static_cast<unsigned char>(text[i]);
            if (PlainBytes[byte]) {
                Put(text[i++]);
                continue;
            }
            // Control characters, the quote, the backslash and DEL come here.
            if (byte < 0x80) {
                JsonEscape(byte);
                ++i;
                continue;
            }
            int step = Utf8Step(text, i);
            if (step > 0) {
                Put(text.substr(i, static_cast<size_t>(step)));
                i += static_cast<size_t>(step);
                continue;
            }
            // Six bytes of output for at least one of input, which keeps within Escaped's bound.
            Literal("\\ufffd");
            i += static_cast<size_t>(-step);
        }
        Put('"');
    }

    // A JSON string, or null for an empty one.
    void JsonOptional(std::optional<std::string_view> text) {
        // Absent and empty text look alike here; where the difference matters, JsonString is
        // called directly, as for a request's backend.
        if (text && !text->empty()) {
            JsonString(*text);
        } else {
            Literal("null");
        }
    }

    // Writes local time with milliseconds and the zone's offset, TimestampLength + 10 bytes in
    // all: four for the point and milliseconds, six for the zone.
    void Time(std::chrono::system_clock::time_point t);

private:
    void JsonEscape(unsigned char byte) {
        Put('\\');
        switch (byte) {
        case '"':
        case '\\':
            Put(static_cast<char>(byte));
            return;
        case '\n':
            Put('n');
            return;
        case '\r':
            Put('r');
            return;
        case '\t':
            Put('t');
            return;
        default:
            Literal("u00");
            Hex(byte);
        }
    }

    char* at_;
};

void LineWriter::Time(std::chrono::system_clock::time_point t) {
    // The text of a second is made once: localtime_r takes a lock.
    struct Second {
        std::time_t second = -1;
        char text[TimestampLength + 1];
        char zone[8];  // "+HH:MM"
    };
    // One for each thread, so that the cached text needs no lock.
    thread_local Second cached;
    int64_t nanoseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    int64_t second = nanoseconds / 1000000000;
    int64_t within = nanoseconds % 1000000000;
    // Division truncates toward zero, so times before the epoch need a step down: -1.5 s gives
    // second -1 and within -0.5 s, corrected to -2 and +0.5 s. The milliseconds below need within
    // to be non-negative.
    if (within < 0) {
        within += 1000000000;
        --second;
    }
    if (second != cached.second) {
        auto whole = static_cast<std::time_t>(second);
        std::tm tm{};
        // A time that cannot be converted still yields a line, from zeroed fields and a zero
        // offset.
        if (localtime_r(&whole, &tm) == nullptr) tm = std::tm{};
        TimestampText(tm, cached.text, sizeof cached.text);
        // The date takes the first ten characters; the separator after it becomes the T of ISO
        // 8601.
        cached.text[10] = 'T';
        long offset = tm.tm_gmtoff / 60;
        char sign = offset < 0 ? '-' : '+';
        // The sign is written apart, so the division and remainder must see a positive number:
        // -12600 seconds are -210 minutes, printed as "-03:30".
        if (offset < 0) offset = -offset;
        (void)std::snprintf(cached.zone, sizeof cached.zone, "%c%02ld:%02ld", sign,
                            offset / 60 % 100, offset % 60);
        cached.second = whole;
    }
    std::memcpy(at_, cached.text, TimestampLength);
    at_ += TimestampLength;
    // Truncated, not rounded, so it stays within 999 and takes exactly three digits.
    auto milliseconds = static_cast<int>(within / 1000000);
    Put('.');
    Put(static_cast<char>('0' + milliseconds / 100));
    Put(static_cast<char>('0' + milliseconds / 10 % 10));
    Put(static_cast<char>('0' + milliseconds % 10));
    std::memcpy(at_, cached.zone, 6);
    at_ += 6;
}

// Appends to out what write puts, in at most bound bytes: a line of the
// usual size is made in a scratch area and copied, which touches only its
// own bytes of out; a longer one in out itself.
template <class Write>
void AppendBounded(std::string& out, size_t bound, Write&& write) {
    constexpr size_t ScratchSize = 4096;
    // Shared by the calls on a thread, so write must not call AppendBounded itself: the inner line
    // would overwrite the outer one.
    thread_local char scratch[ScratchSize];
    if (bound <= ScratchSize) {
        LineWriter line(scratch);
        write(line);
        // Runs after the bytes are stored and is compiled out under NDEBUG, so it only reveals a
        // bound that is too small. Whoever adds a field must raise the caller's bound with it.
        assert(line.At() <= scratch + bound);
        out.append(scratch, static_cast<size_t>(line.At() - scratch));
        return;
    }
    size_t used = out.size();
    // Grown to the full bound first and cut back below. The pointer into out is taken only after
    // this, as resize may move the string.
    out.resize(used + bound);
    LineWriter line(out.data() + used);
    write(line);
    assert(line.At() <= out.data() + used + bound);
    out.resize(static_cast<size_t>(line.At() - out.data()));
}

// The wall-clock time of steady, the steady clock's now: the offset between
// the two clocks is read once a second, so that a line reads one clock.
std::chrono::system_clock::time_point WallTimeOf(std::chrono::steady_clock::time_point steady) {
    struct Offset {
        std::chrono::steady_clock::time_point next{};
        std::chrono::system_clock::duration offset{};
    };
    thread_local Offset cached;
    // next starts at the steady clock's epoch, so a thread's first call reads the offset.
    // Afterwards a step of the wall clock may go unnoticed for up to a second.
    if (steady >= cached.next) {
        cached.offset = std::chrono::system_clock::now().time_since_epoch() -
                        std::chrono::duration_cast<std::chrono::system_clock::duration>(
                            std::chrono::steady_clock::now().time_since_epoch());
        cached.next = steady + std::chrono::seconds(1);
    }
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(steady.time_since_epoch()) +
        cached.offset);
}

// Leaves the line open after the conversation's fields: what follows begins with its own separator
// and writes the line's end. kind is copied unescaped, so it must be a plain word, and
// conversationFields must have been made for the same format.
void Head(LineWriter& line, AccessLogFormat format, std::chrono::system_clock::time_point at,
          std::string_view kind, std::string_view conversationFields) {
    if (format == AccessLogFormat::Json) {
        line.Literal("{\"time\":\"");
        line.Time(at);
        line.Literal("\",\"type\":\"");
        line.Put(kind);
        line.Literal("\",");
    } else {
        line.Time(at);
        line.Put(' ');
        line.Put(kind);
        line.Put(' ');
    }
    line.Put(conversationFields);
}

void JsonRequest(LineWriter& line, const AccessRequest& request) {
    // Without a method the path is withheld too, so a request whose start was not recognised shows
    // neither.
    bool known = !request.method.empty();
    line.Literal(",\"method\":");
    line.JsonOptional(request.method);
    line.Literal(",\"path\":");
    line.JsonOptional(known ? std::optional(request.path) : std::nullopt);
    line.Literal(",\"bytes_in\":");
    line.Unsigned(request.bytesIn);
    line.Literal(",\"bytes_out\":");
    line.Unsigned(request.bytesOut);
    line.Literal(",\"status\":");
    if (request.status) {
        line.Number(*request.status);
    } else {
        line.Literal("null");
    }
    line.Literal(",\"backend\":");
    // A backend that is present but empty is written as "", distinct from null; the text format
    // keeps the same distinction.
    if (request.backend) {
        line.JsonString(*request.backend);
    } else {
        line.Literal("null");
    }
    line.Literal(",\"region_us\":");
    line.Number(request.region.count());
    line.Literal(",\"total_us\":");
    line.Number(request.total.count());
    line.Literal(",\"result\":");
    line.Number(request.result);
    line.Literal(",\"error\":");
    // A string_view must not be built from a null pointer, hence the test before the conversion.
    line.JsonOptional(request.error != nullptr ? std::optional<std::string_view>(request.error)
                                               : std::nullopt);
    line.Literal("}\n");
}

// The fields are told apart by position alone, so an absent value is written as "-" rather than
// left out, and a new field shifts those after it.
void TextRequest(LineWriter& line, const AccessRequest& request) {
    bool known = !request.method.empty();
    line.Put(' ');
    line.TextField(known ? std::optional(request.method) : std::nullopt);
    line.Put(' ');
    line.TextField(known ? std::optional(request.path) : std::nullopt);
    line.Put(' ');
    line.Unsigned(request.bytesIn);
    line.Put(' ');
    line.Unsigned(request.bytesOut);
    line.Put(' ');
    if (request.status) {
        line.Number(*request.status);
    } else {
        line.Put('-');
    }
    line.Put(' ');
    line.TextField(request.backend);
    line.Put(' ');
    line.Number(request.region.count());
    line.Put(' ');
    line.Number(request.total.count());
    line.Put(' ');
    line.Number(request.result);
    line.Put(' ');
    line.Bare(request.error != nullptr ? request.error : "");
    line.Put('\n');
}

}  // namespace

void AppendTextField(std::string& out, std::optional<std::string_view> text) {
    AppendBounded(out, Escaped(text ? text->size() : 0),
                  [&text](LineWriter& line) { line.TextField(text); });
}

void AppendJsonString(std::string& out, std::string_view text) {
    AppendBounded(out, Escaped(text.size()), [&text](LineWriter& line) { line.JsonString(text); });
}

// 32 has to cover the full length that Time writes.
void AppendAccessTime(std::string& out, std::chrono::system_clock::time_point t) {
    AppendBounded(out, 32, [t](LineWriter& line) { line.Time(t); });
}

// Found again here rather than kept by framing, so that only a request that
// is logged pays for it.
std::string_view RequestMethodOf(const char* message, std::string_view uri) {
    // uri must point into the same buffer as message: the method is whatever lies between the two,
    // less blanks. In "GET /a HTTP/1.1" the uri starts at offset 4, which leaves "GET ". The
    // result is a view into message, so RequestBegan copies it.
    if (message == nullptr || uri.empty() || uri.data() < message) return {};
    std::string_view head(message, static_cast<size_t>(uri.data() - message));
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!head.empty() && blank(head.front())) head.remove_prefix(1);
    while (!head.empty() && blank(head.back())) head.remove_suffix(1);
    return head;
}

std::optional<int> ReplyStatusOf(const char* reply, size_t length) {
    if (reply == nullptr) return std::nullopt;
    // The status line is short; a reply that is not one is not scanned far.
    size_t end = std::min<size_t>(length, 64);
    size_t blank = 0;
    while (blank < end && reply[blank] != ' ') ++blank;
    // With no space found, blank equals end and fails here as well. In "HTTP/1.1 200 OK" blank is
    // 8, and the digits at 9 to 11 must lie before end.
    if (blank + 4 > end) return std::nullopt;
    int status = 0;
    for (size_t i = blank + 1; i < blank + 4; ++i) {
        if (reply[i] < '0' || reply[i] > '9') return std::nullopt;
        status = status * 10 + (reply[i] - '0');
    }
    // Refuses a longer number such as "2000"; a reply that ends right after the third digit is
    // accepted.
    if (blank + 4 < end && reply[blank + 4] != ' ' && reply[blank + 4] != '\r') return std::nullopt;
    return status;
}

// The result has no separator at either end and no closing brace, as Head puts it in the middle of
// a line.
std::string AccessConversationFields(AccessLogFormat format,
                                     const AccessConversation& conversation) {
    std::string_view address;
    uint16_t port = 0;
    bool known = SplitEndpoint(conversation.client, address, port);
    size_t bound = LineRest + Escaped(conversation.client.size()) +
                   Escaped(conversation.listener.size()) + Escaped(conversation.tls.size()) +
                   Escaped(conversation.subject.size());
    std::string out;
    AppendBounded(out, bound, [&](LineWriter& line) {
        if (format == AccessLogFormat::Json) {
            line.Literal("\"id\":");
            line.Number(conversation.id);
            line.Literal(",\"client\":");
            line.JsonOptional(known ? std::optional(address) : std::nullopt);
            line.Literal(",\"client_port\":");
            if (known) {
                line.Unsigned(port);
            } else {
                line.Literal("null");
            }
            line.Literal(",\"listener\":");
            line.JsonOptional(conversation.listener);
            line.Literal(",\"tls\":");
            line.JsonOptional(conversation.tls);
            line.Literal(",\"subject\":");
            line.JsonOptional(conversation.subject);
            return;
        }
        line.Number(conversation.id);
        line.Put(' ');
        // Text keeps the endpoint whole, brackets included, where JSON splits it: "[::1]:8080"
        // against "::1" and 8080.
        line.Bare(known ? conversation.client : std::string_view());
        line.Put(' ');
        line.Bare(conversation.listener);
        line.Put(' ');
        line.Bare(conversation.tls);
        line.Put(' ');
        line.TextField(Present(conversation.subject));
    });
    return out;
}

void AppendRequestLine(std::string& out, AccessLogFormat format,
                       std::chrono::system_clock::time_point at,
                       std::string_view conversationFields, const AccessRequest& request) {
    // The error's length is not counted: it has to fit into LineRest along with the numbers and
    // field names, so it must be a short word.
    size_t bound = LineRest + conversationFields.size() + Escaped(request.method.size()) +
                   Escaped(request.path.size()) +
                   Escaped(request.backend ? request.backend->size() : 0);
    AppendBounded(out, bound, [&](LineWriter& line) {
        Head(line, format, at, "request", conversationFields);
        if (format == AccessLogFormat::Json) {
            JsonRequest(line, request);
        } else {
            TextRequest(line, request);
        }
    });
}

void AppendConversationLine(std::string& out, AccessLogFormat format,
                            std::chrono::system_clock::time_point at,
                            std::string_view conversationFields, const AccessEnd& end) {
    std::string_view how = end.end;
    size_t bound =
        LineRest + conversationFields.size() + Escaped(how.size()) + Escaped(end.detail.size());
    AppendBounded(out, bound, [&](LineWriter& line) {
        Head(line, format, at, "conversation", conversationFields);
        // The same order in both branches; each closes its own line.
        if (format == AccessLogFormat::Json) {
            line.Literal(",\"requests\":");
            line.Unsigned(end.requests);
            line.Literal(",\"bytes_in\":");
            line.Unsigned(end.bytesIn);
            line.Literal(",\"bytes_out\":");
            line.Unsigned(end.bytesOut);
            line.Literal(",\"duration_us\":");
            line.Number(end.duration.count());
            line.Literal(",\"end\":");
            line.JsonString(how);
            line.Literal(",\"detail\":");
            line.JsonOptional(end.detail);
            line.Literal("}\n");
            return;
        }
        line.Put(' ');
        line.Unsigned(end.requests);
        line.Put(' ');
        line.Unsigned(end.bytesIn);
        line.Put(' ');
        line.Unsigned(end.bytesOut);
        line.Put(' ');
        line.Number(end.duration.count());
        line.Put(' ');
        line.Bare(how);
        line.Put(' ');
        line.TextField(Present(end.detail));
        line.Put('\n');
    });
}

// Method and path are copied, so the line does not depend on the message's buffer at the request's
// end. What an earlier request left is reset, and if that one was still pending, its line is never
// written.
void AccessRecord::RequestBegan(const char* message, std::string_view uri, uint64_t bytes) {
    pending_ = true;
    eventEnded_ = false;
    method_.assign(RequestMethodOf(message, uri));
    path_.assign(uri);
    bytesIn_ = bytes;
    replyLength_ = 0;
    status_.reset();
    result_ = 0;
    // Taken last, so the copying above does not count towards the request's times.
    start_ = Clock::now();
}

void AccessRecord::EventEnded(int32_t result, const char* reply, size_t length) {
    eventEnded_ = true;
    eventEnd_ = Clock::now();
    result_ = result;
    replyLength_ = reply != nullptr ? length : 0;
    // The status is read out now, as only it and the length are kept, not the reply. A null reply
    // counts as zero bytes, whatever length says.
    status_ = replyLength_ != 0 ? ReplyStatusOf(reply, length) : std::nullopt;
}

const std::string& AccessRecord::FieldsFor(AccessLogFormat format,
                                           const AccessConversation& conversation) {
    // conversation is read only when the fields are built, so a change to it shows up only after
    // the format changes. The reference returned stays good until the next rebuild.
    if (fieldsFormat_ != format) {
        fields_ = AccessConversationFields(format, conversation);
        fieldsFormat_ = format;
    }
    return fields_;
}

void AccessRecord::RequestEnded(const AccessConversation& conversation,
                                std::optional<std::string_view> backend, const char* error) {
    // Without a request begun there is nothing to log, and a second call for the same request
    // writes no second line.
    if (!pending_) return;
    pending_ = false;
    Clock::time_point now = Clock::now();
    // When no event end was reported, the region's time runs to now and equals the total.
    if (!eventEnded_) eventEnd_ = now;
    AccessRequest request;
    request.method = method_;
    request.path = path_;
    request.bytesIn = bytesIn_;
    request.bytesOut = replyLength_;
    request.status = status_;
    request.backend = backend;
    request.region = std::chrono::duration_cast<std::chrono::microseconds>(eventEnd_ - start_);
    request.total = std::chrono::duration_cast<std::chrono::microseconds>(now - start_);
    request.result = result_;
    request.error = error;
    // Read once, so that the cached fields and the rest of the line share a format even if the
    // setting changes meanwhile.
    AccessLogFormat format = AccessLogFormatNow();
    const std::string& fields = FieldsFor(format, conversation);
    auto at = WallTimeOf(now);
    // The callback holds references to locals and views of method_ and path_, so it has to run
    // before this method returns.
    TheAccessLog().Append(
        [&](std::string& out) { AppendRequestLine(out, format, at, fields, request); });
}

// Does not touch a pending request: that one's line comes only from RequestEnded, which must be
// called first if it is to precede this one.
void AccessRecord::ConversationEnded(const AccessConversation& conversation, const AccessEnd& end) {
    AccessLogFormat format = AccessLogFormatNow();
    const std::string& fields = FieldsFor(format, conversation);
    auto at = std::chrono::system_clock::now();
    TheAccessLog().Append(
        [&](std::string& out) { AppendConversationLine(out, format, at, fields, end); });
}

}  // namespace plvk
