/*
 * Finds where the first message in a byte stream ends. FrameMessage looks for the header end
 * within the header limit, then reads the Content-Length lines and checks the content limit, and
 * last compares the length with the bytes at hand. An oversized content is thus refused before it
 * arrives. After NeedMore the caller passes the same bytes again with more behind them; bytes past
 * messageLength belong to whatever follows.
 */
#include "devhost/framing.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "devhost/message.h"

namespace {

constexpr std::string_view LineEnd = "\r\n";

// The number in text when it is decimal digits only and fits a size_t.
std::optional<size_t> DecimalOf(std::string_view text) {
    if (text.empty()) return std::nullopt;
    size_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        size_t digit = static_cast<size_t>(c - '0');
        // Tested before multiplying, so value does not wrap. With a 32-bit size_t, 429496729 may
        // take a 5 (4294967295) but not a 6.
        if (value > (static_cast<size_t>(-1) - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

struct ContentLengthScan {
    bool valid;
    std::optional<size_t> value;
};

// Every Content-Length line of the header; several that disagree make the
// message's end ambiguous, so they count as invalid.
ContentLengthScan ContentLengthOf(std::string_view header) {
    ContentLengthScan scan{true, std::nullopt};
    size_t lineStart = header.find(LineEnd);
    // The search above skips the request line. In the 11-byte "A\r\nB: 1\r\n\r\n" the lines start
    // at 3 and 9, and the loop then ends because 9 + 2 is not below 11.
    while (lineStart != std::string_view::npos && lineStart + LineEnd.size() < header.size()) {
        lineStart += LineEnd.size();
        size_t lineEnd = header.find(LineEnd, lineStart);
        std::optional<HeaderField> field = HeaderFieldOf(header.substr(lineStart, lineEnd - lineStart));
        if (field && EqualsIgnoringCase(field->name, "Content-Length")) {
            std::optional<size_t> number = DecimalOf(field->value);
            // Compared as numbers, so "5" and "05" agree while "5" and "6" do not; an empty value
            // is invalid too.
            if (!number || (scan.value && *scan.value != *number)) return {false, std::nullopt};
            scan.value = number;
        }
        lineStart = lineEnd;
    }
    return scan;
}

}  // namespace

FrameResult FrameMessage(const char* data, size_t size, const FrameLimits& limits) {
    size_t headerScanned = 0;
    return FrameMessage(data, size, limits, headerScanned);
}

FrameResult FrameMessage(const char* data, size_t size, const FrameLimits& limits, size_t& headerScanned) {
    FrameResult result{FrameStatus::NeedMore, 0, 0, 0, {}};
    std::optional<size_t> headerLength = HeaderLength(data, std::min(size, limits.maxHeaderBytes));
    if (!headerLength) {
        // The search stops at the limit: with 64 allowed, 63 bytes without a header end ask for
        // more and 64 are refused.
        if (size >= limits.maxHeaderBytes) result.status = FrameStatus::HeaderTooLong;
        return result;
    }
    result.headerLength = *headerLength;
    ContentLengthScan contentLength = ContentLengthOf(std::string_view(data, *headerLength));
    if (!contentLength.valid) {
        result.status = FrameStatus::BadContentLength;
        return result;
    }
    // No Content-Length means no content, and the message ends with its header.
    result.contentLength = contentLength.value.value_or(0);
    if (result.contentLength > limits.maxContentBytes) {
        result.status = FrameStatus::ContentTooLong;
        return result;
    }
    // Compared by subtraction, which cannot wrap as the header lies within size. 120 bytes with a
    // 100-byte header and content length 30 hold 20 of the 30: NeedMore, with both lengths filled
    // in and messageLength still 0.
    if (size - result.headerLength < result.contentLength) return result;
    result.status = FrameStatus::Complete;
    result.messageLength = result.headerLength + result.contentLength;
    return result;
}

const char* FrameErrorText(FrameStatus status) {
    switch (status) {
        case FrameStatus::HeaderTooLong: return "header too long";
        case FrameStatus::BadContentLength: return "bad Content-Length";
        case FrameStatus::ContentTooLong: return "content too long";
        case FrameStatus::TransferEncoding: return "Transfer-Encoding";
        case FrameStatus::FoldedLine: return "folded header line";
        case FrameStatus::SpaceBeforeColon: return "white space before a colon";
        case FrameStatus::NoColon: return "header line without a colon";
        case FrameStatus::BadHeaderByte: return "NUL, bare CR or bare LF in the header";
        case FrameStatus::NeedMore: return "incomplete message";
        case FrameStatus::Complete: return "complete message";
    }
    return "unknown framing status";
}
