/*
 * Checks the connector's trace code against a fake host: how the Trace settings are read into a
 * conversation's record, how a trace line is built, and how requests and replies are shown or
 * dumped. A fixture gives its tests one conversation with a record. They change that record or the
 * host's settings, call ReadTraceSettings, TraceMessage or TraceData, then examine the calls,
 * lines, dumps and live blocks the fake host recorded. That log is shared by setup and checks, so
 * tables clear it before the call under test. Returned codes matter too: 0 for success or tracing
 * off, 6 for a refused argument or record.
 */
#include <cctype>
#include <cstring>
#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "connector/connector.h"
#include "fake_host/fixture.h"

namespace {

// The text expected from the fake host's timestamp call unless a test sets another one. It does
// not follow the clock, so whole lines can be compared exactly.
const std::string TimeText = "2026-12-22 16:23:26";

// A conversation with its record, and a trace file name the test may hold.
class TraceTest : public FakeHostTest {
protected:
    // The record is created by the connector itself, so it counts as one live block from here on.
    // The calls that made it are cleared last, which lets a test claim that CallCount() is 0
    // without subtracting the setup.
    void SetUp() override {
        FakeHostTest::SetUp();
        ASSERT_EQ(CreateCtrData(conversation.Ctx()), 0);
        data = conversation.Data();
        ClearCalls();
    }
    void TearDown() override {
        // The held name is reached only through the record, so it is released while data still
        // points to one. If SetUp failed before data was assigned, data is null and there is no
        // name to release.
        if (data != nullptr) DropTraceFile();
        conversation.Discard();
        FakeHostTest::TearDown();
    }
    // Puts a name into the record without going through the settings. The copy comes from ZqMalloc
    // because the record's name is released with ZqFree, and its size counts the terminating zero.
    // A name held before is released, so repeated calls leave one block. The calls made here are
    // cleared and do not show up in the test's checks.
    void HoldTraceFile(const std::string& name) {
        auto copy = static_cast<char*>(ZqMalloc(name.size() + 1));
        std::memcpy(copy, name.c_str(), name.size() + 1);
        ZqFree(data->traceFile);
        data->traceFile = copy;
        ClearCalls();
    }
    void DropTraceFile() {
        ZqFree(data->traceFile);
        data->traceFile = nullptr;
    }
    ConversationContext* Ctx() {
        return conversation.Ctx();
    }

    TestConversation conversation{26, "L1", "L2"};
    CtrData* data = nullptr;
};

// Adds a settings read that starts from known wrong values. It leaves traceFile alone, so a test
// can run several reads in a row and see what happens to the name held from the read before.
class TraceSettingsTest : public TraceTest {
protected:
    // Settings that no item would give, so that defaults show.
    void ReadFromNonDefaults() {
        data->trace = 1;
        data->dataTrace = DataTraceDump;
        data->allMax = 7;
        // ExpectEachItemCopyReleased walks the whole log, so it must hold the calls of this one
        // read and nothing earlier.
        ClearCalls();
        ASSERT_EQ(ReadTraceSettings(Ctx()), 0);
    }
};

// Each copy of trace, data-trace and allmax, null included, is released
// before the next item is read.
void ExpectEachItemCopyReleased() {
    // For each copy the log is scanned forward to the next item read, or to the end, for a ZqFree
    // of the same pointer. A missing item gives a null copy, and a ZqFree of null is then still
    // required.
    std::vector<HostCall> calls = Calls();
    std::set<std::string> keys;
    for (size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].op != "ZqGetContextStoreItemCopy") continue;
        EXPECT_EQ(calls[i].texts[0], "Trace");
        std::string key = calls[i].texts[1].value_or("");
        keys.insert(key);
        // The copy of the file name may become the record's own name and outlive the read, so its
        // release is checked by FileNameFollowsTheItem instead.
        if (key == "file") continue;
        bool released = false;
        for (size_t j = i + 1; j < calls.size() && calls[j].op != "ZqGetContextStoreItemCopy";
             ++j) {
            released = released ||
                       (calls[j].op == "ZqFree" && calls[j].pointers[0] == calls[i].pointers[0]);
        }
        EXPECT_TRUE(released) << "the copy of " << key << " is not released";
    }
    // A set drops order and repeats: this proves that the four items were read and no other, not
    // in which order or how often.
    EXPECT_EQ(keys, (std::set<std::string>{"trace", "data-trace", "allmax", "file"}));
}

