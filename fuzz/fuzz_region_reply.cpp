// A region program's reply as the host reads it, a read at a time: framed
// under the backend's limits, its status line and trailing bytes checked. The
// reader must always have room for the next read, take a reply only when it
// is whole, sound and within the limits, and name every fault as a bad or an
// over-large reply.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/stream_bytes.h"
#include "plvk-host/regions/region_backend.h"

using namespace plvk;

namespace {

// As the host's first read of a reply.
constexpr size_t InitialReply = 4096;
// Reads of a reply at most, so that one byte a read stays cheap.
constexpr size_t MostReads = 64;

// "WPX/D.D NNN", then nothing or a blank and text without control bytes but
// tab; checked against a pattern rather than the way the host checks it.
bool IsStatusLineSlow(std::string_view line) {
    constexpr std::string_view Pattern = "WPX/9.9 999";
    if (line.size() < Pattern.size()) return false;
    for (size_t i = 0; i < Pattern.size(); ++i) {
        bool digit = line[i] >= '0' && line[i] <= '9';
        if (Pattern[i] == '9' ? !digit : line[i] != Pattern[i]) return false;
    }
    if (line.size() == Pattern.size()) return true;
    if (line[Pattern.size()] != ' ') return false;
    for (char c : line.substr(Pattern.size() + 1)) {
        if (c == '\t') continue;
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    }
    return true;
}

bool OverLimit(FrameStatus status) {
    return status == FrameStatus::HeaderTooLong || status == FrameStatus::ContentTooLong;
}

void CheckVerdict(std::string_view reply, const FrameResult& frame, size_t got,
                  const FrameLimits& limits, const std::optional<RegionOutcome>& problem) {
    bool whole = frame.status == FrameStatus::Complete && got == frame.messageLength;
    bool sound = whole && IsStatusLineSlow(reply.substr(0, reply.find("\r\n")));
    Check(IsRegionStatusLine(reply.substr(0, reply.find("\r\n"))) ==
              IsStatusLineSlow(reply.substr(0, reply.find("\r\n"))),
          "status line judged otherwise", reply.substr(0, reply.find("\r\n")));
    if (!problem) {
        Check(sound, "a reply taken that is not whole and sound", reply.substr(0, got));
        Check(frame.headerLength <= limits.maxHeaderBytes &&
                  frame.contentLength <= limits.maxContentBytes,
              "a reply taken beyond the limits");
        return;
    }
    Check(!sound, "a whole and sound reply refused", reply.substr(0, got));
    Check(!problem->detail.empty(), "a refused reply without a reason");
    if (OverLimit(frame.status)) {
        Check(problem->code == ZqRegionReplyTooLarge && problem->failure == RegionFailure::TooLarge,
              "a reply over a limit not refused as too large");
    } else {
        Check(problem->code == ZqBadRegionReply && problem->failure == RegionFailure::BadReply,
              "a malformed reply not refused as bad");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    FrameLimits limits{};
    limits.maxHeaderBytes = input.ConsumeIntegralInRange<size_t>(64, 16384);
    limits.maxContentBytes = input.ConsumeBool() ? input.ConsumeIntegralInRange<size_t>(0, 65536)
                                                 : input.ConsumeIntegral<size_t>();
    size_t readSize = input.ConsumeIntegralInRange<size_t>(1, InitialReply);
    std::string reply = input.ConsumeRemainingBytesAsString();
    readSize = std::max(readSize, reply.size() / MostReads + 1);

    StreamBytes stream(reply);
    size_t got = 0;
    size_t scanned = 0;
    size_t room = std::min(InitialReply, limits.maxHeaderBytes);
    for (;;) {
        Check(room > got, "no room left for the next read of a reply");
        size_t read = std::min({readSize, room - got, reply.size() - got});
        // The region closed the connection before the reply was whole.
        if (read == 0) return 0;
        got += read;
        const char* bytes = stream.Upto(got);
        FrameResult frame = FrameMessage(bytes, got, limits, scanned);
        if (frame.status == FrameStatus::NeedMore) {
            room = RegionReplyRoom(frame, got, room, limits.maxHeaderBytes);
            continue;
        }
        std::optional<RegionOutcome> problem = RegionReplyProblem(frame, bytes, got);
        CheckVerdict(std::string_view(reply).substr(0, got), frame, got, limits, problem);
        return 0;
    }
}
