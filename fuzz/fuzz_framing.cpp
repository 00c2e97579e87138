// The development host's framing of a byte stream: whatever the bytes and
// limits, a complete message lies within them and within the limits, its
// header breaks none of the rules an HTTP/1.1 intermediary frames by, a
// verdict reached on the first bytes of a stream does not change as more
// bytes arrive, and the scan hint fed along the way changes no verdict.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/stream_bytes.h"
#include "plvk-host/wire/framing.h"
#include "plvk-host/wire/message.h"

using namespace plvk;

namespace {

// The first size bytes, a read past them caught as past a block of their size.
FrameResult FrameOf(StreamBytes& stream, size_t size, const FrameLimits& limits,
                    size_t* scanned = nullptr) {
    const char* bytes = stream.Upto(size);
    return scanned ? FrameMessage(bytes, size, limits, *scanned)
                   : FrameMessage(bytes, size, limits);
}

bool SameResult(const FrameResult& a, const FrameResult& b) {
    return a.status == b.status && a.messageLength == b.messageLength &&
           a.headerLength == b.headerLength && a.contentLength == b.contentLength;
}

bool IsToken(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

bool Within(std::string_view part, std::string_view whole) {
    return part.empty() || (part.data() >= whole.data() &&
                            part.data() + part.size() <= whole.data() + whole.size());
}

// The rules, checked the slow way on a complete message's header.
void CheckHeader(std::string_view header, const FrameFields& fields) {
    for (size_t i = 0; i < header.size(); ++i) {
        Check(header[i] != '\0', "NUL in a complete header");
        if (header[i] == '\r') Check(header[i + 1] == '\n', "bare CR in a complete header");
        if (header[i] == '\n')
            Check(i > 0 && header[i - 1] == '\r', "bare LF in a complete header");
    }
    size_t lineEnd = header.find("\r\n");
    std::optional<RequestLine> line = RequestLineIn(header.substr(0, lineEnd));
    Check(fields.uri == (line ? line->uri : std::string_view()), "URI not the request line's");
    Check(fields.protocolName == (line ? line->protocolName : std::string_view()),
          "protocol name not the request line's");
    std::optional<std::string_view> type = HeaderValue(header, "Content-Type");
    Check(fields.hasContentType == type.has_value(), "Content-Type presence differs");
    Check(fields.contentType == type.value_or(std::string_view()), "Content-Type value differs");
    Check(Within(fields.uri, header) && Within(fields.contentType, header),
          "a recorded field lies outside the header");
    for (size_t start = lineEnd + 2; start < header.size() - 2; start = lineEnd + 2) {
        lineEnd = header.find("\r\n", start);
        std::string_view text = header.substr(start, lineEnd - start);
        Check(text[0] != ' ' && text[0] != '\t', "folded line in a complete header");
        size_t colon = text.find(':');
        Check(colon != std::string_view::npos, "field line without a colon");
        Check(IsToken(text.substr(0, colon)), "field name not a token");
        Check(!EqualsIgnoringCase(text.substr(0, colon), "Transfer-Encoding"),
              "Transfer-Encoding in a complete header");
    }
}

void CheckComplete(const std::string& stream, const FrameResult& result,
                   const FrameLimits& limits) {
    Check(result.messageLength == result.headerLength + result.contentLength,
          "message length is not header + content");
    Check(result.messageLength <= stream.size(), "complete message longer than the bytes");
    Check(result.headerLength >= 4 && result.headerLength <= limits.maxHeaderBytes,
          "header length out of bounds");
    Check(result.contentLength <= limits.maxContentBytes, "content longer than the limit");
    Check(stream.compare(result.headerLength - 4, 4, "\r\n\r\n") == 0,
          "header does not end with CR LF CR LF");
    Check(stream.find("\r\n\r\n") + 4 == result.headerLength,
          "header does not end at the first CR LF CR LF");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    FrameLimits limits{};
    limits.maxHeaderBytes = input.ConsumeIntegralInRange<size_t>(0, 8192);
    limits.maxContentBytes = input.ConsumeBool() ? input.ConsumeIntegralInRange<size_t>(0, 65536)
                                                 : input.ConsumeIntegral<size_t>();
    std::string stream = input.ConsumeRemainingBytesAsString();
    StreamBytes bytes(stream);

    FrameResult whole = FrameOf(bytes, stream.size(), limits);
    Check(FrameErrorText(whole.status) != nullptr, "no text for a framing status");
    if (whole.status == FrameStatus::Complete) {
        CheckComplete(stream, whole, limits);
        // The fields view the framed bytes, so they are checked in place.
        size_t scanned = 0;
        FrameResult inPlace = FrameMessage(stream.data(), stream.size(), limits, scanned);
        CheckHeader(std::string_view(stream).substr(0, inPlace.headerLength), inPlace.fields);
    }

    // Every earlier point of the stream: still waiting, or the same verdict;
    // and with the hint carried from point to point, the verdict without it.
    size_t scanned = 0;
    bool decided = false;
    for (size_t cut = 0; cut < stream.size(); cut += 1 + cut / 8) {
        FrameResult early = FrameOf(bytes, cut, limits);
        if (!decided) {
            FrameResult hinted = FrameOf(bytes, cut, limits, &scanned);
            Check(SameResult(hinted, early), "the scan hint changed a verdict",
                  stream.substr(0, cut));
            Check(scanned <= cut, "the scan hint ran past the bytes");
            decided = hinted.status != FrameStatus::NeedMore;
        }
        if (early.status == FrameStatus::NeedMore) continue;
        Check(SameResult(early, whole), "a verdict changed as more bytes arrived",
              stream.substr(0, cut));
    }
    if (!decided) {
        Check(SameResult(FrameOf(bytes, stream.size(), limits, &scanned), whole),
              "the scan hint changed the final verdict");
    }
    if (whole.status == FrameStatus::Complete) {
        Check(SameResult(FrameOf(bytes, whole.messageLength, limits), whole),
              "the message alone frames otherwise than with what follows it");
    }
    return 0;
}
