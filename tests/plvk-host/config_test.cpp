/*
 * Tests how configuration text becomes settings, an error or warnings. Most tests hand
 * ConfigFromText a small file under a made-up name and compare the result with a table row; those
 * that need real files go through LoadConfig. A refused load has a null config and one error that
 * begins with the file and, where a line is to blame, its number. A load that succeeds may still
 * carry warnings. Many texts begin with a blank or comment line so that the reported line number
 * is really counted, and changing that filler changes the expected message.
 */
#include "plvk-host/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

using namespace plvk;

namespace {

// A row's load: refused with error or, when error is empty, loaded. True when
// it loaded, for the row's own checks to follow.
bool Loaded(const ConfigLoad& load, const std::string& error) {
    // A fatal ASSERT needs a function returning void, so a failure here is recorded with EXPECT
    // and the result tells the caller to skip the row. Without that skip the row's own checks
    // would dereference a null config.
    if (error.empty()) {
        EXPECT_TRUE(load.config) << load.error;
        return load.config != nullptr;
    }
    // The whole message is compared, so a change of wording, range or line number in the parser
    // must be made in the tables as well.
    EXPECT_FALSE(load.config);
    EXPECT_EQ(load.error, error);
    return false;
}

// The defaults are read from a file with no [Host] section at all, so they must hold without the
// section being opened. The sizes are 64 KiB for headers and 16 MiB for content, and 0
// conversations is the value when no limit is given.
TEST(ConfigTest, HostSettingsDefaultAndAreChecked) {
    ConfigLoad defaults = ConfigFromText("a.ini", "[Trace]\ntrace = yes\n");
    ASSERT_TRUE(defaults.config) << defaults.error;
    EXPECT_EQ(defaults.config->settings.maxHeaderBytes, 65536u);
    EXPECT_EQ(defaults.config->settings.maxContentBytes, 16777216u);
    EXPECT_EQ(defaults.config->settings.graceSeconds, 5u);
    EXPECT_EQ(defaults.config->settings.maxConversations, 0u);
    EXPECT_EQ(defaults.config->settings.logFile, "");

    ConfigLoad set = ConfigFromText("a.ini", "[Host]\nmax-conversations = 3\nlog = /tmp/x.log\n");
    ASSERT_TRUE(set.config) << set.error;
    EXPECT_EQ(set.config->settings.maxConversations, 3u);
    EXPECT_EQ(set.config->settings.logFile, "/tmp/x.log");

    // A sign, a unit and an empty value are not whole numbers. The 20-digit value is beyond 64
    // bits, while 2000000000 fits easily and can only be refused by the key's own upper limit, so
    // overflow and range are both covered.
    const char* bad[] = {"-1", "12k", "", "99999999999999999999", "2000000000"};
    for (const char* value : bad) {
        SCOPED_TRACE(value);
        ConfigLoad load =
            ConfigFromText("a.ini", std::string("[Host]\n\nmax-content-bytes = ") + value + "\n");
        EXPECT_FALSE(load.config);
        EXPECT_EQ(load.error.rfind("a.ini:3: max-content-bytes", 0), 0u) << load.error;
    }
}

TEST(ConfigTest, DrainSecondsDefaultsToNoWaitAndIsCheckedAtItsLine) {
    // Ends just before the quoted value, so each refused row adds only its own text in quotes.
    const std::string range = "a.ini:3: drain-seconds must be a whole number from 0 to 3600, not ";
    // Refused rows leave seconds at 0, and it is not looked at for them because the loop moves on
    // first.
    struct Row {
        const char* name;
        std::string line;   // empty: left out
        std::string error;  // empty: it loads, as seconds
        size_t seconds = 0;
    };
    // Both ends of the range are tried from each side: 0 and 3600 load, -1 and 3601 do not. An
    // empty value is an error, unlike a key that is left out, which gives 0.
    const Row rows[] = {
        {"left out", "", "", 0},
        {"none", "drain-seconds = 0", "", 0},
        {"a balancer's few checks", "drain-seconds = 15", "", 15},
        {"the most", "drain-seconds = 3600", "", 3600},
        {"negative", "drain-seconds = -1", range + "\"-1\""},
        {"beyond an hour", "drain-seconds = 3601", range + "\"3601\""},
        {"with a unit", "drain-seconds = 10s", range + "\"10s\""},
        {"empty", "drain-seconds =", range + "\"\""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ConfigLoad load = ConfigFromText("a.ini", "[Host]\ngrace-seconds = 5\n" + row.line + "\n");
        if (!Loaded(load, row.error)) continue;
        EXPECT_EQ(load.config->settings.drainSeconds, row.seconds);
    }
}

// Covers the limits counted per source. With only max-conversations given, the three limits must
// stay 0, while the IPv6 prefix and the table size have working defaults of 64 and 65536, since
// their ranges do not admit 0.
TEST(ConfigTest, SourceLimitsDefaultToNoneAndAreCheckedAtTheirLine) {
    ConfigLoad defaults = ConfigFromText("a.ini", "[Host]\nmax-conversations = 3\n");
    ASSERT_TRUE(defaults.config) << defaults.error;
    const HostSettings& none = defaults.config->settings;
    EXPECT_EQ(none.maxConversationsPerSource, 0u);
    EXPECT_EQ(none.newConversationsPerSecondPerSource, 0u);
    EXPECT_EQ(none.newConversationsBurst, 0u);
    EXPECT_EQ(none.sourcePrefixIpv6, 64u);
    EXPECT_EQ(none.sourceTableSize, 65536u);

    // The values all differ from the defaults and from one another, so a key stored in the wrong
    // field would show. The table size of 1024 is also the lowest one accepted.
    ConfigLoad set = ConfigFromText("a.ini",
                                    "[Host]\nmax-conversations-per-source = 100\n"
                                    "new-conversations-per-second-per-source = 10\n"
                                    "new-conversations-burst = 50\nsource-prefix-ipv6 = 56\n"
                                    "source-table-size = 1024\n");
    ASSERT_TRUE(set.config) << set.error;
    const HostSettings& settings = set.config->settings;
    EXPECT_EQ(settings.maxConversationsPerSource, 100u);
    EXPECT_EQ(settings.newConversationsPerSecondPerSource, 10u);
    EXPECT_EQ(settings.newConversationsBurst, 50u);
    EXPECT_EQ(settings.sourcePrefixIpv6, 56u);
    EXPECT_EQ(settings.sourceTableSize, 1024u);

    // Most rows sit just outside a range, such as 0 and 129 for a prefix of 1 to 128 or 1000001
    // for a rate of at most 1000000. The key has a range of its own in each message, so the limits
    // cannot be merged without changing the text.
    struct Row {
        const char* line;
        const char* error;
    } rows[] = {
        {"max-conversations-per-source = -1",
         "a.ini:3: max-conversations-per-source must be a whole number from 0 to 1000000000, not "
         "\"-1\""},
        {"new-conversations-per-second-per-source = 1000001",
         "a.ini:3: new-conversations-per-second-per-source must be a whole number from 0 to "
         "1000000, not \"1000001\""},
        {"new-conversations-burst = 5/s",
         "a.ini:3: new-conversations-burst must be a whole number from 0 to 1000000000, not "
         "\"5/s\""},
        {"source-prefix-ipv6 = 0",
         "a.ini:3: source-prefix-ipv6 must be a whole number from 1 to 128, not \"0\""},
        {"source-prefix-ipv6 = 129",
         "a.ini:3: source-prefix-ipv6 must be a whole number from 1 to 128, not \"129\""},
        {"source-table-size = 1000",
         "a.ini:3: source-table-size must be a whole number from 1024 to 4194304, not \"1000\""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        ConfigLoad load = ConfigFromText("a.ini", std::string("[Host]\n\n") + row.line + "\n");
        EXPECT_FALSE(load.config);
        EXPECT_EQ(load.error, row.error);
    }
}

// No line is to blame when the file cannot be opened, so the message has the path alone, followed
// by the system's reason.
TEST(ConfigTest, MissingFileIsReportedAgainstTheFile) {
    ConfigLoad load = LoadConfig("/nonexistent/plvk.ini");
    EXPECT_FALSE(load.config);
    EXPECT_EQ(load.error, "/nonexistent/plvk.ini: cannot open: No such file or directory");
}

// Gives each test a fresh directory under /tmp and removes it with its contents afterwards, so
// tests can create links, FIFOs and files under fixed names without meeting those of another run.
class ConfigFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X characters in place, so the pattern has to be a writable array
        // rather than a pointer to a literal, and dir can be set only after the call.
        char pattern[] = "/tmp/plvk-config-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        // Removes a symbolic link itself and not what it points to, so links made by a test cannot
        // lead the removal out of the directory.
        std::filesystem::remove_all(dir);
    }
    void Write(const std::string& path, const std::string& text) {
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file. A caller can therefore load it on the next line. Binary mode writes the text
        // byte for byte.
        std::ofstream(path, std::ios::binary) << text;
    }
    std::string dir;
};

// Only the kind of file the path ends at decides: a link to a regular file loads, while a
// directory, a FIFO and a device are each refused with the path as it was given. The missing file
// fails earlier, at the open, with a different message.
TEST_F(ConfigFileTest, OnlyARegularFileLoads) {
    const std::string config = dir + "/host.ini";
    Write(config, "[Trace]\ntrace = yes\n");
    const std::string link = dir + "/link.ini";
    ASSERT_EQ(symlink(config.c_str(), link.c_str()), 0);
    const std::string folder = dir + "/folder.ini";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    // No writer ever opens it: a blocking open would hang here.
    const std::string fifo = dir + "/fifo.ini";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Row {
        const char* name;
        std::string path;
        std::string error;  // empty: loads
    };
    const Row rows[] = {
        {"regular file", config, ""},
        {"symbolic link to one", link, ""},
        {"directory", folder, folder + ": not a regular file"},
        {"FIFO", fifo, fifo + ": not a regular file"},
        {"device", "/dev/null", "/dev/null: not a regular file"},
        {"missing", dir + "/none.ini", dir + "/none.ini: cannot open: No such file or directory"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ConfigLoad load = LoadConfig(row.path);
        // Compared on every row, so a successful load must also leave the error empty.
        EXPECT_EQ(load.error, row.error);
        EXPECT_EQ(load.config != nullptr, row.error.empty());
        // Finding the value that was written shows that the file was read through the link too,
        // and not just accepted. The guard keeps a failed row from dereferencing null and stopping
        // the rows after it.
        if (load.config) {
            EXPECT_EQ(FindIniItem(load.config->items, "Trace", "trace")->value, "yes");
        }
    }
}

TEST_F(ConfigFileTest, ReadsALargeFileWhole) {
    std::string text = "[Trace]\n";
    // Each line is 39 bytes with its newline, so the file grows to about 780,000 bytes.
    for (int i = 0; i < 20000; ++i) text += "# a comment line to make the file long\n";
    // The only key stands after all the comments, so a reader that stops after one buffer or a
    // short read would not find it.
    text += "allmax = 77\n";
    Write(dir + "/long.ini", text);
    ConfigLoad load = LoadConfig(dir + "/long.ini");
    ASSERT_TRUE(load.config) << load.error;
    EXPECT_EQ(FindIniItem(load.config->items, "Trace", "allmax")->value, "77");
}

// Keeps the shipped example in step with the parser: an unknown key would make the load fail, and
// a value the connector rejects would leave a warning. PLVK_SOURCE_DIR must be a string literal,
// because it is joined to the path at compile time.
TEST(ConfigTest, TheExampleUsesOnlyKnownKeysAndWarnsOfNothing) {
    ConfigLoad load = LoadConfig(PLVK_SOURCE_DIR "/examples/plvk-host.ini");
    ASSERT_TRUE(load.config) << load.error;
    // The streamed part of a gtest assertion is evaluated only when the assertion fails, so
    // front() is never called on an empty list.
    EXPECT_TRUE(load.warnings.empty()) << load.warnings.front();
}

// A misspelled name must stop the load rather than be ignored, and the message offers a known name
// only when one is close. Hots is one swap from Host and gets a hint; Metrics is near nothing and
// gets none.
TEST(ConfigTest, UnknownSectionsAndKeysAreErrorsAtTheirLine) {
    struct Row {
        const char* name;
        const char* text;
        const char* error;
    };
    // Suggestions come from the key's own section: timeout under [Trace] gets no hint, although
    // [Operation] knows it. Section names match in any case and are reported in their standard
    // spelling, so [TRACE] is shown as [Trace], while an unknown key is quoted as written. With
    // two mistakes in a file, the one on the earlier line is reported.
    const Row rows[] = {
        {"section one swap away", "# c\n[Hots]\n",
         "a.ini:2: unknown section [Hots] (did you mean [Host]?)"},
        {"section far from any", "[Metrics]\nx = 1\n", "a.ini:1: unknown section [Metrics]"},
        {"key one letter short", "[Host]\n\nmax-conversation = 3\n",
         "a.ini:3: unknown key \"max-conversation\" in [Host] (did you mean "
         "\"max-conversations\"?)"},
        {"key as written, section by its name", "[TRACE]\nFiel = x\n",
         "a.ini:2: unknown key \"Fiel\" in [Trace] (did you mean \"file\"?)"},
        {"key one letter long", "[Operation]\ntimeouts = 1\n",
         "a.ini:2: unknown key \"timeouts\" in [Operation] (did you mean \"timeout\"?)"},
        {"key far from any", "[Trace]\nverbose = 1\n",
         "a.ini:2: unknown key \"verbose\" in [Trace]"},
        {"key of another section", "[Trace]\ntimeout = 1\n",
         "a.ini:2: unknown key \"timeout\" in [Trace]"},
        {"the first in the file", "[Trace]\nzzz = 1\n[Bogus]\n",
         "a.ini:2: unknown key \"zzz\" in [Trace]"},
        {"in a section opened again", "[Trace]\ntrace = yes\n[Host]\n[trace]\nbad = 1\n",
         "a.ini:5: unknown key \"bad\" in [Trace]"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ConfigLoad load = ConfigFromText("a.ini", row.text);
        EXPECT_FALSE(load.config);
        EXPECT_EQ(load.error, row.error);
    }
}

// Covers the control socket, its permissions, the metrics address and the hand-over switch. The
// loaded rows compare only mode and handOver; for the socket and metrics keys they show just that
// the value is accepted.
TEST(ConfigTest, ControlValuesAreCheckedAtTheirLine) {
    struct Row {
        const char* name;
        std::string text;
        std::string error;  // empty: it loads, with this mode
        mode_t mode = 0;
        bool handOver = false;
    };
    const std::string badMode =
        ": mode must be octal permissions from 0600 to 0777 that keep the owner's read and "
        "write, not ";
    // The modes fail for different reasons: 8 is no octal digit in 0680, 0460 gives the owner 4,
    // which is read without write, and 04660 lies above 0777. A leading zero is optional, so 660
    // means 0660. The socket path is a slash and 107 letters, 108 bytes in all and so one too
    // many. Yes and no are taken in any case, but on is not a synonym.
    const Row rows[] = {
        {"nothing given: 0600", "[Control]\n", "", 0600},
        {"group widened", "[Control]\nsocket = /run/p.sock\nmode = 0660\n", "", 0660},
        {"three digits", "[Control]\nmode = 660\n", "", 0660},
        {"metrics address", "[Control]\nmetrics-listen = 127.0.0.1:9100\n", "", 0600},
        {"not octal", "[Control]\n\nmode = 0680\n", "a.ini:3" + badMode + "\"0680\""},
        {"owner loses write", "[Control]\nmode = 0460\n", "a.ini:2" + badMode + "\"0460\""},
        {"set-id bits", "[Control]\nmode = 04660\n", "a.ini:2" + badMode + "\"04660\""},
        {"empty mode", "[Control]\nmode =\n", "a.ini:2" + badMode + "\"\""},
        {"empty socket", "[Control]\nsocket =\n",
         "a.ini:2: socket is empty; leave it out for no control socket"},
        {"socket path beyond sun_path", "[Control]\nsocket = /" + std::string(107, 'a') + "\n",
         "a.ini:2: socket path is longer than 107 bytes"},
        {"metrics without port", "[Control]\nmetrics-listen = 127.0.0.1\n",
         "a.ini:2: metrics-listen must be ADDR:PORT or [ADDR]:PORT, not \"127.0.0.1\""},
        {"hand-over allowed", "[Control]\nhand-over = Yes\n", "", 0600, true},
        {"hand-over refused", "[Control]\nhand-over = no\n", "", 0600},
        {"hand-over neither", "[Control]\n\nhand-over = on\n",
         "a.ini:3: hand-over must be yes or no, not \"on\""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ConfigLoad load = ConfigFromText("a.ini", row.text);
        if (!Loaded(load, row.error)) continue;
        EXPECT_EQ(load.config->settings.controlMode, row.mode);
        EXPECT_EQ(load.config->settings.handOver, row.handOver);
    }
}

TEST(ConfigTest, TheAccessLogIsOffAFileOrSyslogInTextOrJsonCheckedAtItsLine) {
    using Destination = AccessLogSettings::Destination;
    // The defaults of the last three members are those of a log that is off, so rows for that case
    // need only a name, a text and an empty error.
    struct Row {
        const char* name;
        std::string text;
        std::string error;  // empty: it loads as below
        Destination destination = Destination::Off;
        std::string file = {};
        AccessLogFormat format = AccessLogFormat::Text;
    };
    // Section, key and format match in any case. The words off and syslog are special only when
    // they are the whole value, so ./syslog is a file. An empty value is refused instead of being
    // read as off, and the message names the word to write.
    const Row rows[] = {
        {"nothing given: off", "[Log]\n", ""},
        {"off", "[Log]\naccess-log = off\n", ""},
        {"a file", "[Log]\naccess-log = /var/log/a.log\n", "", Destination::File, "/var/log/a.log"},
        {"syslog, json", "[log]\nACCESS-LOG = syslog\naccess-log-format = JSON\n", "",
         Destination::Syslog, "", AccessLogFormat::Json},
        {"a file named like a value", "[Log]\naccess-log = ./syslog\n", "", Destination::File,
         "./syslog"},
        {"empty", "[Log]\n\naccess-log =\n", "a.ini:3: access-log is empty; write off for none"},
        {"unknown format", "[Log]\naccess-log = a.log\naccess-log-format = combined\n",
         "a.ini:3: access-log-format must be text or json, not \"combined\""},
        {"key one letter short", "[Log]\naccess-lo = a.log\n",
         "a.ini:2: unknown key \"access-lo\" in [Log] (did you mean \"access-log\"?)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ConfigLoad load = ConfigFromText("a.ini", row.text);
        if (!Loaded(load, row.error)) continue;
        // All three fields are compared on each loaded row, so a word such as syslog left behind
        // in the file name would be caught.
        const AccessLogSettings& log = load.config->settings.accessLog;
        EXPECT_EQ(log.destination, row.destination);
        EXPECT_EQ(log.file, row.file);
        EXPECT_EQ(log.format, row.format);
    }
}

// Checks that the path is absolute and that slashes at its end are dropped. The root is the
// exception: stripping its slash would leave nothing, so it stays as it is.
TEST(ConfigTest, TheTraceDirectoryIsAnAbsolutePathCheckedAtItsLine) {
    struct Row {
        const char* value;
        std::string directory;  // empty: refused
    };
    const Row rows[] = {
        {"/var/log/traces", "/var/log/traces"},
        {"/var/log/traces//", "/var/log/traces"},
        {"/", "/"},
        {"traces", ""},
        {"./traces", ""},
        {"", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        // The text ends without a newline, so this also shows that an unfinished last line is
        // read.
        ConfigLoad load =
            ConfigFromText("a.ini", std::string("[Control]\n\ntrace-directory = ") + row.value);
        // One empty field decides both things: it marks the row as refused and selects the
        // message, which quotes the value as written.
        const std::string error =
            row.directory.empty()
                ? std::string("a.ini:3: trace-directory must be an absolute path, not \"") +
                      row.value + "\""
                : "";
        if (!Loaded(load, error)) continue;
        EXPECT_EQ(load.config->settings.traceDirectory, row.directory);
    }
    // Leaving the key out gives an empty setting without an error, whereas writing it with no
    // value is refused in the table above.
    ConfigLoad none = ConfigFromText("a.ini", "[Control]\n");
    ASSERT_TRUE(none.config);
    EXPECT_EQ(none.config->settings.traceDirectory, "");
}

// Covers the keys of [Region], of which backend has a small grammar: a blank-separated list whose
// entries may carry options after semicolons. Loaded rows compare the list written back as text,
// so they check what was understood and not only that it was accepted.
TEST(ConfigTest, RegionValuesAreCheckedAtTheirLine) {
    struct Row {
        const char* name;
        std::string text;
        std::string error;         // empty: it loads
        std::string backend = {};  // what it loads: the backend's text, empty for echo
    };
    // Starts with the quote that closes the entry, so a row writes the opening quote and the
    // entry, then adds this.
    const std::string badTcp = "\" tcp: needs HOST:PORT or [ADDR]:PORT with a port from 1 to 65535";
    // The text written back is in one fixed form: runs of blanks and tabs become one space, and
    // weight=1 is dropped as the default. Two entries count as the same when their addresses
    // match, whatever their options, so tcp:h:1 and tcp:h:1;weight=2 clash. For a unix path only
    // known options at the end are split off, so unix:/r;x;weight=2 has the path /r;x. Unlike yes,
    // no and json, the words for balance must be in lower case.
    const Row rows[] = {
        {"nothing given: echo", "[Region]\n", "", ""},
        {"echo named", "[Region]\nbackend = echo\n", "", ""},
        {"tcp", "[Region]\nbackend = tcp:127.0.0.1:9471\n", "", "tcp:127.0.0.1:9471"},
        {"tcp name", "[Region]\nbackend = tcp:localhost:1\n", "", "tcp:localhost:1"},
        {"tcp IPv6", "[Region]\nbackend = tcp:[::1]:65535\n", "", "tcp:[::1]:65535"},
        {"unix", "[Region]\nbackend = unix:/run/r.sock\n", "", "unix:/run/r.sock"},
        {"unknown kind", "[Region]\n\nbackend = http://x\n",
         "a.ini:3: backend \"http://x\" must be echo, tcp:HOST:PORT, srv:NAME or unix:PATH"},
        {"tcp without host or port", "[Region]\nbackend = tcp:\n",
         "a.ini:2: backend \"tcp:" + badTcp},
        {"tcp without port", "[Region]\nbackend = tcp:host\n",
         "a.ini:2: backend \"tcp:host" + badTcp},
        {"tcp port 0", "[Region]\nbackend = tcp:host:0\n",
         "a.ini:2: backend \"tcp:host:0" + badTcp},
        {"tcp port too large", "[Region]\nbackend = tcp:h:99999\n",
         "a.ini:2: backend \"tcp:h:99999" + badTcp},
        {"tcp port not digits", "[Region]\nbackend = tcp:h:8x\n",
         "a.ini:2: backend \"tcp:h:8x" + badTcp},
        {"IPv6 without brackets", "[Region]\nbackend = tcp:::1:80\n",
         "a.ini:2: backend \"tcp:::1:80" + badTcp},
        {"unix without path", "[Region]\nbackend = unix:\n",
         "a.ini:2: backend \"unix:\" unix: needs a socket path of 1 to 107 bytes"},
        {"unix path beyond sun_path", "[Region]\nbackend = unix:/" + std::string(107, 'a') + "\n",
         "a.ini:2: backend \"unix:/" + std::string(107, 'a') +
             "\" unix: needs a socket path of 1 to 107 bytes"},
        {"a list, blanks and tabs between",
         "[Region]\nbackend = tcp:10.0.0.5:9471  tcp:h:1\tunix:/r\n", "",
         "tcp:10.0.0.5:9471 tcp:h:1 unix:/r"},
        {"a bad entry in a list", "[Region]\nbackend = tcp:h:1 tcp:host:0\n",
         "a.ini:2: backend \"tcp:host:0" + badTcp},
        {"an entry twice", "[Region]\nbackend = tcp:h:1 unix:/r tcp:h:1\n",
         "a.ini:2: backend names \"tcp:h:1\" twice"},
        {"weights and a backup", "[Region]\nbackend = tcp:h:1;weight=3 unix:/r;backup tcp:h:2\n",
         "", "tcp:h:1;weight=3 unix:/r;backup tcp:h:2"},
        {"both options, weight 1 left out", "[Region]\nbackend = tcp:h:1;backup;weight=1 tcp:h:2\n",
         "", "tcp:h:1;backup tcp:h:2"},
        {"a path with a ; of its own", "[Region]\nbackend = unix:/r;x;weight=2\n", "",
         "unix:/r;x;weight=2"},
        {"the same address with other options", "[Region]\nbackend = tcp:h:1 tcp:h:1;weight=2\n",
         "a.ini:2: backend names \"tcp:h:1\" twice"},
        {"weight 0", "[Region]\nbackend = tcp:h:1;weight=0\n",
         "a.ini:2: backend \"tcp:h:1\" has option \"weight=0\"; the options are weight=N (1 to "
         "256) and backup"},
        {"weight too large", "[Region]\nbackend = tcp:h:1;weight=257\n",
         "a.ini:2: backend \"tcp:h:1\" has option \"weight=257\"; the options are weight=N (1 "
         "to 256) and backup"},
        {"an unknown option after a known one", "[Region]\nbackend = tcp:h:1;backup;slow\n",
         "a.ini:2: backend \"tcp:h:1\" has option \"slow\"; the options are weight=N (1 to "
         "256) and backup"},
        {"srv", "[Region]\nbackend = srv:_region._tcp.example.org;weight=2\n", "",
         "srv:_region._tcp.example.org;weight=2"},
        {"srv without its service", "[Region]\nbackend = srv:example.org\n",
         "a.ini:2: backend \"srv:example.org\" srv: needs a name such as _region._tcp.example.org"},
        {"tcp a name no DNS name can be", "[Region]\nbackend = tcp:a..b:1\n",
         "a.ini:2: backend \"tcp:a..b:1" + badTcp},
        {"tcp a name in brackets", "[Region]\nbackend = tcp:[name]:1\n",
         "a.ini:2: backend \"tcp:[name]:1" + badTcp},
        {"resolvers", "[Region]\nresolvers = 127.0.0.1:5353, [::1]:53 10.0.0.1 ::2\n", ""},
        {"resolvers with a name", "[Region]\nresolvers = ns.example.org\n",
         "a.ini:2: resolvers has \"ns.example.org\"; each is an address, ADDR:PORT or [IPv6]:PORT"},
        {"resolvers with port 0", "[Region]\nresolvers = 127.0.0.1:0\n",
         "a.ini:2: resolvers has \"127.0.0.1:0\"; each is an address, ADDR:PORT or [IPv6]:PORT"},
        {"resolvers empty", "[Region]\nresolvers = ,\n",
         "a.ini:2: resolvers is empty; leave it out for /etc/resolv.conf"},
        {"resolve intervals crossed",
         "[Region]\nresolve-min-interval = 60\nresolve-max-interval = 30\n",
         "a.ini:2: resolve-min-interval 60 is more than resolve-max-interval 30"},
        {"resolve-min-interval 0", "[Region]\nresolve-min-interval = 0\n",
         "a.ini:2: resolve-min-interval must be a whole number from 1 to 86400, not \"0\""},
        {"echo among others", "[Region]\nbackend = tcp:h:1 echo\n",
         "a.ini:2: backend \"tcp:h:1 echo\" mixes echo with other backends; echo stands alone"},
        {"empty", "[Region]\nbackend =\n",
         "a.ini:2: backend is empty; leave it out for the echo region"},
        {"balance unknown", "[Region]\nbalance = random\n",
         "a.ini:2: balance must be least-conversations or round-robin, not \"random\""},
        {"balance in capitals", "[Region]\nbalance = Round-Robin\n",
         "a.ini:2: balance must be least-conversations or round-robin, not \"Round-Robin\""},
        {"max-fails negative", "[Region]\nmax-fails = -1\n",
         "a.ini:2: max-fails must be a whole number from 0 to 1000000, not \"-1\""},
        {"fail-timeout 0", "[Region]\nfail-timeout = 0\n",
         "a.ini:2: fail-timeout must be a whole number from 1 to 86400, not \"0\""},
        {"fail-timeout with a unit", "[Region]\nfail-timeout = 10s\n",
         "a.ini:2: fail-timeout must be a whole number from 1 to 86400, not \"10s\""},
        {"connect-timeout 0", "[Region]\nconnect-timeout = 0\n",
         "a.ini:2: connect-timeout must be a whole number from 1 to 3600, not \"0\""},
        {"reply-timeout a word", "[Region]\nreply-timeout = soon\n",
         "a.ini:2: reply-timeout must be a whole number from 1 to 86400, not \"soon\""},
        {"check unknown", "[Region]\ncheck = ping\n",
         "a.ini:2: check must be none, connect or request PATH (PATH starting with /), not "
         "\"ping\""},
        {"check request without a path", "[Region]\ncheck = request\n",
         "a.ini:2: check must be none, connect or request PATH (PATH starting with /), not "
         "\"request\""},
        {"check request with two paths", "[Region]\ncheck = request /a /b\n",
         "a.ini:2: check must be none, connect or request PATH (PATH starting with /), not "
         "\"request /a /b\""},
        {"check request path not absolute", "[Region]\ncheck = request health\n",
         "a.ini:2: check must be none, connect or request PATH (PATH starting with /), not "
         "\"request health\""},
        {"check-interval below 10ms", "[Region]\ncheck-interval = 5ms\n",
         "a.ini:2: check-interval must be N seconds, Ns or Nms, from 10ms to 3600s, not \"5ms\""},
        {"check-timeout over an hour", "[Region]\ncheck-timeout = 3601\n",
         "a.ini:2: check-timeout must be N seconds, Ns or Nms, from 10ms to 3600s, not \"3601\""},
        {"check-timeout a unit alone", "[Region]\ncheck-timeout = ms\n",
         "a.ini:2: check-timeout must be N seconds, Ns or Nms, from 10ms to 3600s, not \"ms\""},
        {"rise 0", "[Region]\nrise = 0\n",
         "a.ini:2: rise must be a whole number from 1 to 1000, not \"0\""},
        {"fall a word", "[Region]\nfall = often\n",
         "a.ini:2: fall must be a whole number from 1 to 1000, not \"often\""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ConfigLoad load = ConfigFromText("a.ini", row.text);
        if (!Loaded(load, row.error)) continue;
        const HostSettings& settings = load.config->settings;
        // The echo region is held as an empty list, so it is compared as empty text without
        // calling RegionBackendText. This also covers rows that set only other keys, such as
        // resolvers.
        EXPECT_EQ(settings.regionBackends.empty() ? "" : RegionBackendText(settings), row.backend);
    }
}

// A backend takes its size limits from [Host] when [Region] sets none: max-header-bytes 1000
// becomes its maxHeaderBytes, and max-content-bytes 5000 becomes its maxReplyBytes. The second
// half sets the keys and expects those values to win.
TEST(ConfigTest, RegionLimitsDefaultToTheHostsAndMayBeSet) {
    ConfigLoad defaults =
        ConfigFromText("a.ini",
                       "[Host]\nmax-header-bytes = 1000\nmax-content-bytes = 5000\n[Region]\n"
                       "backend = unix:/r.sock\n");
    ASSERT_TRUE(defaults.config) << defaults.error;
    const HostSettings& settings = defaults.config->settings;
    // at() throws when the list is empty, so a backend that was not read fails this test instead
    // of reading past the end.
    const RegionBackend& backend = *settings.regionBackends.at(0);
    EXPECT_EQ(settings.regionBalance, RegionBalance::LeastConversations);
    EXPECT_EQ(settings.regionMaxFails, 1u);
    EXPECT_EQ(settings.regionFailTimeout, std::chrono::seconds(10));
    EXPECT_EQ(backend.connectTimeout, std::chrono::seconds(5));
    EXPECT_EQ(backend.replyTimeout, std::chrono::seconds(30));
    EXPECT_EQ(backend.maxHeaderBytes, 1000u);
    EXPECT_EQ(backend.maxReplyBytes, 5000u);

    // The zeros matter here: max-reply-bytes = 0 and max-fails = 0 must be kept as given and not
    // taken for unset, which would bring back the inherited limit or the default of 1.
    ConfigLoad set = ConfigFromText("a.ini",
                                    "[Region]\nbackend = tcp:h:1 unix:/r\nconnect-timeout = 2\n"
                                    "reply-timeout = 3\nmax-reply-bytes = 0\nthreads = 7\n"
                                    "balance = round-robin\nmax-fails = 0\nfail-timeout = 30\n");
    ASSERT_TRUE(set.config) << set.error;
    const HostSettings& setSettings = set.config->settings;
    EXPECT_EQ(setSettings.regionBalance, RegionBalance::RoundRobin);
    EXPECT_EQ(setSettings.regionMaxFails, 0u);
    EXPECT_EQ(setSettings.regionFailTimeout, std::chrono::seconds(30));
    // Every entry of the list takes the section's limits.
    ASSERT_EQ(setSettings.regionBackends.size(), 2u);
    // The second entry is a unix socket and the first a tcp address, so the shared timeout is
    // checked on both kinds. The order of the list is that of the file.
    EXPECT_EQ(setSettings.regionBackends[1]->path, "/r");
    EXPECT_EQ(setSettings.regionBackends[1]->replyTimeout, std::chrono::seconds(3));
    const RegionBackend& named = *setSettings.regionBackends[0];
    EXPECT_EQ(named.host, "h");
    EXPECT_EQ(named.port, "1");
    EXPECT_EQ(named.connectTimeout, std::chrono::seconds(2));
    EXPECT_EQ(named.replyTimeout, std::chrono::seconds(3));
    EXPECT_EQ(named.maxReplyBytes, 0u);
    // A stored file's threads still loads, with a word that it does nothing.
    EXPECT_EQ(set.warnings,
              std::vector<std::string>{"a.ini:6: [Region] threads \"7\" has no effect: relayed "
                                       "requests wait on fibers of the worker loops"});
}

// Health checks need an explicit kind, yet the interval, timeout, rise and fall have values even
// while checks are off. Setting only check would therefore run on these defaults.
TEST(ConfigTest, RegionChecksAreOffByDefaultAndMayBeSet) {
    ConfigLoad defaults = ConfigFromText("a.ini", "[Region]\nbackend = unix:/r.sock\n");
    ASSERT_TRUE(defaults.config) << defaults.error;
    const RegionCheck& off = defaults.config->settings.regionCheck;
    EXPECT_EQ(off.kind, RegionCheck::Kind::None);
    EXPECT_EQ(off.interval, std::chrono::seconds(2));
    EXPECT_EQ(off.timeout, std::chrono::seconds(1));
    EXPECT_EQ(off.rise, 2u);
    EXPECT_EQ(off.fall, 3u);

    // Times are held in milliseconds because the shortest accepted value is 10ms. Comparing them
    // with settings in another duration unit is exact, since chrono converts both to a common one.
    struct Row {
        const char* text;
        RegionCheck::Kind kind;
        const char* path;
        std::chrono::milliseconds interval;
        std::chrono::milliseconds timeout;
    };
    using std::chrono::milliseconds;
    // A bare number means seconds, so 5 is 5000 ms, the same as 5s would be, and 250ms is taken
    // directly. Extra blanks before the request path are dropped, and its query stays part of it.
    // The last row leaves check-timeout out and so expects the default of 1000 ms, and it shows
    // that an interval is stored even with checks off.
    const Row rows[] = {
        {"check = connect\ncheck-interval = 5\ncheck-timeout = 3s\n", RegionCheck::Kind::Connect,
         "", milliseconds(5000), milliseconds(3000)},
        {"check = request  /health?full=1\ncheck-interval = 250ms\ncheck-timeout = 10ms\n",
         RegionCheck::Kind::Request, "/health?full=1", milliseconds(250), milliseconds(10)},
        {"check = none\ncheck-interval = 3600s\n", RegionCheck::Kind::None, "",
         milliseconds(3600000), milliseconds(1000)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        // The values 1 and 7 differ from the defaults of 2 and 3, so each row also shows that rise
        // and fall are read and not mixed up.
        ConfigLoad load =
            ConfigFromText("a.ini", std::string("[Region]\nrise = 1\nfall = 7\n") + row.text);
        ASSERT_TRUE(load.config) << load.error;
        const RegionCheck& check = load.config->settings.regionCheck;
        EXPECT_EQ(check.kind, row.kind);
        EXPECT_EQ(check.path, row.path);
        EXPECT_EQ(check.interval, row.interval);
        EXPECT_EQ(check.timeout, row.timeout);
        EXPECT_EQ(check.rise, 1u);
        EXPECT_EQ(check.fall, 7u);
    }
}

// Values in [Operation] and [Trace] are judged more gently than the host's own: an unusable one
// leaves the load successful and adds a warning that tells what the connector will do with it. The
// test checks that wording only and does not run the connector.
TEST(ConfigTest, ConnectorValuesItWillRejectWarnButLoad) {
    struct Row {
        const char* section;
        const char* key;
        const char* value;
        const char* warning;  // what follows the value; null: none
    };
    // Each text is the tail of a message, placed after the quoted value. Texts used by several
    // rows are named here, and those for a single kind of value are written in the row.
    const char* badTimeout =
        "is not a whole number from -2147483648 to 2147483647; the connector will use 604800";
    const char* badAllMax =
        "is not a whole number from 0 to 4294967295; the connector will use 0, no limit";
    const char* badDataTrace = "is not no, headers, data or dump; the connector will trace no data";
    const char* traceOff = "is not yes or no; the connector takes it as no, tracing off";
    const char* traceOn = "is not yes or no; the connector takes it as yes";
    // The two numbers have different edges. timeout is a signed 32-bit value, and beyond either
    // end it is replaced by 604800. allmax is unsigned: 4294967296 is capped at 4294967295, -1
    // also ends there, and -0 is simply 0. An empty timeout warns, while an empty allmax does not.
    // For trace, y and "yes please" count as yes, but on, true and 1 switch tracing off, which the
    // warning has to say.
    const Row rows[] = {
        {"Operation", "timeout", "300", nullptr},
        {"Operation", "timeout", "-1", nullptr},
        {"Operation", "timeout", "0", nullptr},
        {"Operation", "timeout", "+30", nullptr},
        {"Operation", "timeout", "2147483647", nullptr},
        {"Operation", "timeout", "-2147483648", nullptr},
        {"Operation", "timeout", "30s", badTimeout},
        {"Operation", "timeout", "1 2", badTimeout},
        {"Operation", "timeout", "0x10", badTimeout},
        {"Operation", "timeout", "2147483648", badTimeout},
        {"Operation", "timeout", "-2147483649", badTimeout},
        {"Operation", "timeout", "99999999999", badTimeout},
        {"Operation", "timeout", "99999999999999999999999", badTimeout},
        {"Operation", "timeout", "", "is empty; the connector takes it as 0, no timeout"},
        {"Trace", "allmax", "0", nullptr},
        {"Trace", "allmax", "4096", nullptr},
        {"Trace", "allmax", "+7", nullptr},
        {"Trace", "allmax", "4294967295", nullptr},
        {"Trace", "allmax", "", nullptr},
        {"Trace", "allmax", "-0", nullptr},
        {"Trace", "allmax", "1k", badAllMax},
        {"Trace", "allmax", "-", badAllMax},
        {"Trace", "allmax", "lots", badAllMax},
        {"Trace", "allmax", "4294967296",
         "is above 4294967295; the connector takes it as 4294967295"},
        {"Trace", "allmax", "99999999999",
         "is above 4294967295; the connector takes it as 4294967295"},
        {"Trace", "allmax", "-1", "is negative; the connector takes it as 4294967295"},
        {"Trace", "trace", "yes", nullptr},
        {"Trace", "trace", "no", nullptr},
        {"Trace", "trace", "YES", nullptr},
        {"Trace", "trace", "No", nullptr},
        {"Trace", "trace", "on", traceOff},
        {"Trace", "trace", "true", traceOff},
        {"Trace", "trace", "1", traceOff},
        {"Trace", "trace", "off", traceOff},
        {"Trace", "trace", "", traceOff},
        {"Trace", "trace", "y", traceOn},
        {"Trace", "trace", "yes please", traceOn},
        {"Trace", "data-trace", "no", nullptr},
        {"Trace", "data-trace", "None", nullptr},
        {"Trace", "data-trace", "HEADERS", nullptr},
        {"Trace", "data-trace", "header", nullptr},
        {"Trace", "data-trace", "all", nullptr},
        {"Trace", "data-trace", "data", nullptr},
        {"Trace", "data-trace", "dump", nullptr},
        {"Trace", "data-trace", "", nullptr},
        {"Trace", "data-trace", "yes", badDataTrace},
        {"Trace", "data-trace", "n", badDataTrace},
        {"Trace", "data-trace", "dumps", badDataTrace},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.key) + " \"" + row.value + "\"");
        ConfigLoad load = ConfigFromText("a.ini", std::string("# c\n[") + row.section + "]\n" +
                                                      row.key + " = " + row.value + "\n");
        ASSERT_TRUE(load.config) << load.error;
        // A null warning asks for silence, which is stricter than a load that succeeds. The
        // continue is needed because the code after it joins the warning to a string, and a null
        // pointer must not reach that.
        if (row.warning == nullptr) {
            EXPECT_TRUE(load.warnings.empty()) << load.warnings.front();
            continue;
        }
        // Fatal on purpose: indexing the first warning of an empty list is undefined, so the test
        // has to stop here if there is none.
        ASSERT_EQ(load.warnings.size(), 1u);
        EXPECT_EQ(load.warnings[0], std::string("a.ini:3: [") + row.section + "] " + row.key +
                                        " \"" + row.value + "\" " + row.warning);
    }
}

TEST(ConfigTest, WarningsComeInTheOrderOfTheirLines) {
    ConfigLoad load = ConfigFromText(
        "a.ini", "[Trace]\ndata-trace = hex\nallmax = x\n[Operation]\ntimeout = soon\n");
    ASSERT_TRUE(load.config) << load.error;
    ASSERT_EQ(load.warnings.size(), 3u);
    EXPECT_EQ(load.warnings[0].rfind("a.ini:2: [Trace] data-trace", 0), 0u) << load.warnings[0];
    EXPECT_EQ(load.warnings[1].rfind("a.ini:3: [Trace] allmax", 0), 0u) << load.warnings[1];
    EXPECT_EQ(load.warnings[2].rfind("a.ini:5: [Operation] timeout", 0), 0u) << load.warnings[2];
}

}  // namespace

namespace {

// The entries may be divided by any mix of blanks and tabs, and their order is kept. Each must be
// a numeric address with a port, since a name such as localhost is refused.
TEST(ConfigTest, ListenIsABlankSeparatedListCheckedAtItsLine) {
    ConfigLoad two = ConfigFromText("a.ini", "[Host]\nlisten = 127.0.0.1:8470 \t [::1]:8470\n");
    ASSERT_TRUE(two.config) << two.error;
    EXPECT_EQ(two.config->settings.listen,
              (std::vector<std::string>{"127.0.0.1:8470", "[::1]:8470"}));

    struct Row {
        const char* value;
        const char* reason;
    };
    // In a list only the faulty entry is quoted, so the first row must name localhost:80 and not
    // the good address before it. An IPv6 address needs brackets, as the colon before the port
    // could not be told from its own otherwise, and 65536 is one above the highest port. A comma
    // does not separate entries, so that value is quoted whole.
    const Row rows[] = {
        {"127.0.0.1:8470 localhost:80", "not \"localhost:80\""},
        {"127.0.0.1", "not \"127.0.0.1\""},
        {"::1:80", "not \"::1:80\""},
        {"127.0.0.1:65536", "not \"127.0.0.1:65536\""},
        {"127.0.0.1:80,[::1]:80", "not \"127.0.0.1:80,[::1]:80\""},
        {"", "listen is empty"},
    };
    // Both keys go through the same table, so a rule changed for one of them alone makes the other
    // fail here.
    for (const char* key : {"listen", "proxy-listen"}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(key) + " = " + row.value);
            ConfigLoad load = ConfigFromText(
                "a.ini", std::string("[Host]\n# c\n") + key + " = " + row.value + "\n");
            EXPECT_FALSE(load.config);
            EXPECT_EQ(load.error.rfind(std::string("a.ini:3: ") + key + " ", 0), 0u) << load.error;
            std::string reason = row.reason;
            // The message for an empty value begins with the key, so the row's text fits only
            // listen and is rebuilt for proxy-listen.
            if (reason == "listen is empty") reason = std::string(key) + " is empty";
            EXPECT_NE(load.error.find(reason), std::string::npos) << load.error;
        }
    }
}

TEST(ConfigTest, ProxyFromIsAListOfBlocksAndLoopbackByDefault) {
    ConfigLoad none = ConfigFromText("a.ini", "[Host]\nproxy-listen = 127.0.0.1:8471\n");
    ASSERT_TRUE(none.config) << none.error;
    EXPECT_EQ(none.config->settings.proxyListen, (std::vector<std::string>{"127.0.0.1:8471"}));
    const std::vector<AddressBlock>& loopback = none.config->settings.proxyFrom;
    EXPECT_TRUE(AnyBlockHolds(loopback, asio::ip::make_address("127.0.0.2")));
    EXPECT_TRUE(AnyBlockHolds(loopback, asio::ip::make_address("::1")));
    EXPECT_FALSE(AnyBlockHolds(loopback, asio::ip::make_address("10.0.0.1")));

    ConfigLoad two = ConfigFromText("a.ini", "[Host]\nproxy-from = 10.0.0.0/8 fd00::/8\n");
    ASSERT_TRUE(two.config) << two.error;
    EXPECT_EQ(two.config->settings.proxyFrom.size(), 2U);
    EXPECT_FALSE(
        AnyBlockHolds(two.config->settings.proxyFrom, asio::ip::make_address("127.0.0.1")));

    struct Row {
        const char* value;
        const char* error;
    } rows[] = {
        {"10.0.0.0/8 10.1.0.0/8",
         "a.ini:2: proxy-from must be blank-separated ADDR or ADDR/BITS blocks: \"10.1.0.0/8\" has "
         "bits set beyond its prefix length"},
        {"example.com",
         "a.ini:2: proxy-from must be blank-separated ADDR or ADDR/BITS blocks: \"example.com\" is "
         "not an IPv4 or IPv6 address"},
        {"",
         "a.ini:2: proxy-from must be blank-separated ADDR or ADDR/BITS blocks: it names no "
         "address"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        ConfigLoad load =
            ConfigFromText("a.ini", std::string("[Host]\nproxy-from = ") + row.value + "\n");
        EXPECT_FALSE(load.config);
        EXPECT_EQ(load.error, row.error);
    }
}

// The four lists read their blocks alike: mapped ones as IPv4, as a client's
// mapped address is matched, and a comma-separated list named for what it is.
TEST(ConfigTest, EveryAddressListTakesMappedBlocksAsIPv4AndRefusesCommas) {
    // The pointer to member lets one loop read a different field of HostSettings for each key. A
    // new address list can be put under the same rules by adding a row.
    struct List {
        const char* section;
        const char* key;
        std::vector<AddressBlock> HostSettings::*blocks;
    } lists[] = {
        {"Host", "proxy-from", &HostSettings::proxyFrom},
        {"Host", "allow", &HostSettings::allow},
        {"Host", "deny", &HostSettings::deny},
        {"Control", "metrics-allow", &HostSettings::metricsAllow},
    };
    for (const List& list : lists) {
        SCOPED_TRACE(list.key);
        std::string head = std::string("[") + list.section + "]\n\n" + list.key + " = ";
        ConfigLoad mapped =
            ConfigFromText("a.ini", head + "::ffff:10.0.0.0/104 ::ffff:127.0.0.3\n");
        ASSERT_TRUE(mapped.config) << mapped.error;
        // The arrow and the dots bind tighter than .*, so list.blocks is read first and then
        // applied to the settings.
        const std::vector<AddressBlock>& blocks = mapped.config->settings.*list.blocks;
        // Each address is looked up in plain and in mapped form, and both must be found, so it
        // makes no difference which form a client arrives with.
        for (const char* held : {"10.1.1.1", "::ffff:10.1.1.1", "127.0.0.3", "::ffff:127.0.0.3"})
            EXPECT_TRUE(AnyBlockHolds(blocks, asio::ip::make_address(held))) << held;
        for (const char* outside : {"11.0.0.1", "127.0.0.4", "::1"})
            EXPECT_FALSE(AnyBlockHolds(blocks, asio::ip::make_address(outside))) << outside;

        std::string refusal = std::string("a.ini:3: ") + list.key +
                              " must be blank-separated ADDR or ADDR/BITS blocks: ";
        ConfigLoad commas = ConfigFromText("a.ini", head + "10.0.0.0/8,11.0.0.0/8\n");
        EXPECT_FALSE(commas.config);
        EXPECT_EQ(commas.error,
                  refusal + "\"10.0.0.0/8,11.0.0.0/8\": lists are separated by blanks, not commas");
        // A prefix of 80 bits ends before the 96 that mark an address as mapped, so the block
        // could not be turned into an IPv4 one and is refused.
        ConfigLoad wide = ConfigFromText("a.ini", head + "::ffff:0.0.0.0/80\n");
        EXPECT_FALSE(wide.config);
        EXPECT_EQ(wide.error, refusal +
                                  "\"::ffff:0.0.0.0/80\" is IPv4-mapped, so its prefix "
                                  "length must be 96 to 128");
    }
}

TEST(ConfigTest, TlsMaxHandshakesIsCheckedAtItsLineAndHasADefault) {
    // Using 0 for refused is free of confusion only because 0 is itself outside the range of 1 to
    // 1000000 and can never be a loaded value.
    struct Row {
        const char* value;
        size_t most;  // 0: refused
    } rows[] = {{"7", 7}, {"1000000", 1000000}, {"0", 0}, {"1000001", 0}, {"many", 0}, {"", 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        ConfigLoad load = ConfigFromText(
            "a.ini", std::string("[TLS]\n# limits\nmax-handshakes = ") + row.value + "\n");
        const std::string error =
            row.most == 0 ? std::string(
                                "a.ini:3: max-handshakes must be a whole number from 1 to "
                                "1000000, not \"") +
                                row.value + "\""
                          : "";
        if (!Loaded(load, error)) continue;
        EXPECT_EQ(MaxTlsHandshakes(load.config->settings.tls), row.most);
    }
    // The default is not a fixed number here: the test only requires that an unset key gives what
    // DefaultMaxTlsHandshakes returns and that this lies from 1 to 1024, well inside what a file
    // may set.
    ConfigLoad unset = ConfigFromText("a.ini", "[TLS]\n");
    ASSERT_TRUE(unset.config) << unset.error;
    EXPECT_EQ(MaxTlsHandshakes(unset.config->settings.tls), DefaultMaxTlsHandshakes());
    EXPECT_GE(DefaultMaxTlsHandshakes(), 1u);
    EXPECT_LE(DefaultMaxTlsHandshakes(), 1024u);
}

// A TLS listener behind a proxy needs a certificate and a key just as a direct one does. The test
// creates neither c.pem nor k.pem, so loading the configuration must succeed without them being
// there.
TEST(ConfigTest, TlsProxyListenIsReadAsListenIsAndNeedsTheSameFiles) {
    const struct {
        const char* lines;
        const char* error;  // empty: loads
    } rows[] = {
        {"proxy-listen = 127.0.0.1:8444 [::1]:8444\ncertificate = c.pem\nkey = k.pem\n", ""},
        {"proxy-listen = 127.0.0.1:8444\n", "a.ini:2: proxy-listen needs certificate and key"},
        {"certificate = c.pem\nkey = k.pem\nproxy-listen = 127.0.0.1\n",
         "a.ini:4: proxy-listen must be blank-separated ADDR:PORT"},
        {"certificate = c.pem\nkey = k.pem\nproxy-listen =\n", "a.ini:4: proxy-listen is empty"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.lines);
        ConfigLoad load = ConfigFromText("a.ini", std::string("[TLS]\n") + row.lines);
        // Errors are compared by their start only, because the full wording of the address list is
        // not repeated in the rows. When files are missing, the line blamed is that of
        // proxy-listen, the key that needs them.
        if (*row.error != '\0') {
            EXPECT_FALSE(load.config);
            EXPECT_TRUE(load.error.starts_with(row.error)) << load.error;
            continue;
        }
        ASSERT_TRUE(load.config) << load.error;
        const TlsSettings& tls = load.config->settings.tls;
        // The addresses must land in proxyListen and leave listen empty, yet AnyTlsListener has to
        // be true on their account alone. Code that looked only at listen would take TLS for
        // switched off.
        EXPECT_EQ(tls.proxyListen, (std::vector<std::string>{"127.0.0.1:8444", "[::1]:8444"}));
        EXPECT_TRUE(tls.listen.empty());
        EXPECT_TRUE(AnyTlsListener(tls));
    }
}

// The word syslog sets a flag and leaves the file name empty, so the two destinations cannot both
// be in force. A file of that name can still be reached by writing a path, as ./syslog does.
TEST(ConfigTest, LogValueSyslogIsNoFileName) {
    ConfigLoad load = ConfigFromText("a.ini", "[Host]\nlog = syslog\n");
    ASSERT_TRUE(load.config) << load.error;
    EXPECT_TRUE(load.config->settings.logToSyslog);
    EXPECT_EQ(load.config->settings.logFile, "");
    ConfigLoad file = ConfigFromText("a.ini", "[Host]\nlog = ./syslog\n");
    ASSERT_TRUE(file.config) << file.error;
    EXPECT_FALSE(file.config->settings.logToSyslog);
    EXPECT_EQ(file.config->settings.logFile, "./syslog");
}

}  // namespace

namespace {

// credential:NAME is the file LoadCredential= put in $CREDENTIALS_DIRECTORY.
TEST(ConfigTest, TlsFilesMayNameCredentials) {
    const std::string text =
        "[TLS]\nlisten = 127.0.0.1:0\ncertificate = credential:plvk-host.crt\nkey = KEY\n";
    // Puts a value in place of the capital KEY, which the search finds only there because it tells
    // case apart from the key name before it. The path /etc/a.ini matters too, as relative files
    // are resolved against its directory.
    auto load = [&text](const char* key) {
        std::string body = text;
        body.replace(body.find("KEY"), 3, key);
        return ConfigFromText("/etc/a.ini", body);
    };
    ::unsetenv("CREDENTIALS_DIRECTORY");
    ConfigLoad unset = load("credential:plvk-host.key");
    EXPECT_FALSE(unset.config);
    EXPECT_NE(unset.error.find("a.ini:3: "), std::string::npos) << unset.error;
    EXPECT_NE(unset.error.find("CREDENTIALS_DIRECTORY is not set"), std::string::npos)
        << unset.error;

    ::setenv("CREDENTIALS_DIRECTORY", "/run/credentials/plvk-host.service", 1);
    ConfigLoad set = load("credential:plvk-host.key");
    ASSERT_TRUE(set.config) << set.error;
    EXPECT_EQ(set.config->settings.tls.certificate,
              "/run/credentials/plvk-host.service/plvk-host.crt");
    EXPECT_EQ(set.config->settings.tls.key, "/run/credentials/plvk-host.service/plvk-host.key");
    // The line of the key is stored with its path, so that a later complaint about the file can
    // still point into the configuration.
    EXPECT_EQ(set.config->settings.tls.keyLine, 4u);
    // The form is the prefix alone: a relative file keeps its meaning.
    ConfigLoad relative = load("credentials/k.pem");
    ASSERT_TRUE(relative.config) << relative.error;
    EXPECT_EQ(relative.config->settings.tls.key, "/etc/credentials/k.pem");
    for (const char* bad : {"credential:", "credential:../x", "credential:a/b", "credential:.."}) {
        ConfigLoad refused = load(bad);
        EXPECT_FALSE(refused.config) << bad;
        EXPECT_NE(
            refused.error.find("a.ini:4: key \"" + std::string(bad) + "\" must name a credential"),
            std::string::npos)
            << refused.error;
    }
    ::unsetenv("CREDENTIALS_DIRECTORY");
}

}  // namespace