TEST_F(TraceSettingsTest, TraceIsOnOnlyForAFirstLetterY) {
    struct Row {
        const char* name;
        std::optional<std::string> value;
        int32_t trace;
    };
    // Only the first character counts, in either case: "YES" and "y" give 1, while " yes" gives 0
    // because the blank is not skipped. The record starts with trace at 1, so a 0 shows that the
    // read really wrote it.
    for (const Row& row :
         {Row{"Yes", "Yes", 1}, Row{"y", "y", 1}, Row{"YES", "YES", 1}, Row{"true", "true", 0},
          Row{"1", "1", 0}, Row{"on", "on", 0}, Row{"leading blank", " yes", 0},
          Row{"empty", "", 0}, Row{"missing", std::nullopt, 0}}) {
        SCOPED_TRACE(row.name);
        SetConfigItem("Trace", "trace", row.value);
        ReadFromNonDefaults();
        EXPECT_EQ(data->trace, row.trace);
        EXPECT_TRUE(LogLines().empty());
        ExpectEachItemCopyReleased();
        // The one block left is the record itself. No file item is set here, so there is no held
        // name to add a second.
        EXPECT_EQ(LiveBlocks(), 1u);
    }
}

TEST_F(TraceSettingsTest, DataTraceWordsGiveTheirModes) {
    struct Row {
        const char* name;
        std::optional<std::string> value;
        int32_t mode;
        bool logged;
    };
    // Words that are not recognized give mode 0 and a log line, while a missing or empty item
    // gives 0 silently. "nothing" passes like "No", but the single letter "n" is too short and is
    // logged. The starting mode is 3, so the 0 rows cannot pass by leaving the field untouched.
    for (const Row& row :
         {Row{"No", "No", 0, false}, Row{"NONE", "NONE", 0, false},
          Row{"nothing", "nothing", 0, false}, Row{"missing", std::nullopt, 0, false},
          Row{"empty", "", 0, false}, Row{"n", "n", 0, true}, Row{"head", "head", 0, true},
          Row{"leading blank", " dump", 0, true}, Row{"Headers", "Headers", 1, false},
          Row{"HEADER", "HEADER", 1, false}, Row{"ALL", "ALL", 2, false},
          Row{"Data", "Data", 2, false}, Row{"Dump", "Dump", 3, false}}) {
        SCOPED_TRACE(row.name);
        SetConfigItem("Trace", "data-trace", row.value);
        ReadFromNonDefaults();
        EXPECT_EQ(data->dataTrace, row.mode);
        std::vector<std::string> expected;
        if (row.logged) {
            // The value is quoted as the operator wrote it. Reading *row.value is valid because
            // the rows without a value have logged set to false.
            expected.push_back("Palvik connector: Unrecognized data-trace option \"" + *row.value +
                               "\"");
        }
        EXPECT_EQ(LogLines(), expected);
        ExpectEachItemCopyReleased();
        EXPECT_EQ(LiveBlocks(), 1u);
    }
}

TEST_F(TraceSettingsTest, AllMaxIsAnUnsigned32BitNumber) {
    struct Row {
        const char* name;
        std::optional<std::string> value;
        uint32_t allMax;
        bool logged;
    };
    // Leading blanks and a plus sign are accepted, but anything after the digits makes the value
    // illegal: "4k" is logged and gives 0, not 4. A minus sign wraps within 32 bits, so "-1" gives
    // 4294967295, and a number that is too large stops at that same maximum.
    for (const Row& row :
         {Row{"zero", "0", 0, false}, Row{"4096", "4096", 4096, false},
          Row{"leading blank", " 4096", 4096, false}, Row{"plus sign", "+4096", 4096, false},
          Row{"trailing blank", "4096 ", 0, true}, Row{"suffix", "4k", 0, true},
          Row{"letters", "abc", 0, true}, Row{"minus one", "-1", 4294967295u, false},
          Row{"minus two", "-2", 4294967294u, false},
          Row{"eleven digits", "99999999999", 4294967295u, false}, Row{"empty", "", 0, false},
          Row{"missing", std::nullopt, 0, false}}) {
        SCOPED_TRACE(row.name);
        SetConfigItem("Trace", "allmax", row.value);
        ReadFromNonDefaults();
        EXPECT_EQ(data->allMax, row.allMax);
        std::vector<std::string> expected;
        if (row.logged) {
            expected.push_back("Palvik connector: Illegal value \"" + *row.value +
                               "\" for \"allmax\" parameter");
        }
        EXPECT_EQ(LogLines(), expected);
        ExpectEachItemCopyReleased();
        EXPECT_EQ(LiveBlocks(), 1u);
    }
}

