/*
 * Feeds control command lines to ControlAnswer and compares the text that comes back, and the
 * calls a fake target recorded, with literal expectations. A line goes in through the fixture's
 * Answers, which plays the client: it gathers the parts, runs each continuation and returns the
 * finished answers. Trace, pool and configuration tests also depend on the configuration put in
 * force with InstallConfig, which outlives a single test. A test that installs another one
 * therefore keeps the current one first and puts it back at its end. Several tables are scripts
 * whose rows build on the state the rows before them left, so their order matters.
 */
#include "plvk-host/admin/control_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "plvk-host/config/config.h"
#include "plvk-host/regions/backend_pool.h"
#include "tests/plvk-host/fake_control_target.h"
#include "zq_host.h"

using namespace plvk;

namespace {

using namespace std::chrono_literals;
using FakeTarget = FakeControlTarget;

// GoogleTest builds a new fixture object for each test, so target_ starts fresh, while the trace
// directory and the installed configuration are shared by the whole suite.
class ControlCommandsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/plvk-control-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        traceDirectory = pattern;
        // The directory's name is only known at run time, so the configuration is built from text
        // here. Tests that expect trace file paths rely on it being in force when they start.
        InstallConfig(
            ConfigFromText("host.conf", "[Control]\ntrace-directory = " + traceDirectory + "\n")
                .config);
    }
    static void TearDownTestSuite() {
        std::filesystem::remove_all(traceDirectory);
    }

    // Every answer the line was given, in order, its parts joined: a client
    // that reads each part at once.
    std::vector<std::string> Answers(const std::string& line) {
        std::vector<std::string> answers;
        // Text received since the last end. If a reply stops after some parts and never ends, this
        // text is dropped and the result is empty, so a comparison with one expected answer fails.
        std::string parts;
        std::function<void()> more;
        ControlReply reply{.end =
                               [&](std::string text) {
                                   // Clearing the parts after each end means that a second end
                                   // would show up as a second element, which the comparisons with
                                   // a one-element vector catch.
                                   answers.push_back(parts + text);
                                   parts.clear();
                               },
                           .part =
                               [&](std::string text, std::function<void()> next) {
                                   parts += text;
                                   // The continuation is kept and not run here, so the loop below
                                   // drives the reply from outside the callback and the stack does
                                   // not grow with the number of parts.
                                   more = std::move(next);
                               }};
        // The first text may arrive during this call. In the loop after it, std::exchange empties
        // more before running the continuation: a further part can then store its own successor,
        // and a reply that ends leaves more empty, which stops the loop. The callbacks refer to
        // locals of this function, so the reply must be finished with them before it returns.
        ControlAnswer(target_, line, reply);
        while (more) std::exchange(more, nullptr)();
        return answers;
    }

    FakeTarget target_;
    // Static because the suite's set-up and tear-down run without a fixture object. Expected paths
    // are built from it.
    static inline std::string traceDirectory;
};

struct CommandCase {
    std::string line;
    // Left empty, it turns off the comparison of the text for that row; the calls are still
    // compared.
    std::string answer;
    std::vector<std::string> calls;  // what the target was asked, in order
};

