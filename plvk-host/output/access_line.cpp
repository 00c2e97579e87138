#include "plvk-host/output/access_line.h"

#include <charconv>
#include <cstdio>
#include <ctime>

#include "plvk-host/base/timestamp.h"
#include "plvk-host/output/access_log.h"

namespace {

constexpr char HexDigits[] = "0123456789abcdef";

void AppendNumber(std::string& out, int64_t value) {
    char text[24];
    char* end = std::to_chars(text, text + sizeof text, value).ptr;
    out.append(text, end);
}

void AppendUnsigned(std::string& out, uint64_t value) {
    char text[24];
    char* end = std::to_chars(text, text + sizeof text, value).ptr;
    out.append(text, end);
}

// A byte both a text-format field and a JSON string show as itself.
bool PlainByte(unsigned char byte) {
    return byte >= 0x20 && byte < 0x7f && byte != '"' && byte != '\\';
}

// The UTF-8 sequence at text[at], a byte of 0x80 or above, by Unicode's
// table 3-7 (no overlong forms, no surrogates, nothing past U+10FFFF):
// its length when it is well formed; else, negated, the length of its
// maximal subpart, which one U+FFFD stands for, as decoders replace it.
int Utf8Step(std::string_view text, size_t at) {
    auto byte = [&text](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    if (lead < 0xC2 || lead > 0xF4) return -1;
    int length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    unsigned char low = 0x80, high = 0xBF;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
    for (int i = 1; i < length; ++i) {
        size_t next = at + static_cast<size_t>(i);
        if (next >= text.size()) return -i;
        unsigned char c = byte(next);
        if (c < (i == 1 ? low : 0x80) || c > (i == 1 ? high : 0xBF)) return -i;
    }
    return length;
}

void AppendJsonEscape(std::string& out, unsigned char byte) {
    switch (byte) {
    case '"':
        out += "\\\"";
        return;
    case '\\':
        out += "\\\\";
        return;
    case '\n':
        out += "\\n";
        return;
    case '\r':
        out += "\\r";
        return;
    case '\t':
        out += "\\t";
        return;
    default:
        break;
    }
    out += "\\u00";
    out += HexDigits[byte >> 4];
    out += HexDigits[byte & 0xF];
}

// address and port of "ADDR:PORT" or "[ADDR]:PORT"; false for anything else.
bool SplitEndpoint(std::string_view text, std::string_view& address, uint16_t& port) {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string_view digits = text.substr(colon + 1);
    unsigned value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size() || value > 65535 ||
        digits.empty())
        return false;
    address = text.substr(0, colon);
    if (address.front() == '[') {
        if (address.size() < 3 || address.back() != ']') return false;
        address = address.substr(1, address.size() - 2);
    }
    for (char c : address) {
        if (!PlainByte(static_cast<unsigned char>(c)) || c == ' ') return false;
    }
    port = static_cast<uint16_t>(value);
    return true;
}

// A text field written bare: an endpoint or a word of the host's own, "-"
// when empty or when it holds anything that could split a field.
void AppendBareField(std::string& out, std::string_view text) {
    bool plain = !text.empty();
    for (char c : text) {
        if (!PlainByte(static_cast<unsigned char>(c)) || c == ' ') plain = false;
    }
    if (plain) {
        out.append(text);
    } else {
        out += '-';
    }
}

void AppendJsonOptional(std::string& out, std::string_view text) {
    if (text.empty()) {
        out += "null";
    } else {
        AppendJsonString(out, text);
    }
}

std::optional<std::string_view> Present(std::string_view text) {
    if (text.empty()) return std::nullopt;
    return text;
}

void AppendHead(std::string& out, AccessLogFormat format, std::chrono::system_clock::time_point at,
                const char* kind, std::string_view conversationFields) {
    if (format == AccessLogFormat::Json) {
        out += "{\"time\":\"";
        AppendAccessTime(out, at);
        out += "\",\"type\":\"";
        out += kind;
        out += "\",";
    } else {
        AppendAccessTime(out, at);
        out += ' ';
        out += kind;
        out += ' ';
    }
    out.append(conversationFields);
}

// A JSON member ",\"NAME\":" before its value.
void AppendName(std::string& out, const char* name) {
    out += ",\"";
    out += name;
    out += "\":";
}

}  // namespace

void AppendTextField(std::string& out, std::optional<std::string_view> text) {
    if (!text) {
        out += '-';
        return;
    }
    out += '"';
    size_t run = 0;
    for (size_t i = 0; i < text->size(); ++i) {
        auto byte = static_cast<unsigned char>((*text)[i]);
        if (PlainByte(byte)) continue;
        out.append(text->substr(run, i - run));
        run = i + 1;
        if (byte == '"' || byte == '\\') {
            out += '\\';
            out += static_cast<char>(byte);
            continue;
        }
        out += "\\x";
        out += HexDigits[byte >> 4];
        out += HexDigits[byte & 0xF];
    }
    out.append(text->substr(run));
    out += '"';
}