// The same table runs in 32-bit and 64-bit builds: the values must not
// depend on the width of unsigned long.
TEST(AllMaxFromTextTest, GivesTheSameValueOnEveryWordSize) {
    struct Row {
        const char* text;
        bool legal;
        uint32_t value;
    };
    // The limit applies to the digits before the sign. "-4294967295" still fits 32 bits and wraps
    // to 1, but the digits of "-4294967296" do not fit, so the result is 4294967295. Plain
    // truncation of a 64-bit result would give 0 there, and a 32-bit build would disagree.
    for (const Row& row :
         {Row{"4294967295", true, 4294967295u}, Row{"4294967296", true, 4294967295u},
          Row{"18446744073709551615", true, 4294967295u},
          Row{"18446744073709551616", true, 4294967295u}, Row{"-4294967295", true, 1},
          Row{"-4294967296", true, 4294967295u}, Row{"-99999999999", true, 4294967295u},
          Row{"-0", true, 0}, Row{"  \t12", true, 12}, Row{"12x", false, 0}, Row{"+-1", false, 0},
          Row{"-", false, 0}}) {
        SCOPED_TRACE(row.text);
        uint32_t value = 12345;
        bool legal = AllMaxFromText(row.text, &value);
        EXPECT_EQ(legal, row.legal);
        // For illegal text only the return value is checked. The 0 in those rows is a filler, and
        // nothing is claimed about what the output then holds.
        if (row.legal) {
            EXPECT_EQ(value, row.value);
        }
    }
}

TEST_F(TraceSettingsTest, StampIsCopiedAndAllItemsAreRead) {
    SharedStore(SettingsStamp, std::time_t{1766420606});
    SetConfigItem("Trace", "trace", "yes");
    SetConfigItem("Trace", "data-trace", "dump");
    SetConfigItem("Trace", "allmax", "64");
    ReadFromNonDefaults();
    EXPECT_EQ(data->settingsStamp, std::time_t{1766420606});
    EXPECT_EQ(data->trace, 1);
    EXPECT_EQ(data->dataTrace, DataTraceDump);
    EXPECT_EQ(data->allMax, 64u);
    EXPECT_EQ(data->traceFile, nullptr);
    ExpectEachItemCopyReleased();
    EXPECT_EQ(LiveBlocks(), 1u);
}

TEST_F(TraceSettingsTest, FileNameFollowsTheItem) {
    struct Step {
        const char* name;
        std::optional<std::string> item;
        std::optional<std::string> held;
        bool keepsHeldCopy;
    };
    // The steps depend on their order, as each one starts with the name the step before left in
    // the record. The two "trace.log" steps, for example, show first a new name and then an
    // unchanged one.
    for (const Step& step :
         {Step{"first name is held", "trace.log", "trace.log", false},
          Step{"same name keeps the held copy", "trace.log", "trace.log", true},
          Step{"other letter case replaces it", "TRACE.log", "TRACE.log", false},
          Step{"removed item releases it", std::nullopt, std::nullopt, false},
          Step{"still nothing", std::nullopt, std::nullopt, false},
          Step{"empty name is held", "", "", false}, Step{"empty name again", "", "", true}}) {
        SCOPED_TRACE(step.name);
        SetConfigItem("Trace", "file", step.item);
        // Remembered before the read, so that keeping the old block can be told from replacing it
        // with a block of equal text.
        char* before = data->traceFile;
        ReadFromNonDefaults();

        const void* copy = nullptr;
        std::vector<const void*> freed;
        for (const HostCall& call : Calls()) {
            if (call.op == "ZqGetContextStoreItemCopy" && call.texts[1] == "file")
                copy = call.pointers[0];
            // The other three items are not set, so their copies are null and are skipped here.
            // What remains in the list concerns the file name alone.
            if (call.op == "ZqFree" && call.pointers[0] != nullptr)
                freed.push_back(call.pointers[0]);
        }
        if (step.held) {
            ASSERT_NE(data->traceFile, nullptr);
            EXPECT_EQ(std::string(data->traceFile), *step.held);
        } else {
            EXPECT_EQ(data->traceFile, nullptr);
        }
        if (step.keepsHeldCopy) {
            EXPECT_EQ(data->traceFile, before);
            // With an unchanged name the fresh copy is the one released and the held pointer stays
            // valid.
            EXPECT_EQ(freed, std::vector<const void*>{copy});
        } else if (step.held) {
            // A new name is taken over without a second copy: the block the host returned is now
            // owned by the record, and a ZqFree of it during the read would leave the record with
            // a dangling pointer.
            EXPECT_EQ(data->traceFile, copy);
        }
        if (before != nullptr && !step.keepsHeldCopy) {
            // Exactly one release, that of the old name. This covers both a replaced name and a
            // removed item.
            EXPECT_EQ(freed, std::vector<const void*>{before});
        }
        // The record is one block, and a held name, even an empty one, is the second.
        EXPECT_EQ(LiveBlocks(), step.held ? 2u : 1u);
    }
}