// Each row is independent: it runs against a new target and checks both the text and the recorded
// calls, so a line refused for its arguments must also leave no call behind.
TEST_F(ControlCommandsTest, EachCommandAnswersWithItsTextAndAsksTheHostOnlyWhatItNeeds) {
    // Tail of the unknown-command answer, starting with the quote that closes the echoed line.
    // "help me" thus expects: error: unknown command "help me"; "help" lists the commands.
    const std::string unknown = "\"; \"help\" lists the commands\n\n";
    const std::string traceUsage =
        "error: usage: trace ID on|off [headers|data|dump] [file NAME], or trace ID default\n\n";
    // Some rows sit on edges. 2147483648 is one more than a signed 32-bit id can hold, so it is
    // refused as no id. Words may be parted by runs of blanks or tabs, but a trace file's name is
    // the rest of the line: "a  b \t" becomes "a  b", inner blanks kept and trailing ones dropped.
    // "show sources" without a number asks for 20, and 0 and 10001 fall just outside the range.
    // For conversation 8, which is closing, the trace call is recorded but no settings event
    // follows.
    const std::vector<CommandCase> cases = {
        {" \t", "error: empty command\n\n", {}},
        {"bogus", "error: unknown command \"bogus" + unknown, {}},
        {"help me", "error: unknown command \"help me" + unknown, {}},
        {"show", "error: unknown command \"show" + unknown, {}},
        {"show conversation", "error: unknown command \"show conversation" + unknown, {}},
        {"show info now", "error: unknown command \"show info now" + unknown, {}},
        {"reload now", "error: unknown command \"reload now" + unknown, {}},
        {"show metrics", "plvk_up 1\n\n", {}},
        {"show conversations",
         "id=7 client=127.0.0.1:50000 age=12s idle=3s requests=5 bytes-in=100 bytes-out=200 "
         "state=request in-flight=no trace=on data-trace=headers trace-file=/tmp/t\n"
         "id=8 client=127.0.0.1:50000 age=12s idle=3s requests=5 bytes-in=100 bytes-out=200 "
         "state=request in-flight=yes trace=- data-trace=- trace-file=-\n\n",
         {}},
        {"show conversation 7",
         "id: 7\nclient: 127.0.0.1:50000\nage: 12s\nidle: 3s\nrequests: 5\nbytes-in: 100\n"
         "bytes-out: 200\nstate: request\nin-flight: no\nreceive-timeout: 30s\ntrace: on\n"
         "data-trace: headers\ntrace-file: /tmp/t\ntrace-override: none\n\n",
         {}},
        {"show  conversation\t8",
         "id: 8\nclient: 127.0.0.1:50000\nage: 12s\nidle: 3s\nrequests: 5\nbytes-in: 100\n"
         "bytes-out: 200\nstate: request\nin-flight: yes\nreceive-timeout: 30s\n"
         "trace: - (closing)\n\n",
         {}},
        {"show conversation 9", "error: no conversation 9\n\n", {}},
        {"show conversation x7", "error: \"x7\" is not a conversation id\n\n", {}},
        {"show conversation 2147483648", "error: \"2147483648\" is not a conversation id\n\n", {}},
        {"shutdown 7", "ok (result 0)\n\n", {"async 7 " + std::to_string(ZqAsyncShutdown)}},
        {"close 7", "ok (result 0)\n\n", {"async 7 " + std::to_string(ZqAsyncClose)}},
        {"send 5", "refused (result 3)\n\n", {"async 5 " + std::to_string(ZqAsyncSend)}},
        {"close 6",
         "error: the connector has not registered with the region\n\n",
         {"async 6 " + std::to_string(ZqAsyncClose)}},
        {"shutdown 8",
         "error: conversation 8 is closing\n\n",
         {"async 8 " + std::to_string(ZqAsyncShutdown)}},
        {"send 9", "error: no conversation 9\n\n", {"async 9 " + std::to_string(ZqAsyncSend)}},
        {"shutdown", "error: usage: shutdown ID\n\n", {}},
        {"close 7 8", "error: usage: close ID\n\n", {}},
        {"send -1", "error: \"-1\" is not a conversation id\n\n", {}},
        {"trace 7 on",
         "ok: conversation 7 takes up its new trace settings at its next request\n\n",
         {"trace 7 yes no -", "settings event"}},
        {"trace 7 off dump",
         "ok: conversation 7 takes up its new trace settings at its next request\n\n",
         {"trace 7 no dump -", "settings event"}},
        {"trace 7 on data file a  b \t",
         "ok: conversation 7 takes up its new trace settings at its next request\n\n",
         {"trace 7 yes data " + traceDirectory + "/a  b", "settings event"}},
        {"trace 7 on file x",
         "ok: conversation 7 takes up its new trace settings at its next request\n\n",
         {"trace 7 yes no " + traceDirectory + "/x", "settings event"}},
        {"trace 7 default",
         "ok: conversation 7 takes up the configuration's trace settings at its next request\n\n",
         {"trace 7", "settings event"}},
        {"trace 8 on", "error: conversation 8 is closing\n\n", {"trace 8 yes no -"}},
        {"trace 9 default", "error: no conversation 9\n\n", {"trace 9"}},
        {"trace x on", "error: \"x\" is not a conversation id\n\n", {}},
        {"trace 7", traceUsage, {}},
        {"trace 7 maybe", traceUsage, {}},
        {"trace 7 default now", traceUsage, {}},
        {"trace 7 on file", traceUsage, {}},
        {"trace 7 on headers dump", traceUsage, {}},
        {"reload",
         "ok: configuration reloaded; conversations take it up at their next request\n\n",
         {"reload"}},
        {"reopen", "ok: log and trace files reopened\n\n", {"reopen"}},
        {"drain",
         "ok: draining; /ready answers 503, every conversation still served\n\n",
         {"drain"}},
        {"ready", "ok: ready; /ready answers 200\n\n", {"ready"}},
        {"show sources",
         "tracked=3 capacity=1024 uncounted=2 max-conversations-per-source=0 "
         "new-conversations-per-second-per-source=0 new-conversations-burst=1 "
         "source-prefix-ipv6=64\n"
         "source=192.0.2.7 conversations=40 new-10s=12 refused-10s=0\n"
         "source=2001:db8:1:2::/64 conversations=0 new-10s=3 refused-10s=250\n\n",
         {"sources 20"}},
        {"show sources 5", "", {"sources 5"}},
        {"show sources 10000", "", {"sources 10000"}},
        {"show sources 0", "error: usage: show sources [N], N from 1 to 10000\n\n", {}},
        {"show sources 10001", "error: usage: show sources [N], N from 1 to 10000\n\n", {}},
        {"show sources x", "error: usage: show sources [N], N from 1 to 10000\n\n", {}},
        {"show sources 1 2", "error: usage: show sources [N]\n\n", {}},
        {"drain now", "error: unknown command \"drain now" + unknown, {}},
        {"ready 7", "error: unknown command \"ready 7" + unknown, {}},
    };
    for (const CommandCase& row : cases) {
        SCOPED_TRACE(row.line);
        // A new target drops the calls and the trace override of the row before; otherwise the
        // calls would pile up and the comparison below would fail from the second recorded call
        // on.
        target_ = FakeTarget();
        std::vector<std::string> answers = Answers(row.line);
        // An empty answer: only what the target was asked counts.
        if (!row.answer.empty()) {
            EXPECT_EQ(answers, std::vector<std::string>{row.answer});
        }
        // Compared in order, so for a trace command the settings must be stored before the event
        // that makes the conversation take them up.
        EXPECT_EQ(target_.calls, row.calls);
    }
}