void AppendJsonString(std::string& out, std::string_view text) {
    out += '"';
    size_t run = 0;
    for (size_t i = 0; i < text.size();) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (PlainByte(byte)) {
            ++i;
            continue;
        }
        int step = byte >= 0x80 ? Utf8Step(text, i) : -1;
        if (step > 0) {
            i += static_cast<size_t>(step);
            continue;
        }
        out.append(text.substr(run, i - run));
        if (byte >= 0x80) {
            out += "\\ufffd";
        } else {
            AppendJsonEscape(out, byte);
        }
        i += static_cast<size_t>(-step);
        run = i;
    }
    out.append(text.substr(run));
    out += '"';
}

void AppendAccessTime(std::string& out, std::chrono::system_clock::time_point t) {
    // The text of a second is made once: localtime_r takes a lock.
    thread_local std::time_t cachedSecond = -1;
    thread_local char cachedText[TimestampLength + 1];
    thread_local char cachedZone[8];
    auto since = t.time_since_epoch();
    auto seconds = std::chrono::floor<std::chrono::seconds>(since);
    std::time_t second = static_cast<std::time_t>(seconds.count());
    if (second != cachedSecond) {
        std::tm tm{};
        if (localtime_r(&second, &tm) == nullptr) tm = std::tm{};
        TimestampText(tm, cachedText, sizeof cachedText);
        cachedText[10] = 'T';
        long offset = tm.tm_gmtoff / 60;
        char sign = offset < 0 ? '-' : '+';
        if (offset < 0) offset = -offset;
        (void)std::snprintf(cachedZone, sizeof cachedZone, "%c%02ld:%02ld", sign, offset / 60 % 100,
                            offset % 60);
        cachedSecond = second;
    }
    auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(since - seconds).count();
    out.append(cachedText, TimestampLength);
    out += '.';
    out += static_cast<char>('0' + milliseconds / 100);
    out += static_cast<char>('0' + milliseconds / 10 % 10);
    out += static_cast<char>('0' + milliseconds % 10);
    out += cachedZone;
}

std::optional<int> ReplyStatusOf(const char* reply, size_t length) {
    if (reply == nullptr) return std::nullopt;
    // The status line is short; a reply that is not one is not scanned far.
    std::string_view line(reply, std::min<size_t>(length, 64));
    size_t blank = line.find(' ');
    if (blank == std::string_view::npos || line.size() < blank + 4) return std::nullopt;
    std::string_view code = line.substr(blank + 1, 3);
    int status = 0;
    for (char c : code) {
        if (c < '0' || c > '9') return std::nullopt;
        status = status * 10 + (c - '0');
    }
    if (line.size() > blank + 4 && line[blank + 4] != ' ' && line[blank + 4] != '\r')
        return std::nullopt;
    return status;
}

std::string AccessConversationFields(AccessLogFormat format,
                                     const AccessConversation& conversation) {
    std::string out;
    std::string_view address;
    uint16_t port = 0;
    bool known = SplitEndpoint(conversation.client, address, port);
    if (format == AccessLogFormat::Json) {
        out += "\"id\":";
        AppendNumber(out, conversation.id);
        AppendName(out, "client");
        if (known) {
            AppendJsonString(out, address);
        } else {
            out += "null";
        }
        AppendName(out, "client_port");
        if (known) {
            AppendUnsigned(out, port);
        } else {
            out += "null";
        }
        AppendName(out, "listener");
        AppendJsonOptional(out, conversation.listener);
        AppendName(out, "tls");
        AppendJsonOptional(out, conversation.tls);
        AppendName(out, "subject");
        AppendJsonOptional(out, conversation.subject);
        return out;
    }
    AppendNumber(out, conversation.id);
    out += ' ';
    AppendBareField(out, known ? conversation.client : std::string_view());
    out += ' ';
    AppendBareField(out, conversation.listener);
    out += ' ';
    AppendBareField(out, conversation.tls);
    out += ' ';
    AppendTextField(out, Present(conversation.subject));
    return out;
}