TEST_F(TraceSettingsTest, RefusedRecordsDoNotConsultTheStore) {
    SetConfigItem("Trace", "trace", "yes");
    SharedStore(SettingsStamp, std::time_t{99});
    EXPECT_EQ(ReadTraceSettings(nullptr), 6);

    TestConversation withoutRecord;
    EXPECT_EQ(ReadTraceSettings(withoutRecord.Ctx()), 6);

    data->magic = 0xB1E4;
    EXPECT_EQ(ReadTraceSettings(Ctx()), 6);
    data->magic = CtrDataMagic;
    // The shared stamp is 99 and the item says yes, so zeros here show that the refusal came
    // before either was taken over.
    EXPECT_EQ(data->settingsStamp, 0);
    EXPECT_EQ(data->trace, 0);
    EXPECT_EQ(CallCount(), 0u);
}

TEST_F(TraceTest, LineHeadIsThePrefixOrTheTimeOfTheTraceFile) {
    struct Row {
        const char* name;
        std::optional<std::string> file;
        std::string line;
    };
    for (const Row& row :
         {Row{"no trace file", std::nullopt, TracedLine("count 7 of x")},
          Row{"trace file", "t.log", TimeText + " [26:L1:L2] count 7 of x"},
          Row{"empty trace file name", "", TimeText + " [26:L1:L2] count 7 of x"}}) {
        SCOPED_TRACE(row.name);
        DropTraceFile();
        if (row.file) HoldTraceFile(*row.file);
        ClearCalls();
        // The time passed to the host is the real one, so it is bracketed by two clock readings
        // rather than compared with a fixed value.
        std::time_t before = std::time(nullptr);
        EXPECT_EQ(TraceMessage(Ctx(), "count %d of %s", 7, "x"), 0);
        std::time_t after = std::time(nullptr);

        std::vector<TraceLine> lines = TraceLines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].text, row.line);
        EXPECT_EQ(lines[0].file, row.file);
        EXPECT_EQ(CallsOf("ZqFormatAndWriteV")[0].numbers, std::vector<int64_t>{0});
        std::vector<HostCall> stamps = CallsOf("ZqFormatTimestamp");
        // The host is asked for a time only when a name is held. An empty name counts as held, so
        // the choice rests on the pointer being non-null and not on the text.
        ASSERT_EQ(stamps.size(), row.file ? 1u : 0u);
        if (row.file) {
            EXPECT_GE(stamps[0].numbers[0], before);
            EXPECT_LE(stamps[0].numbers[0], after);
            EXPECT_EQ(stamps[0].numbers[1], 40);
            EXPECT_EQ(stamps[0].numbers[2], 2);
        }
    }
}

TEST_F(TraceTest, LineReturnsTheHostsResult) {
    // 42 is neither 0 nor the connector's own 6, so it can only have come from the host's write
    // call.
    SetResult("ZqFormatAndWriteV", 42);
    EXPECT_EQ(TraceMessage(Ctx(), "x"), 42);
}

TEST_F(TraceTest, PercentInLabelsAndTimeIsLiteral) {
    // Labels and time end up inside the format handed to the host, so their percent signs must be
    // doubled on the way. Otherwise "a%d" would consume the caller's 7 and "%s" would read an
    // argument that was never passed.
    conversation.SetLabels("a%d", "b%%c%s");
    SetTimestampText("16%x:23");
    EXPECT_EQ(TraceMessage(Ctx(), "n=%d", 7), 0);
    EXPECT_EQ(TraceTexts(), std::vector<std::string>{"Palvik connector:  [26:a%d:b%%c%s] n=7"});
    HoldTraceFile("t.log");
    EXPECT_EQ(TraceMessage(Ctx(), "n=%d", 7), 0);
    EXPECT_EQ(TraceTexts(), std::vector<std::string>{"16%x:23 [26:a%d:b%%c%s] n=7"});
}

TEST_F(TraceTest, LineGuardsWriteNothing) {
    const char* noFormat = nullptr;
    TestConversation withoutRecord;
    // No conversation, no record and no format each give 6. The call count at the end covers the
    // three together.
    EXPECT_EQ(TraceMessage(nullptr, "x"), 6);
    EXPECT_EQ(TraceMessage(withoutRecord.Ctx(), "x"), 6);
    EXPECT_EQ(TraceMessage(Ctx(), noFormat, 1), 6);
    EXPECT_EQ(CallCount(), 0u);
}

