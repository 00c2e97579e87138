// The access log's lines, in its two formats (plvk-host.ini(5) documents
// them field by field), and what a conversation gathers for them. Anything a
// client sent is escaped: no byte of it can end a line or a field.
//
// text: blank-separated fields; a field that may hold outside bytes is "-"
// or quoted, with '"' and '\' escaped by a '\' and every byte outside
// 0x20-0x7E written as \xHH:
//   TIME request ID CLIENT LISTENER TLS SUBJECT METHOD PATH BYTES_IN
//       BYTES_OUT STATUS BACKEND REGION_US TOTAL_US RESULT ERROR
//   TIME conversation ID CLIENT LISTENER TLS SUBJECT REQUESTS BYTES_IN
//       BYTES_OUT DURATION_US END DETAIL
// json: one object a line with the same facts under stable names; strings
// are valid UTF-8 (bytes that are not become U+FFFD, one for each maximal
// subpart, as decoders replace them), control characters escaped; an absent
// value is null.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "plvk-host/config/log_settings.h"

namespace plvk {

// text as a quoted text-format field ("-" for nullopt).
void AppendTextField(std::string& out, std::optional<std::string_view> text);
// text as a JSON string, quotes included.
void AppendJsonString(std::string& out, std::string_view text);

// "YYYY-MM-DDTHH:MM:SS.mmm+HH:MM" of the wall-clock time t in local time.
void AppendAccessTime(std::string& out, std::chrono::system_clock::time_point t);

// The method of a request line whose URI framing found at uri, a view into
// message: the word before it. Empty when uri is.
std::string_view RequestMethodOf(const char* message, std::string_view uri);

// The status code of a reply's first line ("NAME/VERSION CODE ..."): three
// digits; nullopt when it has none.
std::optional<int> ReplyStatusOf(const char* reply, size_t length);

// What stays the same for a conversation's whole life.
struct AccessConversation {
    int32_t id = 0;
    std::string_view client;    // "ADDR:PORT", "[ADDR]:PORT", or anything else for unknown
    std::string_view listener;  // the address the client connected to
    std::string_view tls;       // the protocol; empty for a plain conversation
    std::string_view subject;   // the verified client certificate's; empty without
};

struct AccessRequest {
    std::string_view method;  // empty when the first line is no request line
    std::string_view path;
    uint64_t bytesIn = 0;
    uint64_t bytesOut = 0;
    std::optional<int> status;
    std::optional<std::string_view> backend;  // nullopt: none took the request
    std::chrono::microseconds region{0};
    std::chrono::microseconds total{0};
    int32_t result = 0;
    const char* error = nullptr;  // why the reply did not go out whole
};

struct AccessEnd {
    uint64_t requests = 0;
    uint64_t bytesIn = 0;
    uint64_t bytesOut = 0;
    std::chrono::microseconds duration{0};
    const char* end = "";     // how it ended: a close cause's name, or "refused"
    std::string_view detail;  // why, in the host log's words; empty for none
};

// The fields of conversation as they stand after TIME and the line's kind:
// rendered once for a conversation's lines.
std::string AccessConversationFields(AccessLogFormat format,
                                     const AccessConversation& conversation);

// Whole lines, "\n" included, onto out; conversationFields as rendered above
// for format.
void AppendRequestLine(std::string& out, AccessLogFormat format,
                       std::chrono::system_clock::time_point at,
                       std::string_view conversationFields, const AccessRequest& request);
void AppendConversationLine(std::string& out, AccessLogFormat format,
                            std::chrono::system_clock::time_point at,
                            std::string_view conversationFields, const AccessEnd& end);

// What a conversation gathers for the line of the request it answers, and
// writes that line and its own through the host's access log. Only the
// conversation's loop touches it.
class AccessRecord {
public:
    using Clock = std::chrono::steady_clock;

    // A request handed to the connector while the access log is on: the
    // message and the URI framing found in its request line (empty for
    // none), whose method and path are copied.
    void RequestBegan(const char* message, std::string_view uri, uint64_t bytes);
    // Set from RequestBegan until the request's line is written.
    bool Pending() const {
        return pending_;
    }
    // Its event has returned result, with the reply (null: none) it left.
    void EventEnded(int32_t result, const char* reply, size_t length);
    // True once EventEnded left a reply.
    bool Replied() const {
        return replyLength_ != 0;
    }
    // The request's line; error: why the reply did not go out whole, null
    // when it did (or there was none to send).
    void RequestEnded(const AccessConversation& conversation,
                      std::optional<std::string_view> backend, const char* error);
    void ConversationEnded(const AccessConversation& conversation, const AccessEnd& end);

private:
    const std::string& FieldsFor(AccessLogFormat format, const AccessConversation& conversation);

    bool pending_ = false;
    bool eventEnded_ = false;
    std::string method_;
    std::string path_;
    uint64_t bytesIn_ = 0;
    size_t replyLength_ = 0;
    std::optional<int> status_;
    int32_t result_ = 0;
    Clock::time_point start_{};
    Clock::time_point eventEnd_{};
    std::string fields_;
    std::optional<AccessLogFormat> fieldsFormat_;
};

}  // namespace plvk