TEST_F(ControlCommandsTest, AConversationShowsTheTraceOverrideItWasGiven) {
    // The target is kept between these rows, so each one replaces the override before it. The
    // second row follows one that named a file and must show file=(configuration), which proves
    // that the old name is not carried over; the third must clear the override altogether.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"trace 7 on dump file t x",
         "trace-override: trace=yes data-trace=dump file=" + traceDirectory + "/t x\n"},
        {"trace 7 off", "trace-override: trace=no data-trace=no file=(configuration)\n"},
        {"trace 7 default", "trace-override: none\n"},
    };
    for (const auto& [line, shown] : cases) {
        SCOPED_TRACE(line);
        // The answer is ignored on purpose: what counts is what the next command shows.
        Answers(line);
        std::vector<std::string> answers = Answers("show conversation 7");
        // An assertion that ends the test, because the next line indexes the first element.
        ASSERT_EQ(answers.size(), 1U);
        // The expected text already ends in a newline, so the one added here matches the empty
        // line that closes the answer. The override must therefore be a whole line and the last
        // one.
        EXPECT_NE(answers[0].find("\n" + shown + "\n"), std::string::npos) << answers[0];
    }
}

// Whoever may use the socket names the file: nothing outside the trace
// directory, and nothing made for a conversation that is not there.
TEST_F(ControlCommandsTest, ATraceFileIsAPlainNameInTheTraceDirectory) {
    const std::string plain = "error: trace file \"";
    struct Row {
        std::string name;
        std::string answer;
    };
    // The order of the checks shows in the answers: "../x" is refused for its slash, not for its
    // leading dot, and only "..", which has no slash, reaches the dot rule. The name with a zero
    // byte is given its length of 3, as a string built from the bare literal would end after "a"
    // and be a valid name.
    const Row rows[] = {
        {"/tmp/x", plain + "/tmp/x\" is not a plain file name: it holds \"/\""},
        {"../x", plain + "../x\" is not a plain file name: it holds \"/\""},
        {"a/b", plain + "a/b\" is not a plain file name: it holds \"/\""},
        {"..", plain + "..\" begins with \".\""},
        {".bashrc", plain + ".bashrc\" begins with \".\""},
        {"a\x1b[2Jb", plain + "a\x1b[2Jb\" holds a control character"},
        {std::string("a\0b", 3), plain + std::string("a\0b", 3) + "\" holds a control character"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        target_ = FakeTarget();
        EXPECT_EQ(Answers("trace 7 on file " + row.name),
                  std::vector<std::string>{row.answer + "\n\n"});
        // The name is checked before the target is asked, so a refused name changes nothing for
        // conversation 7.
        EXPECT_EQ(target_.calls, std::vector<std::string>{});
    }
    // This name is valid, so the command gets as far as the conversation and fails there. Both
    // this command and the next use the name "new", which lets one check at the end cover the two
    // of them.
    EXPECT_EQ(Answers("trace 9 on file new"),
              std::vector<std::string>{"error: no conversation 9\n\n"});
    EXPECT_EQ(Answers("trace 8 on file new"),
              std::vector<std::string>{"error: conversation 8 is closing\n\n"});
    EXPECT_FALSE(std::filesystem::exists(traceDirectory + "/new"));
}

TEST_F(ControlCommandsTest, WithoutATraceDirectoryNoFileMayBeNamed) {
    // The shared pointer keeps the suite's configuration alive while another is in force, so that
    // it can be put back.
    std::shared_ptr<const HostConfig> withDirectory = CurrentConfig();
    InstallConfig(ConfigFromText("host.conf", "").config);
    EXPECT_EQ(Answers("trace 7 on file x"),
              std::vector<std::string>{"error: no trace file may be named: the configuration "
                                       "sets no [Control] trace-directory\n\n"});
    // Holds because the fixture's target is new and the refusal comes before any request to it.
    // The next command then shows that tracing without a file name still works under this
    // configuration.
    EXPECT_EQ(target_.calls, std::vector<std::string>{});
    EXPECT_EQ(Answers("trace 7 on"),
              std::vector<std::string>{
                  "ok: conversation 7 takes up its new trace settings at its next request\n\n"});
    // Later tests in the same process expect the trace directory to be configured again.
    InstallConfig(withDirectory);
}

// The pool follows the configuration put in force; draining is the pool's
// and outlasts a reload that keeps the backend.
TEST_F(ControlCommandsTest, BackendsAreShownDrainedAndEnabledByTheirText) {
    std::shared_ptr<const HostConfig> before = CurrentConfig();
    auto install = [](const std::string& backends) {
        InstallConfig(ConfigFromText("host.conf", "[Region]\nbackend = " + backends + "\n").config);
    };
    install("tcp:127.0.0.1:9471 unix:/run/r.sock");
    // Kept apart because the same line is expected second before the reload and first after it.
    const std::string unixUp =
        "backend=unix:/run/r.sock state=up conversations=0 failures=0 last-failure=-\n";
    struct Row {
        const char* line;
        std::string answer;
    };
    // A script, to be run in order: the second "show backends" expects the draining state that the
    // row before it set. The failing rows come after it, and the listing after the reload shows
    // that they changed neither backend.
    const Row rows[] = {
        {"show backends",
         "backend=tcp:127.0.0.1:9471 state=up conversations=0 failures=0 last-failure=-\n" +
             unixUp + "\n"},
        {"drain backend tcp:127.0.0.1:9471",
         "ok: backend tcp:127.0.0.1:9471 takes no new conversations; live ones stay on it\n\n"},
        {"show backends",
         "backend=tcp:127.0.0.1:9471 state=draining conversations=0 failures=0 "
         "last-failure=-\n" +
             unixUp + "\n"},
        {"drain backend tcp:127.0.0.2:9471", "error: no backend tcp:127.0.0.2:9471\n\n"},
        {"enable backend echo", "error: no backend echo\n\n"},
        {"drain backend", "error: usage: drain backend ADDR\n\n"},
        {"enable backend a b", "error: usage: enable backend ADDR\n\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(Answers(row.line), std::vector<std::string>{row.answer});
    }
    // The same two addresses in reverse order. The listing must follow the new order while the
    // draining state stays with its address, so state matched by position would fail here.
    install("unix:/run/r.sock tcp:127.0.0.1:9471");
    EXPECT_EQ(Answers("show backends"),
              std::vector<std::string>{unixUp +
                                       "backend=tcp:127.0.0.1:9471 state=draining conversations=0 "
                                       "failures=0 last-failure=-\n\n"});
    // Enabled by its address alone, after the reload, so the backend must still be found under the
    // same text.
    EXPECT_EQ(
        Answers("enable backend tcp:127.0.0.1:9471"),
        std::vector<std::string>{"ok: backend tcp:127.0.0.1:9471 takes new conversations\n\n"});
    // The echo region, in the host: always up, nothing to drain.
    install("echo");
    EXPECT_EQ(Answers("show backends"),
              std::vector<std::string>{
                  "backend=echo state=up conversations=0 failures=0 last-failure=-\n\n"});
    EXPECT_EQ(Answers("drain backend echo"),
              std::vector<std::string>{"error: the region is the echo region, in the host: it has "
                                       "no backend to drain\n\n"});
    // Checked once for the whole test: these commands act on the pool and leave no call with the
    // target.
    EXPECT_EQ(target_.calls, std::vector<std::string>{});
    InstallConfig(before);
}

TEST_F(ControlCommandsTest, FailuresOfReloadAndReopenAreErrorsNamingThem) {
    target_.reloadFailure = "host.conf:3: unknown key";
    // Two failures, so that the joining is tested: they must come back in one answer, in order,
    // with "; " between them.
    target_.reopenFailures = {"cannot open /var/log/a", "cannot open /var/log/b"};
    EXPECT_EQ(Answers("reload"),
              std::vector<std::string>{
                  "error: configuration not reloaded: host.conf:3: unknown key\n\n"});
    EXPECT_EQ(Answers("reopen"), std::vector<std::string>{
                                     "error: cannot open /var/log/a; cannot open /var/log/b\n\n"});
}

TEST_F(ControlCommandsTest, HelpListsEveryCommandAndInfoShowsTheServersFigures) {
    std::vector<std::string> help = Answers("help");
    ASSERT_EQ(help.size(), 1U);
    for (const char* command : {"help",
                                "show info",
                                "show conversations",
                                "show conversation ID",
                                "show metrics",
                                "show backends",
                                "show sources [N]",
                                "drain backend ADDR",
                                "enable backend ADDR",
                                "add backend ADDR",
                                "remove backend ADDR",
                                "shutdown ID",
                                "close ID",
                                "send ID",
                                "trace ID",
                                "reload",
                                "reopen",
                                "drain",
                                "ready",
                                "quit"}) {
        SCOPED_TRACE(command);
        // The newline put before the help text lets its first line match like the others. The
        // needle has to start a line and be followed by a blank, so a command is not found in the
        // middle of a line or as the start of a longer word.
        EXPECT_NE(("\n" + help[0]).find(std::string("\n") + command + " "), std::string::npos);
    }
    EXPECT_EQ(help[0].substr(help[0].size() - 2), "\n\n");

    std::vector<std::string> info = Answers("show info");
    ASSERT_EQ(info.size(), 1U);
    // Both newlines are part of each needle, so a whole line must match: "threads: 3" would not be
    // satisfied by "threads: 30". The order of the lines is not checked, and a new line in the
    // answer breaks nothing here.
    for (const char* line :
         {"\nuptime: 75s\n", "\nconfig: /etc/plvk/host.conf\n", "\nmodule: libmodule.so\n",
          "\nmodule-identification: module 1.0\n", "\nthreads: 3\n",
          "\nlisten: 127.0.0.1:4000 [::1]:4001\n", "\nproxy-listen: 127.0.0.1:4002\n",
          "\ntls-listen: 127.0.0.1:4003 [::1]:4004\n", "\ncontrol-socket: /run/plvk.sock\n",
          "\nmetrics-listen: none\n", "\nready: yes\n", "\nrequest-rate: 1s=12 10s=9.5 60s=0.3\n",
          "\nconversation-rate: 1s=0 10s=0 60s=0.1\n"}) {
        SCOPED_TRACE(line);
        EXPECT_NE(info[0].find(line), std::string::npos) << info[0];
    }
    EXPECT_EQ(info[0].substr(info[0].size() - 2), "\n\n");
}

// What add and remove did shows in show backends until a reload undoes it;
// an added backend takes the configured ones' timeouts.
TEST_F(ControlCommandsTest, BackendsAddedAndRemovedLastUntilAReload) {
    std::shared_ptr<const HostConfig> before = CurrentConfig();
    // Kept as text because it is installed twice, the second time to play the reload. The timeout
    // of 7 is there to be recognised later on the added backend.
    const std::string config =
        "[Region]\nbackend = tcp:127.0.0.1:9471;weight=2\nconnect-timeout = 7\n";
    InstallConfig(ConfigFromText("host.conf", config).config);
    const std::string configured =
        "backend=tcp:127.0.0.1:9471 state=up conversations=0 failures=0 weight=2 last-failure=-\n";
    struct Row {
        const char* line;
        std::string answer;
    };
    // The rows follow one pool. It starts with one backend, the first row makes two, and the six
    // refused adds after it must leave it at two, as the listing shows. Removing the configured
    // backend, which has no conversations, makes it vanish at once. The added one is then the last
    // and cannot be removed, although it is only a backup, and the final listing shows it alone.
    const Row rows[] = {
        {"add backend unix:/run/b.sock weight 3 backup",
         "ok: backend unix:/run/b.sock added until the next reload\n\n"},
        {"add backend unix:/run/b.sock", "error: backend unix:/run/b.sock is there already\n\n"},
        {"add backend tcp:127.0.0.1:0",
         "error: backend tcp:127.0.0.1:0 tcp: needs HOST:PORT or [ADDR]:PORT with a port from 1 "
         "to 65535\n\n"},
        {"add backend unix:/c weight 0", "error: usage: add backend ADDR [weight N] [backup]\n\n"},
        {"add backend unix:/c weight", "error: usage: add backend ADDR [weight N] [backup]\n\n"},
        {"add backend unix:/c fast", "error: usage: add backend ADDR [weight N] [backup]\n\n"},
        {"add backend", "error: usage: add backend ADDR [weight N] [backup]\n\n"},
        {"show backends", configured +
                              "backend=unix:/run/b.sock state=up conversations=0 failures=0 "
                              "weight=3 backup runtime=added last-failure=-\n\n"},
        {"remove backend tcp:127.0.0.1:9471",
         "ok: backend tcp:127.0.0.1:9471 takes no new conversations and is forgotten when its "
         "last one ends\n\n"},
        {"remove backend unix:/run/b.sock",
         "error: backend unix:/run/b.sock is the last one; add another first\n\n"},
        {"remove backend unix:/none", "error: no backend unix:/none\n\n"},
        {"remove backend", "error: usage: remove backend ADDR\n\n"},
        {"show backends",
         "backend=unix:/run/b.sock state=up conversations=0 failures=0 "
         "weight=3 backup runtime=added last-failure=-\n\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(Answers(row.line), std::vector<std::string>{row.answer});
    }
    // Only the added backend is left at this point, so the claim has to be for it, even though it
    // was added as a backup.
    std::shared_ptr<BackendClaim> claim = RegionBackendPool().Claim();
    ASSERT_TRUE(claim);
    // The add command named no timeout, so 7 seconds can only have come from the configuration,
    // although the configured backend itself is already removed.
    EXPECT_EQ(claim->Backend()->connectTimeout, std::chrono::seconds(7));
    // Given up before the reload, so that the listing after it is taken with no claim held on the
    // added backend.
    claim.reset();
    // Installing the same text again must undo both changes: the removed backend is back with its
    // weight and the added one is gone.
    InstallConfig(ConfigFromText("host.conf", config).config);
    EXPECT_EQ(Answers("show backends"), std::vector<std::string>{configured + "\n"});
    // With no backend configured the region is the echo region, where an add is refused although
    // the address is well formed.
    InstallConfig(ConfigFromText("host.conf", "").config);
    EXPECT_EQ(Answers("add backend unix:/c"),
              std::vector<std::string>{
                  "error: the region is the echo region, in the host: it takes no backend\n\n"});
    InstallConfig(before);
}

// Drain, ready and drain again, then a stop signal: neither may take the
// host back into rotation once it is stopping.
TEST_F(ControlCommandsTest, DrainAndReadyMoveShowInfoUntilTheHostStops) {
    struct Step {
        const char* line;
        Readiness before;
        std::string answer;
        const char* infoLine;  // show info's line after it
    };
    const std::string stopping =
        "error: the host is stopping; /ready answers 503 until it exits\n\n";
    // A repeated drain gets the same answer as the first one. In the last two steps the command
    // must fail and "show info" must still say stopping, so a refusal that changed the state all
    // the same would be caught.
    const Step steps[] = {
        {"drain", Readiness::Ready,
         "ok: draining; /ready answers 503, every conversation still served\n\n",
         "\nready: draining\n"},
        {"drain", Readiness::Draining,
         "ok: draining; /ready answers 503, every conversation still served\n\n",
         "\nready: draining\n"},
        {"ready", Readiness::Draining, "ok: ready; /ready answers 200\n\n", "\nready: yes\n"},
        {"ready", Readiness::Stopping, stopping, "\nready: stopping\n"},
        {"drain", Readiness::Stopping, stopping, "\nready: stopping\n"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.line) + " when " + ReadinessName(step.before));
        // Set directly instead of relying on the step before, so each step tests one transition by
        // itself and the stopping state needs no signal.
        target_.readiness = step.before;
        EXPECT_EQ(Answers(step.line), std::vector<std::string>{step.answer});
        std::vector<std::string> info = Answers("show info");
        ASSERT_EQ(info.size(), 1U);
        EXPECT_NE(info[0].find(step.infoLine), std::string::npos) << info[0];
    }
}

// The ids of a show conversations answer, in order, and whether it ended
// with its empty line.
std::vector<int32_t> IdsOf(const std::string& answer) {
    std::vector<int32_t> ids;
    // Moves from line to line for as long as a line starts with "id=", so each line has to end in
    // a newline. "id=7 ...\nid=8 ...\n\n" gives 7 and 8: std::stoi stops at the blank after the
    // number, and the empty line ends the loop. A part without the empty line ends it as well,
    // since comparing at the end of the string is allowed and finds nothing.
    for (size_t at = 0; answer.compare(at, 3, "id=") == 0; at = answer.find('\n', at) + 1)
        ids.push_back(std::stoi(answer.substr(at + 3)));
    return ids;
}

TEST_F(ControlCommandsTest, ManyConversationsAreShownInPartsEachOnceInOrder) {
    // Conversations 7 and 8 are in a new target already. With the thousand from 100 to 1099 the
    // answer must hold 1002 ids.
    std::vector<int32_t> expected = {7, 8};
    for (int32_t id = 100; id < 1100; ++id) {
        target_.listed.insert(id);
        expected.push_back(id);
    }
    std::vector<std::string> answers = Answers("show conversations");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(IdsOf(answers[0]), expected);
    // The first empty line must be the one at the very end. One between two parts would look to a
    // client like the end of the answer.
    EXPECT_EQ(answers[0].find("\n\n"), answers[0].size() - 2);
}

TEST_F(ControlCommandsTest, AConversationThatEndsBeforeItsPartIsLeftOut) {
    for (int32_t id = 100; id < 1100; ++id) target_.listed.insert(id);
    // Unlike in Answers, the texts are kept apart and the continuation is not run at once, so the
    // test can change the target between two parts.
    std::vector<std::string> parts;
    std::function<void()> more;
    bool ended = false;
    ControlReply reply{.end =
                           [&](std::string text) {
                               parts.push_back(std::move(text));
                               ended = true;
                           },
                       .part =
                           [&](std::string text, std::function<void()> next) {
                               parts.push_back(std::move(text));
                               more = std::move(next);
                           }};
    ControlAnswer(target_, "show conversations", reply);
    ASSERT_EQ(parts.size(), 1u);
    // Without a continuation the list would have fitted into one part and there would be nothing
    // to change midway; calling an empty function would also throw.
    ASSERT_TRUE(more);
    std::vector<int32_t> first = IdsOf(parts[0]);
    // One already shown and one still to come end; one past the end opens.
    target_.listed.erase(first.back());
    target_.listed.erase(first.back() + 1);
    // Above every id listed so far, so it belongs after the point the listing has reached.
    target_.listed.insert(2000);
    // Runs a single step, which must deliver exactly one more text.
    std::exchange(more, nullptr)();
    ASSERT_EQ(parts.size(), 2u);
    // The ids from 100 on are consecutive. If the first part ended at 400, then 400 and 401 are
    // gone and the next part must start at 402. Resuming by position would skip 402, because the
    // removal of 400, already shown, moves the later ids down by one.
    EXPECT_EQ(IdsOf(parts[1]).front(), first.back() + 2);
    while (more) std::exchange(more, nullptr)();
    EXPECT_TRUE(ended);
    std::vector<int32_t> last = IdsOf(parts.back());
    // The last text, the one handed to end, must itself carry ids. Finding 2000 there shows that
    // the list is read as the answer proceeds and not copied at the start.
    EXPECT_EQ(last.back(), 2000);
}

}  // namespace