TEST_F(TraceTest, TimeTextIsAlwaysTerminated) {
    HoldTraceFile("t.log");
    // The host leaves the buffer unwritten here, so the head comes out empty only if the connector
    // prepared the buffer before the call.
    SetTimestampUntouched();
    TraceMessage(Ctx(), "text");
    SetTimestampUnterminated('x');
    TraceMessage(Ctx(), "text");

    std::vector<std::string> lines = TraceTexts();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], " [26:L1:L2] text") << "an untouched time text is empty";
    // The position of the first other character equals the number of x's printed. Either 39 or 40
    // passes; a longer run would mean the read went past the end of the text.
    size_t head = lines[1].find_first_not_of('x');
    EXPECT_GE(head, 39u);
    EXPECT_LE(head, 40u);
    EXPECT_EQ(lines[1].substr(head), " [26:L1:L2] text");
}

TEST_F(TraceTest, LabelsFillingTheirFieldsEndThere) {
    conversation.SetLabels(std::string(48, 'A'), std::string(96, 'B'));
    // These four bytes read as "CCCC". If a label without a terminating zero were read on into
    // this field, the letters would appear in the line.
    Ctx()->receivedLength = 0x43434343;
    TraceMessage(Ctx(), "text");
    EXPECT_EQ(TraceTexts(),
              std::vector<std::string>{"Palvik connector:  [26:" + std::string(48, 'A') + ":" +
                                       std::string(96, 'B') + "] text"});
}

// Position of the first "%" that starts no complete conversion, or npos.
size_t DanglingPercentIn(const std::string& format) {
    // The bound is checked first, so a format that ends in the middle of a conversion yields false
    // here and is reported as dangling.
    auto isOneOf = [&format](size_t at, const char* set) {
        return at < format.size() && std::strchr(set, format[at]) != nullptr;
    };
    auto isCount = [&format](size_t at) {
        return at < format.size() &&
               (std::isdigit(static_cast<unsigned char>(format[at])) || format[at] == '*');
    };
    // Follows the printf order of flags, width, precision, length and conversion letter. In
    // "x%05d" the 0 is taken as a flag, 5 as the width and d completes it, so scanning goes on
    // after d. In "x%05" no letter follows and the result is 1, the position of the percent sign.
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') continue;
        size_t j = i + 1;
        if (isOneOf(j, "%")) {
            // Both signs of "%%" are consumed as a pair, or the second would be taken for the
            // start of a conversion.
            i = j;
            continue;
        }
        while (isOneOf(j, "-+ #0")) ++j;
        while (isCount(j)) ++j;
        if (isOneOf(j, ".")) {
            ++j;
            while (isCount(j)) ++j;
        }
        while (isOneOf(j, "hlLjzt")) ++j;
        if (!isOneOf(j, "diouxXeEfFgGaAcspn")) return i;
        i = j;
    }
    return std::string::npos;
}

// Gives the form in which literal text must stand in a format: "a%d" becomes "a%%d".
std::string Doubled(const std::string& text) {
    std::string doubled;
    for (char c : text) doubled += c == '%' ? std::string("%%") : std::string(1, c);
    return doubled;
}

TEST_F(TraceTest, LongLineFormatIsCutWhole) {
    struct Row {
        std::string name;
        int32_t id;
        std::optional<std::string> time;  // a trace file with this time text
        std::string label1;
        std::string label2;
        std::string callerFormat;  // holds no conversion but one "%05d" of 42
    };
    const std::string a48(48, 'A');
    const std::string b96(96, 'B');
    const std::string pct48(48, '%');
    const std::string pct96(96, '%');
    // Without a file, the caller's format starts at 170 with these labels.
    std::vector<Row> rows = {
        {"fits in 255", 26, std::nullopt, a48, b96, std::string(85, 'x')},
        {"one over 255", 26, std::nullopt, a48, b96, std::string(86, 'x')},
        {"percent labels", 26, std::nullopt, pct48, pct96, "text"},
        {"percent labels, short head", 26, "T", pct48, pct96, "text"},
        {"percent labels, one-digit id", 7, std::nullopt, pct48, pct96, "text"},
    };
    // Moves "%05d" across the 255 limit. At 251 it ends exactly at 255 and fits; at 252 it would
    // end at 256, so the cut must fall before it, at 252.
    for (size_t at = 250; at <= 256; ++at) {
        rows.push_back({"conversion at " + std::to_string(at), 26, std::nullopt, a48, b96,
                        std::string(at - 170, 'x') + "%05d" + std::string(20, 'y')});
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DropTraceFile();
        if (row.time) HoldTraceFile("t.log");
        SetTimestampText(row.time.value_or(""));
        Ctx()->conversationId = row.id;
        conversation.SetLabels(row.label1, row.label2);
        ClearCalls();
        // The 42 is passed for the rows without a conversion as well, since printf-style
        // formatting ignores surplus arguments.
        TraceMessage(Ctx(), row.callerFormat.c_str(), 42);

        std::string head = row.time.value_or("Palvik connector: ");
        std::string ident = " [" + std::to_string(row.id) + ":";
        // The format as it would be without a limit, with head and labels doubled but the caller's
        // part unchanged. For id 26 without a file, percent labels make the second label start at
        // 120. The 135 places left to 255 are odd, so a cut at 255 would split a pair and 254 is
        // the longest whole one.
        std::string full = Doubled(head) + ident + Doubled(row.label1) + ":" + Doubled(row.label2) +
                           "] " + row.callerFormat;
        std::string caller = row.callerFormat;
        if (size_t at = caller.find("%05d"); at != std::string::npos)
            caller.replace(at, 4, "00042");
        std::string line = head + ident + row.label1 + ":" + row.label2 + "] " + caller;

        std::vector<TraceLine> lines = TraceLines();
        ASSERT_EQ(lines.size(), 1u);
        const std::string& format = lines[0].format;
        EXPECT_LE(format.size(), 255u);
        EXPECT_EQ(format, full.substr(0, format.size())) << "the format is not a prefix";
        EXPECT_EQ(DanglingPercentIn(format), std::string::npos) << format;
        if (full.size() <= 255) {
            EXPECT_EQ(format, full);
        } else {
            // The longest unit that may not be split is the four-character "%05d", so a cut needs
            // to give up no more than that: 255 - 4 = 251.
            EXPECT_GE(format.size(), 251u) << "cut shorter than needed";
        }
        // The text may be shorter than the full line, so it is compared with a prefix of its own
        // length.
        EXPECT_EQ(lines[0].text, line.substr(0, lines[0].text.size()));
    }
}