void AppendRequestLine(std::string& out, AccessLogFormat format,
                       std::chrono::system_clock::time_point at,
                       std::string_view conversationFields, const AccessRequest& request) {
    AppendHead(out, format, at, "request", conversationFields);
    if (format == AccessLogFormat::Json) {
        AppendName(out, "method");
        AppendJsonOptional(out, request.method);
        AppendName(out, "path");
        AppendJsonOptional(out, request.method.empty() ? std::string_view() : request.path);
        AppendName(out, "bytes_in");
        AppendUnsigned(out, request.bytesIn);
        AppendName(out, "bytes_out");
        AppendUnsigned(out, request.bytesOut);
        AppendName(out, "status");
        if (request.status) {
            AppendNumber(out, *request.status);
        } else {
            out += "null";
        }
        AppendName(out, "backend");
        if (request.backend) {
            AppendJsonString(out, *request.backend);
        } else {
            out += "null";
        }
        AppendName(out, "region_us");
        AppendNumber(out, request.region.count());
        AppendName(out, "total_us");
        AppendNumber(out, request.total.count());
        AppendName(out, "result");
        AppendNumber(out, request.result);
        AppendName(out, "error");
        if (request.error != nullptr) {
            AppendJsonString(out, request.error);
        } else {
            out += "null";
        }
        out += "}\n";
        return;
    }
    bool line = !request.method.empty();
    out += ' ';
    AppendTextField(out, line ? std::optional(request.method) : std::nullopt);
    out += ' ';
    AppendTextField(out, line ? std::optional(request.path) : std::nullopt);
    out += ' ';
    AppendUnsigned(out, request.bytesIn);
    out += ' ';
    AppendUnsigned(out, request.bytesOut);
    out += ' ';
    if (request.status) {
        AppendNumber(out, *request.status);
    } else {
        out += '-';
    }
    out += ' ';
    AppendTextField(out, request.backend);
    out += ' ';
    AppendNumber(out, request.region.count());
    out += ' ';
    AppendNumber(out, request.total.count());
    out += ' ';
    AppendNumber(out, request.result);
    out += ' ';
    AppendBareField(out, request.error != nullptr ? request.error : "");
    out += '\n';
}

void AppendConversationLine(std::string& out, AccessLogFormat format,
                            std::chrono::system_clock::time_point at,
                            std::string_view conversationFields, const AccessEnd& end) {
    AppendHead(out, format, at, "conversation", conversationFields);
    if (format == AccessLogFormat::Json) {
        AppendName(out, "requests");
        AppendUnsigned(out, end.requests);
        AppendName(out, "bytes_in");
        AppendUnsigned(out, end.bytesIn);
        AppendName(out, "bytes_out");
        AppendUnsigned(out, end.bytesOut);
        AppendName(out, "duration_us");
        AppendNumber(out, end.duration.count());
        AppendName(out, "end");
        AppendJsonString(out, end.end);
        AppendName(out, "detail");
        AppendJsonOptional(out, end.detail);
        out += "}\n";
        return;
    }
    out += ' ';
    AppendUnsigned(out, end.requests);
    out += ' ';
    AppendUnsigned(out, end.bytesIn);
    out += ' ';
    AppendUnsigned(out, end.bytesOut);
    out += ' ';
    AppendNumber(out, end.duration.count());
    out += ' ';
    AppendBareField(out, end.end);
    out += ' ';
    AppendTextField(out, Present(end.detail));
    out += '\n';
}

void AccessRecord::RequestBegan(std::string_view method, std::string_view path, uint64_t bytes) {
    pending_ = true;
    eventEnded_ = false;
    method_.assign(method);
    path_.assign(path);
    bytesIn_ = bytes;
    replyLength_ = 0;
    status_.reset();
    result_ = 0;
    start_ = Clock::now();
}

void AccessRecord::EventEnded(int32_t result, const char* reply, size_t length) {
    eventEnded_ = true;
    eventEnd_ = Clock::now();
    result_ = result;
    replyLength_ = reply != nullptr ? length : 0;
    status_ = replyLength_ != 0 ? ReplyStatusOf(reply, length) : std::nullopt;
}

const std::string& AccessRecord::FieldsFor(AccessLogFormat format,
                                           const AccessConversation& conversation) {
    if (fieldsFormat_ != format) {
        fields_ = AccessConversationFields(format, conversation);
        fieldsFormat_ = format;
    }
    return fields_;
}

void AccessRecord::RequestEnded(const AccessConversation& conversation,
                                std::optional<std::string_view> backend, const char* error) {
    if (!pending_) return;
    pending_ = false;
    Clock::time_point now = Clock::now();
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
    AccessLogFormat format = AccessLogFormatNow();
    const std::string& fields = FieldsFor(format, conversation);
    auto at = std::chrono::system_clock::now();
    TheAccessLog().Append(
        [&](std::string& out) { AppendRequestLine(out, format, at, fields, request); });
}

void AccessRecord::ConversationEnded(const AccessConversation& conversation, const AccessEnd& end) {
    AccessLogFormat format = AccessLogFormatNow();
    const std::string& fields = FieldsFor(format, conversation);
    auto at = std::chrono::system_clock::now();
    TheAccessLog().Append(
        [&](std::string& out) { AppendConversationLine(out, format, at, fields, end); });
}
