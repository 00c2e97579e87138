// A request to the metrics endpoint, its header cut where the endpoint cuts
// it: the answer is one of the endpoint's, whole by the framing rules, the
// metrics are built only for a GET of /metrics, and /ready answers as the
// host's readiness says.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "plvk-host/admin/metrics_endpoint.h"
#include "plvk-host/wire/framing.h"

using namespace plvk;

namespace {

constexpr std::string_view Metrics = "plvk_up 1\n";

std::string AnswerOf(std::string_view status, std::string_view type, std::string_view body) {
    return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: " + std::string(type) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           std::string(body);
}

// Whether the request line asks for GET of path, with or without a query.
bool AsksFor(std::string_view header, std::string_view path) {
    std::string_view line = header.substr(0, header.find("\r\n"));
    if (!line.starts_with("GET ") || !line.substr(4).starts_with(path)) return false;
    line.remove_prefix(4 + path.size());
    if (line.starts_with("?"))
        line = line.substr(line.find(' ') == line.npos ? line.size() : line.find(' '));
    return line.starts_with(" HTTP/1.");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view request(reinterpret_cast<const char*>(data), size);
    std::string header(request.substr(0, request.find("\r\n\r\n")));
    size_t built = 0;
    // The length picks the state, so that the corpus keeps its meaning.
    const Readiness readiness = static_cast<Readiness>(size % 3);
    std::string answer = MetricsHttpAnswer(
        header,
        [&built] {
            ++built;
            return std::string(Metrics);
        },
        readiness);

    static const std::string ok = AnswerOf("200 OK", "text/plain; version=0.0.4", Metrics);
    static const std::string notFound = AnswerOf("404 Not Found", "text/plain", "not found\n");
    static const std::string bad = AnswerOf("400 Bad Request", "text/plain", "bad request\n");
    const std::string ready = readiness == Readiness::Ready
                                  ? AnswerOf("200 OK", "text/plain", "ready\n")
                                  : AnswerOf("503 Service Unavailable", "text/plain",
                                             std::string(ReadinessName(readiness)) + "\n");
    Check(answer == ok || answer == ready || answer == notFound || answer == bad,
          "an answer of another text", answer);
    Check(built == (answer == ok ? 1u : 0u), "metrics built for an answer without them");
    Check(AsksFor(header, "/metrics") == (answer == ok),
          "a request for the metrics answered otherwise", header.substr(0, header.find("\r\n")));
    Check(AsksFor(header, "/ready") == (answer == ready),
          "a request for readiness answered otherwise", header.substr(0, header.find("\r\n")));

    size_t scanned = 0;
    FrameResult frame = FrameMessage(answer.data(), answer.size(), {8192, 8192}, scanned);
    Check(frame.status == FrameStatus::Complete && frame.messageLength == answer.size(),
          "an answer that does not frame whole");
    return 0;
}