TEST_F(TraceTest, DataTraceOffAndGuardsWriteNothing) {
    conversation.SetReply("WPX/1.0 200 OK\r\n\r\nok");
    conversation.Receive("POST / WPX/1.0\r\n\r\n");
    // A fresh record has data tracing off, and that counts as success with 0, unlike the refusals
    // below, which give 6.
    EXPECT_EQ(TraceData(Ctx(), 0), 0);
    EXPECT_EQ(TraceData(Ctx(), 1), 0);

    data->dataTrace = DataTraceDump;
    TestConversation withoutRecord;
    withoutRecord.SetReply("x");
    EXPECT_EQ(TraceData(nullptr, 1), 6);
    EXPECT_EQ(TraceData(withoutRecord.Ctx(), 1), 6);
    data->magic = 0x1234;
    EXPECT_EQ(TraceData(Ctx(), 1), 6);
    data->magic = CtrDataMagic;
    EXPECT_EQ(CallCount(), 0u);
}

// One message with the record's mode and limit, and what must come out. No value in dumped means
// that the host's dump call is not made at all, which differs from a dump of zero bytes.
struct DataRow {
    const char* name;
    std::string message;
    int32_t mode;
    uint32_t allMax;
    std::string shown;                  // the header line after its label
    std::optional<std::string> dumped;  // the mode-2 dump, if any
};

void ExpectHeaderLineAndDump(const DataRow& row, const char* label, const char* heading) {
    // Comparing the whole list also proves that exactly one line was written.
    EXPECT_EQ(TraceTexts(),
              std::vector<std::string>{TracedLine(std::string(label) + ": " + row.shown)});
    std::vector<HexDump> dumps = HexDumps();
    ASSERT_EQ(dumps.size(), row.dumped ? 1u : 0u);
    if (row.dumped) {
        EXPECT_EQ(dumps[0].heading, heading);
        EXPECT_EQ(dumps[0].file, std::nullopt);
        EXPECT_EQ(dumps[0].count, row.dumped->size());
        EXPECT_EQ(dumps[0].bytes, *row.dumped);
    }
}

