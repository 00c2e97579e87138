// The development host's framing of a byte stream: whatever the bytes and
// limits, a complete message lies within them and within the limits, and a
// verdict reached on the first bytes of a stream does not change as more
// bytes arrive.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "devhost/framing.h"
#include "fuzz/fuzz_host.h"

namespace {

// The bytes in a block of exactly their size, so that a read past them shows.
FrameResult frameOf(const std::string& stream, size_t size, const FrameLimits& limits) {
    char* bytes = static_cast<char*>(std::malloc(size));
    if (size != 0) std::memcpy(bytes, stream.data(), size);
    FrameResult result = FrameMessage(bytes, size, limits);
    std::free(bytes);
    return result;
}

bool sameResult(const FrameResult& a, const FrameResult& b) {
    return a.status == b.status && a.messageLength == b.messageLength && a.headerLength == b.headerLength &&
           a.contentLength == b.contentLength;
}

void checkComplete(const std::string& stream, const FrameResult& result, const FrameLimits& limits) {
    Check(result.messageLength == result.headerLength + result.contentLength, "message length is not header + content");
    Check(result.messageLength <= stream.size(), "complete message longer than the bytes");
    Check(result.headerLength >= 4 && result.headerLength <= limits.maxHeaderBytes, "header length out of bounds");
    Check(result.contentLength <= limits.maxContentBytes, "content longer than the limit");
    Check(stream.compare(result.headerLength - 4, 4, "\r\n\r\n") == 0, "header does not end with CR LF CR LF");
    Check(stream.find("\r\n\r\n") + 4 == result.headerLength, "header does not end at the first CR LF CR LF");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    FrameLimits limits{};
    limits.maxHeaderBytes = input.ConsumeIntegralInRange<size_t>(0, 8192);
    limits.maxContentBytes = input.ConsumeBool() ? input.ConsumeIntegralInRange<size_t>(0, 65536)
                                                 : input.ConsumeIntegral<size_t>();
    std::string stream = input.ConsumeRemainingBytesAsString();

    FrameResult whole = frameOf(stream, stream.size(), limits);
    if (whole.status == FrameStatus::Complete) checkComplete(stream, whole, limits);
    Check(FrameErrorText(whole.status) != nullptr, "no text for a framing status");

    // Every earlier point of the stream: still waiting, or the same verdict.
    for (size_t cut = 0; cut < stream.size(); cut += 1 + cut / 8) {
        FrameResult early = frameOf(stream, cut, limits);
        if (early.status == FrameStatus::NeedMore) continue;
        Check(sameResult(early, whole), "a verdict changed as more bytes arrived", stream.substr(0, cut));
    }
    if (whole.status == FrameStatus::Complete) {
        Check(sameResult(frameOf(stream, whole.messageLength, limits), whole),
              "the message alone frames otherwise than with what follows it");
    }
    return 0;
}
