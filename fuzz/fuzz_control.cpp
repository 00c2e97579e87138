// Lines on the control socket, split and answered as the socket answers
// them, against a host of a few fake conversations: every line gets exactly
// one answer, whose only empty line is its last (a client reads up to it), an
// error is one line, and the host is asked only about ids the line names.
#include <fuzzer/FuzzedDataProvider.h>

#include <charconv>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "plvk-host/admin/control_commands.h"
#include "plvk-host/config/config.h"
#include "tests/plvk-host/fake_control_target.h"
#include "zq_host.h"

using namespace plvk;

namespace {

constexpr size_t MostLines = 8;

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Whether some word of the line is id, written in decimal digits only.
bool LineNames(std::string_view line, int32_t id) {
    size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && IsSpace(line[at])) ++at;
        size_t end = at;
        while (end < line.size() && !IsSpace(line[end])) ++end;
        std::string_view word = line.substr(at, end - at);
        int64_t value = -1;
        auto [stop, failure] = std::from_chars(word.data(), word.data() + word.size(), value);
        if (!word.empty() && word[0] != '-' && failure == std::errc() &&
            stop == word.data() + word.size() && value == id)
            return true;
        at = end;
    }
    return false;
}

void CheckAnswer(std::string_view line, const std::vector<std::string>& answers) {
    Check(answers.size() == 1, "not exactly one answer to a line", line);
    std::string_view answer = answers[0];
    Check(answer.ends_with("\n"), "an answer without its empty line", line);
    size_t empty = answer == "\n" ? 0 : answer.find("\n\n");
    Check(empty != std::string_view::npos && empty + (empty == 0 ? 1 : 2) == answer.size(),
          "an empty line inside an answer", line);
    if (answer.starts_with("error: "))
        Check(answer.find('\n') + 2 == answer.size(), "an error of more than one line", line);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    InstallConfig(ConfigFromText("host.conf", "").config);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    // The test's fake host: conversations 5 to 8 and what each action
    // reaches; a reload, a reopen and drain fail or not by the input.
    FakeControlTarget host;
    if (input.ConsumeBool()) {
        host.reloadFailure = "fuzz.conf:1: bad section name";
        host.reopenFailures = {"/var/log/plvk.log: Permission denied"};
        host.readiness = Readiness::Stopping;
    }
    std::string text = input.ConsumeRemainingBytesAsString();
    std::vector<std::string> answers;
    // A long answer comes in parts; a reader that always has room takes the
    // next at once, so the parts and the end make one answer.
    std::string parts;
    ControlReply reply{[&answers, &parts](std::string text) {
                           answers.push_back(parts + text);
                           parts.clear();
                       },
                       [&parts](std::string text, const std::function<void()>& more) {
                           parts += text;
                           more();
                       }};
    // As the socket splits its input: at line ends, a CR before one dropped,
    // empty lines skipped, quit ending the connection. A few lines an input,
    // so that the cost of one stays the same as the inputs grow longer.
    size_t lines = 0;
    for (size_t start = 0; start < text.size() && lines < MostLines;) {
        size_t end = std::min(text.find('\n', start), text.size());
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        if (line == "quit") break;
        ++lines;
        answers.clear();
        parts.clear();
        host.askedIds.clear();
        ControlAnswer(host, line, reply);
        CheckAnswer(line, answers);
        for (int32_t id : host.askedIds)
            Check(id >= 0 && LineNames(line, id), "the host asked about an id the line names not",
                  line);
    }
    return 0;
}