TEST_F(TraceTest, ReplyHeaderEndsAtItsFirstBlankLine) {
    const std::string head = "WPX/1.0 200 OK\r\nContent-Length: 100\r\n\r\n";
    std::string bytes100;
    for (int i = 0; i < 100; ++i) bytes100 += static_cast<char>(i);
    const std::string long1024(1024, 'h');
    // A header of 1023 bytes is shown whole, while one of 1024 already gets " ..." after its 1024
    // bytes. The shortening touches only the line: with 1500 header bytes the dump still starts
    // after the real blank line, at "xyz". In the last row the zero byte ends the shown text at
    // "AB", but the search for the blank line goes past it and finds "xy".
    std::vector<DataRow> rows = {
        {"empty reply, headers", "", 1, 0, "", std::nullopt},
        {"empty reply, data", "", 2, 0, "", std::nullopt},
        {"one byte", "W", 2, 0, "W", std::nullopt},
        {"two bytes", "\r\n", 2, 0, "\r\n", std::nullopt},
        {"three bytes before the spare byte", "\r\n\r", 2, 0, "\r\n\r", std::nullopt},
        {"no blank line", "WPX/1.0 200 OK\r\nA: b\r\n", 2, 0, "WPX/1.0 200 OK\r\nA: b\r\n",
         std::nullopt},
        {"ends with its blank line", "WPX/1.0 200 OK\r\n\r\n", 2, 0, "WPX/1.0 200 OK\r\n\r\n",
         std::nullopt},
        {"first blank line ends the header", "A\r\n\r\nB\r\n\r\nC", 2, 0, "A\r\n\r\n",
         "B\r\n\r\nC"},
        {"headers mode dumps nothing", head + bytes100, 1, 0, head, std::nullopt},
        {"100 data bytes, no limit", head + bytes100, 2, 0, head, bytes100},
        {"100 data bytes, limit 200", head + bytes100, 2, 200, head, bytes100},
        {"100 data bytes, limit 100", head + bytes100, 2, 100, head, bytes100},
        {"100 data bytes, limit 16", head + bytes100, 2, 16, head, bytes100.substr(0, 16)},
        {"1023-byte header", std::string(1023, 'h'), 1, 0, std::string(1023, 'h'), std::nullopt},
        {"1024-byte header", long1024, 1, 0, long1024 + " ...", std::nullopt},
        {"1500-byte header", std::string(1500, 'h'), 2, 0, long1024 + " ...", std::nullopt},
        {"long header and data", std::string(1500, 'h') + "\r\n\r\nxyz", 2, 0, long1024 + " ...",
         "xyz"},
        {"zero byte ends the line", std::string("AB\0CD\r\n\r\nxy", 11), 2, 0, "AB", "xy"},
    };
    for (const DataRow& row : rows) {
        SCOPED_TRACE(row.name);
        conversation.ReplaceSendBuffer(static_cast<uint32_t>(row.message.size()));
        conversation.SetReply(row.message);
        // A search that reads the spare byte finds a blank line in "\r\n\r".
        Ctx()->sendBuffer[row.message.size()] = '\n';
        data->dataTrace = row.mode;
        data->allMax = row.allMax;
        ClearCalls();
        EXPECT_EQ(TraceData(Ctx(), 1), 0);
        ExpectHeaderLineAndDump(row, "Send", "S [26] %04x ");
    }
}

TEST_F(TraceTest, RequestHeaderIsTheContentOffsetClampedToTheMessage) {
    const std::string head = "POST /x WPX/1.0\r\nContent-Length: 5\r\n\r\n";
    const std::string message = head + "hello";
    const auto headLength = static_cast<uint32_t>(head.size());
    struct Row {
        DataRow expected;
        std::optional<uint32_t> contentOffset;
        uint32_t contentLength;
    };
    // The dump is the smallest of the content length, the bytes left after the header and a
    // nonzero allmax. Content length 1000 with 5 bytes left and limit 3 gives "hel". Without an
    // offset the header is empty and the data starts at byte 0, giving "POST ". An offset past the
    // end makes the whole message the header and leaves nothing to dump.
    std::vector<Row> rows = {
        {{"headers", message, 1, 0, head, std::nullopt}, headLength, 5},
        {{"data", message, 2, 0, head, "hello"}, headLength, 5},
        {{"data cut to allmax", message, 2, 3, head, "hel"}, headLength, 5},
        {{"short content length", message, 2, 0, head, "he"}, headLength, 2},
        {{"no content offset from the host", message, 2, 0, "", "POST "}, std::nullopt, 5},
        {{"content offset beyond the message", message, 2, 0, message, std::nullopt}, 1000, 5},
        {{"content offset far beyond", message, 1, 0, message, std::nullopt}, 5000, 5},
        {{"content length beyond the message", message, 2, 0, head, "hello"}, headLength, 1000},
        {{"content length beyond, limit", message, 2, 3, head, "hel"}, headLength, 1000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expected.name);
        conversation.Receive(message, row.contentLength);
        SetContentOffset(row.contentOffset);
        data->dataTrace = row.expected.mode;
        data->allMax = row.expected.allMax;
        ClearCalls();
        EXPECT_EQ(TraceData(Ctx(), 0), 0);
        ExpectHeaderLineAndDump(row.expected, "Receive", "R [26] %04x ");
    }
}

