// Repeated reads of the trace settings with item texts that change between
// reads, are missing, or whose copy fails; each read must leave exactly the
// record and the held file name live, and the settings the texts ask for.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "connector/connector.h"
#include "fuzz/checked_host.h"

namespace {

// The order matters: the checks below pick the items by index, and the failing copy is found by
// counting the present items in this order.
constexpr std::array<const char*, 4> Keys = {"trace", "data-trace", "allmax", "file"};

std::string LowerOf(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// strchr also finds the NUL that ends its list, so a NUL needs the second test to count as no
// space.
bool IsSpace(char c) {
    return std::strchr(" \t\n\v\f\r", c) != nullptr && c != '\0';
}

// What one read should leave in the record. The defaults are the answer for missing items, and
// messages counts the log lines that unusable texts cost.
struct Expected {
    int32_t trace = 0;
    int32_t dataTrace = 0;
    uint32_t allMax = 0;
    size_t messages = 0;
};

// Any text that starts with "no", in any letter case, is off without a message; an unknown word is
// off too but logs one. So "Nothing" gives 0 silently, and "hdr" gives 0 with a message.
int32_t ExpectedMode(const std::string& value, size_t& messages) {
    std::string lower = LowerOf(value);
    if (lower.empty() || lower.starts_with("no")) return 0;
    if (lower == "header" || lower == "headers") return 1;
    if (lower == "all" || lower == "data") return 2;
    if (lower == "dump") return 3;
    ++messages;
    return 0;
}

// Leading blanks and one sign are allowed, but the digits must run to the end: " 12" gives 12,
// while "12 " gives 0 and a message.
uint32_t ExpectedAllMax(const std::string& value, size_t& messages) {
    if (value.empty()) return 0;
    size_t i = 0;
    while (i < value.size() && IsSpace(value[i])) ++i;
    bool negative = i < value.size() && value[i] == '-';
    if (i < value.size() && (value[i] == '+' || value[i] == '-')) ++i;
    size_t digits = i;
    uint64_t magnitude = 0;
    for (; i < value.size() && std::isdigit(static_cast<unsigned char>(value[i])); ++i) {
        // The cap keeps the product within 64 bits for any number of digits, and 2^33 still lies
        // above the 32-bit limit, so the range test below still sees the overflow.
        magnitude =
            std::min<uint64_t>(magnitude * 10 + static_cast<uint64_t>(value[i] - '0'), 1ull << 33);
    }
    if (i == digits || i != value.size()) {
        ++messages;
        return 0;
    }
    // Tested before the sign, so "-4294967296" gives 4294967295 as well. A smaller negative number
    // wraps: "-5" gives 4294967291.
    if (magnitude > 0xFFFFFFFFull) return 0xFFFFFFFFu;
    return negative ? 0u - static_cast<uint32_t>(magnitude) : static_cast<uint32_t>(magnitude);
}

// The items as the connector will see them: a copy ends at its first NUL.
std::optional<std::string> ItemText(FuzzedDataProvider& input) {
    if (input.ConsumeIntegralInRange(0, 3) == 0) return std::nullopt;
    std::string text = input.ConsumeRandomLengthString(80);
    return text.substr(0, text.find('\0'));
}

// Has to run before CreateCtrData, because the second check needs a context that has no record
// yet.
void CheckGuards(FuzzConversation& conversation) {
    Check(ReadTraceSettings(nullptr) == 6, "ReadTraceSettings without a context did not answer 6");
    Check(ReadTraceSettings(conversation.Ctx()) == 6,
          "ReadTraceSettings without a record did not answer 6");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    ResetCheckedHost();
    {
        FuzzConversation conversation(26, "L1", "L2");
        CheckGuards(conversation);
        Check(CreateCtrData(conversation.Ctx()) == 0, "no record");
        auto* record = static_cast<CtrData*>(conversation.Ctx()->connectorData);
        for (int read = 0; read < 16 && input.remaining_bytes() > 0; ++read) {
            std::array<std::optional<std::string>, 4> items;
            for (size_t k = 0; k < Keys.size(); ++k) {
                items[k] = ItemText(input);
                SetConfigItem("Trace", Keys[k], items[k]);
            }
            // A failed copy is a missing item.
            uint32_t failing = input.ConsumeIntegralInRange<uint32_t>(0, 6);
            // With trace missing, the other three present and failing at 2, the count reaches 2 at
            // allmax, and that item is then expected to be missing. A failing of 0 matches none,
            // since the first present item counts as 1.
            size_t present = 0;
            for (size_t k = 0; k < Keys.size(); ++k) {
                if (!items[k]) continue;
                if (++present == failing) items[k].reset();
            }
            FailAllocation(failing, true);
            std::time_t stamp = input.ConsumeIntegral<int32_t>();
            SharedStore(SettingsStamp, stamp);
            const char* heldBefore = record->traceFile;
            // The text is copied now because the read may release the old name; afterwards only
            // the pointer's value is compared.
            std::string heldText = heldBefore != nullptr ? heldBefore : "";
            size_t logsBefore = LogMessageCount();

            Check(ReadTraceSettings(conversation.Ctx()) == 0, "ReadTraceSettings did not answer 0");
            FailAllocation(0);

            Expected expected;
            expected.trace = items[0] && !items[0]->empty() && (*items[0])[0] == 'y' ? 1 : 0;
            expected.trace |= items[0] && !items[0]->empty() && (*items[0])[0] == 'Y' ? 1 : 0;
            expected.dataTrace = items[1] ? ExpectedMode(*items[1], expected.messages) : 0;
            expected.allMax = items[2] ? ExpectedAllMax(*items[2], expected.messages) : 0;
            Check(record->settingsStamp == stamp, "settings stamp not taken");
            Check(record->trace == expected.trace, "trace flag", items[0].value_or(""));
            Check(record->dataTrace == expected.dataTrace, "data-trace mode",
                  items[1].value_or(""));
            Check(record->allMax == expected.allMax, "allmax", items[2].value_or(""));
            // data-trace and allmax can each cost one message, so a read is expected to log two at
            // most.
            Check(LogMessageCount() - logsBefore == expected.messages, "messages of the read");
            if (items[3]) {
                Check(record->traceFile != nullptr && *items[3] == record->traceFile,
                      "trace file name", *items[3]);
                if (heldBefore != nullptr && heldText == *items[3]) {
                    Check(record->traceFile == heldBefore, "the same name was not kept");
                }
            } else {
                Check(record->traceFile == nullptr, "a removed file item left a name");
            }
            // The record is one block and a held name the second; a copy of an item text that the
            // read did not release would show here.
            Check(LiveBlocks() == 1 + (record->traceFile != nullptr ? 1 : 0),
                  "blocks left by a read");
            if (input.ConsumeBool()) TraceMessage(conversation.Ctx(), "%s", "line");
        }
        Check(EndConversation(conversation.Ctx()) == 0, "event 5 failed");
        Check(record->traceFile == nullptr, "event 5 kept the file name");
        // The record is still there after EndConversation, so its mark can be cleared to see that
        // a read then refuses it.
        record->magic = 0;
        Check(ReadTraceSettings(conversation.Ctx()) == 6,
              "a record without its mark was read into");
        conversation.Discard();
    }
    Check(LiveBlocks() == 0, "blocks still live after the record was released");
    ReleaseCheckedHost();
    return 0;
}