TEST_F(TraceTest, DumpModeDumpsTheWholeMessage) {
    const std::string request = "POST /x WPX/1.0\r\nContent-Length: 2\r\n\r\nhi";
    const std::string reply = "WPX/1.0 200 OK\r\n\r\nok";
    conversation.Receive(request, 2);
    // Content offset 5 and limit 3 would shorten the output in data mode; in dump mode both must
    // be ignored.
    SetContentOffset(5);
    conversation.SetReply(reply);
    data->dataTrace = DataTraceDump;
    data->allMax = 3;

    EXPECT_EQ(TraceData(Ctx(), 0), 0);
    EXPECT_EQ(TraceData(Ctx(), 1), 0);
    Ctx()->conversationId = 255;
    Ctx()->sendLength = 0;
    EXPECT_EQ(TraceData(Ctx(), 1), 0);

    EXPECT_TRUE(TraceLines().empty());
    std::vector<HexDump> dumps = HexDumps();
    ASSERT_EQ(dumps.size(), 3u);
    // The id is in hexadecimal here, 26 as 1a and 255 as ff, while data mode prints it in decimal.
    // The sign gives the direction, ">" for a request and "<" for a reply.
    EXPECT_EQ(dumps[0].heading, "1a>%04x ");
    EXPECT_EQ(dumps[0].bytes, request);
    // The host gets the conversation's own buffer and not a copy.
    EXPECT_EQ(dumps[0].data, Ctx()->receiveBuffer);
    EXPECT_EQ(dumps[1].heading, "1a<%04x ");
    EXPECT_EQ(dumps[1].bytes, reply);
    EXPECT_EQ(dumps[1].data, Ctx()->sendBuffer);
    EXPECT_EQ(dumps[2].heading, "ff<%04x ");
    // An empty message still produces a dump call in this mode, with count 0. Data mode makes
    // none.
    EXPECT_EQ(dumps[2].count, 0u);
}

TEST_F(TraceTest, DataTraceGoesToTheTraceFile) {
    HoldTraceFile("t.log");
    conversation.SetReply("WPX/1.0 200 OK\r\n\r\nok");
    data->dataTrace = DataTraceData;
    TraceData(Ctx(), 1);
    data->dataTrace = DataTraceDump;
    TraceData(Ctx(), 1);

    // Two calls but one line: data mode writes the header line and a dump of "ok", dump mode adds
    // only its dump.
    EXPECT_EQ(TraceLines().size(), 1u);
    EXPECT_EQ(TraceLines()[0].file, "t.log");
    EXPECT_EQ(TraceLines()[0].text, TimeText + " [26:L1:L2] Send: WPX/1.0 200 OK\r\n\r\n");
    std::vector<HexDump> dumps = HexDumps();
    ASSERT_EQ(dumps.size(), 2u);
    EXPECT_EQ(dumps[0].file, "t.log");
    EXPECT_EQ(dumps[0].bytes, "ok");
    EXPECT_EQ(dumps[1].file, "t.log");
}

TEST_F(TraceTest, MissingBufferIsAnEmptyMessage) {
    conversation.ClearReceiveBuffer();
    // The lengths claim 43 and 10 bytes although both buffers are gone. Trusting them would read
    // through a null pointer, so a missing buffer must count as length 0 in the three modes.
    Ctx()->receivedLength = 43;
    Ctx()->contentLength = 5;
    SetContentOffset(38);
    conversation.ClearSendBuffer();
    Ctx()->sendLength = 10;
    for (int32_t mode : {1, 2, 3}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        data->dataTrace = mode;
        ClearCalls();
        EXPECT_EQ(TraceData(Ctx(), 0), 0);
        EXPECT_EQ(TraceData(Ctx(), 1), 0);
        std::vector<HexDump> dumps = HexDumps();
        if (mode == 3) {
            EXPECT_TRUE(TraceLines().empty());
            ASSERT_EQ(dumps.size(), 2u);
            EXPECT_EQ(dumps[0].count, 0u);
            EXPECT_EQ(dumps[1].count, 0u);
        } else {
            EXPECT_EQ(TraceTexts(),
                      (std::vector<std::string>{TracedLine("Receive: "), TracedLine("Send: ")}));
            EXPECT_TRUE(dumps.empty());
        }
    }
}

TEST_F(TraceTest, TracingAllocatesNothing) {
    conversation.Receive("POST /x WPX/1.0\r\n\r\nhello", 5);
    SetContentOffset(19);
    conversation.SetReply("WPX/1.0 200 OK\r\n\r\nok");
    HoldTraceFile("t.log");
    // Taken after HoldTraceFile, whose own allocation must not be counted.
    size_t mallocs = MallocCalls();
    // The pass with a file comes first because the name is already held; the second pass drops it.
    // That is why only the record is left as a live block at the end.
    for (bool withFile : {true, false}) {
        if (!withFile) {
            DropTraceFile();
        }
        TraceMessage(Ctx(), "line %d", 1);
        for (int32_t mode : {1, 2, 3}) {
            data->dataTrace = mode;
            TraceData(Ctx(), 0);
            TraceData(Ctx(), 1);
        }
    }
    EXPECT_EQ(MallocCalls(), mallocs);
    EXPECT_EQ(LiveBlocks(), 1u);
}

}  // namespace
