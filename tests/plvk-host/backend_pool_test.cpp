#include "plvk-host/regions/backend_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace plvk;

namespace {

using std::chrono::seconds;

// "a b;weight=3 c;backup": the options as the configuration writes them;
// "~n" a name the resolver answers for.
std::shared_ptr<const RegionBackend> BackendOf(std::string word) {
    RegionBackend backend;
    if (word.starts_with("~")) {
        backend.resolve = RegionBackend::Resolve::Name;
        word = word.substr(1);
    }
    size_t options = std::min(word.find(';'), word.size());
    backend.text = word.substr(0, options);
    std::string why;
    if (options < word.size()) {
        EXPECT_TRUE(ReadBackendOptions(word.substr(options + 1), backend, why)) << why;
    }
    return std::make_shared<const RegionBackend>(backend);
}

std::vector<std::shared_ptr<const RegionBackend>> Backends(const std::string& texts) {
    std::vector<std::shared_ptr<const RegionBackend>> backends;
    std::istringstream in(texts);
    for (std::string text; in >> text;) backends.push_back(BackendOf(text));
    return backends;
}

// A pool on a clock the script moves, driven by a script of words:
//   c      a new conversation claims a backend and stays (its text is noted)
//   c-     one claims and ends at once
//   t:X    one that has tried X already claims and ends ("-" when none is left)
//   n:X    the same, taking no down one
//   f:X    a connect to X fails          s:X  a connect to X succeeds
//   d:X    drain X                       e:X  enable X
//   r:X    the conversations on X end    +N   N seconds pass
//   cfg:X,Y  a reload to backends X and Y, the rest as before
//   add:X  the control socket adds X      rm:X  it removes X
//   rm!:X  it refuses to remove X
//   ans:N=X,Y  the resolver answers X and Y for name N
//   k:X    a check of X passes          x:X  one fails
class Script {
public:
    // The pool's clock reads now_ through this, so a Script has to stay at the address where it
    // was built.
    Script(const std::string& backends, RegionBalance balance, size_t maxFails)
        : pool_([this] { return now_; }), balance_(balance), maxFails_(maxFails) {
        pool_.Configure(Backends(backends), balance_, maxFails_, seconds(10));
    }

    // What each claim chose, blank-separated.
    std::string Run(const std::string& script) {
        std::string chosen;
        std::istringstream in(script);
        for (std::string word; in >> word;) {
            std::string noted = Step(word);
            // Words that claim nothing return an empty text and are left out, so the result has
            // one item for each claim tried, with "-" for one that found no backend.
            if (!noted.empty()) chosen += (chosen.empty() ? "" : " ") + noted;
        }
        return chosen;
    }

    BackendPool& Pool() {
        return pool_;
    }

private:
    std::string Step(const std::string& word) {
        if (word == "c" || word == "c-") {
            std::shared_ptr<BackendClaim> claim = pool_.Claim();
            if (!claim) return "-";
            std::string text = claim->Entry().Text();
            if (word == "c") held_[text].push_back(claim);
            return text;
        }
        if (word.starts_with("+")) {
            now_ += seconds(std::stoi(word.substr(1)));
            return {};
        }
        if (word.starts_with("cfg:")) {
            std::string list = word.substr(4);
            std::replace(list.begin(), list.end(), ',', ' ');
            pool_.Configure(Backends(list), balance_, maxFails_, seconds(10));
            return {};
        }
        if (word.starts_with("ans:")) {
            std::string name = word.substr(4, word.find('=') - 4);
            std::vector<std::shared_ptr<const RegionBackend>> answer;
            std::istringstream list(word.substr(word.find('=') + 1));
            for (std::string text; std::getline(list, text, ',');) {
                RegionBackend backend = *BackendOf(text);
                backend.name = name;
                answer.push_back(std::make_shared<const RegionBackend>(backend));
            }
            pool_.SetResolved(name, answer);
            return {};
        }
        if (word.starts_with("add:")) {
            EXPECT_TRUE(pool_.Add(BackendOf(word.substr(4)))) << word;
            return {};
        }
        if (word.starts_with("rm:") || word.starts_with("rm!:")) {
            std::string why;
            bool refused = word[2] == '!';
            EXPECT_EQ(pool_.Remove(word.substr(refused ? 4 : 3), why), !refused) << word;
            EXPECT_EQ(why.empty(), !refused) << word;
            return {};
        }
        std::string text = word.substr(2);
        if (word.starts_with("t:") || word.starts_with("n:")) {
            std::vector<const BackendEntry*> triedOnes{pool_.Entry(text).get()};
            std::shared_ptr<BackendClaim> claim = pool_.Claim(triedOnes, word[0] == 't');
            return claim ? claim->Entry().Text() : "-";
        }
        if (word.starts_with("d:") || word.starts_with("e:")) {
            EXPECT_TRUE(pool_.SetDraining(text, word[0] == 'd')) << word;
            return {};
        }
        if (word.starts_with("r:")) {
            held_[text].clear();
            return {};
        }
        std::shared_ptr<BackendEntry> entry = pool_.Entry(text);
        if (!entry) {
            ADD_FAILURE() << "no backend " << text;
            return {};
        }
        if (word.starts_with("f:")) pool_.NoteConnectFailed(*entry);
        if (word.starts_with("s:")) pool_.NoteConnected(*entry);
        if (word.starts_with("k:")) pool_.NoteCheck(*entry, true, "ok");
        if (word.starts_with("x:")) pool_.NoteCheck(*entry, false, "refused");
        return {};
    }

    // Declared before pool_ so that the time is set before the pool's clock can read it.
    BackendPool::Clock::time_point now_{seconds(1000)};
    BackendPool pool_;
    RegionBalance balance_;
    size_t maxFails_;
    // Declared after pool_, so the claims still held are released before the pool is destroyed.
    std::map<std::string, std::vector<std::shared_ptr<BackendClaim>>> held_;
};

TEST(BackendPoolTest, ChoosesAsTheBalanceAndWhatItHasSeenSay) {
    constexpr auto Least = RegionBalance::LeastConversations;
    constexpr auto Round = RegionBalance::RoundRobin;
    struct Row {
        const char* name;
        const char* backends;
        RegionBalance balance;
        size_t maxFails;
        const char* script;
        const char* chosen;
    };
    const Row rows[] = {
        {"least: ties go round", "a b c", Least, 1, "c c c c c c", "a b c a b c"},
        {"least: ties go round when each ends at once", "a b c", Least, 1, "c- c- c- c-",
         "a b c a"},
        {"least: the one with fewest", "a b c", Least, 1, "c c c c r:b c c", "a b c a b c"},
        {"least: a freed one first", "a b", Least, 1, "c c c c r:a c c", "a b a b a a"},
        {"round-robin ignores load", "a b c", Round, 1, "c c- c- c c r:b c", "a b c a b c"},
        {"down skipped, tried again after fail-timeout", "a b", Least, 1, "f:a c- c- +9 c- +1 c-",
         "b b b a"},
        {"max-fails 2 within the window", "a b", Least, 2, "f:a +9 f:a c- c- +10 c-", "b b a"},
        {"max-fails 2 across the window", "a b", Least, 2, "f:a +10 f:a c- c-", "a b"},
        {"a success clears the count", "a b", Least, 2, "f:a s:a f:a c- c-", "a b"},
        {"back from down, one failure downs it again", "a b", Least, 2, "f:a f:a +10 f:a c- c-",
         "b b"},
        {"a success brings a down one back", "a b", Least, 1, "f:a s:a c- c-", "a b"},
        {"max-fails 0 never downs", "a b", Least, 0, "f:a f:a f:a c- c-", "a b"},
        {"every one down: the one failed longest ago", "a b c", Least, 1,
         "f:b +1 f:c +1 f:a c- f:b c-", "b c"},
        {"draining skipped, enable undoes it", "a b", Least, 1, "d:a c- c- e:a c-", "b b a"},
        {"draining wins over down ones", "a b", Least, 1, "d:a f:b c-", "b"},
        {"every one draining: none", "a b", Least, 1, "d:a d:b c-", "-"},
        {"the tried one is not taken again", "a b", Least, 1, "t:a t:b", "b a"},
        {"nothing left but the tried one", "a", Least, 1, "t:a", "-"},
        {"a down one is still taken when the rest were tried", "a b", Least, 1, "f:b t:a", "b"},
        {"no down one when asked for none", "a b c", Least, 1, "f:b n:a f:c n:a", "c -"},
        {"reload: kept ones keep their counts", "a b", Least, 1, "c c c cfg:b,a,c c c",
         "a b a c b"},
        {"reload: kept ones stay down and draining", "a b c", Least, 1, "d:a f:b cfg:c,b,a c- c-",
         "c c"},
        {"reload: removed ones are chosen no more", "a b", Least, 1, "c cfg:b c- c-", "a b b"},
        {"reload: back again, a removed one starts afresh", "a b", Least, 1,
         "d:a cfg:b cfg:b,a c- c-", "b a"},
        {"least: weight 3 takes three of four", "a;weight=3 b", Least, 1, "c c c c c c c c",
         "a a b a a a b a"},
        {"least: weight counts live ones, not turns", "a;weight=2 b", Least, 1, "c c c r:a c c",
         "a b a a a"},
        {"round-robin: smooth, not in runs", "a;weight=5 b c", Round, 1, "c- c- c- c- c- c- c-",
         "a a b a c a a"},
        {"round-robin: weights 2 and 1", "a;weight=2 b", Round, 1, "c- c- c- c- c- c-",
         "a b a a b a"},
        {"round-robin: a down one gives its turns away", "a;weight=2 b c", Round, 1,
         "f:a c- c- c- c-", "b c b c"},
        {"backup only while no other is up", "a b;backup", Least, 1, "c- f:a c- c- s:a c-",
         "a b b a"},
        {"backup: a draining one is no other", "a b;backup", Least, 1, "d:a c- e:a c-", "b a"},
        {"backup taken before a down one is retried", "a b;backup", Least, 1, "t:a f:a c-", "b b"},
        {"backups among themselves by the balance", "a b;backup c;backup", Least, 1, "f:a c c c",
         "b c b"},
        {"every one down, backups too: the one failed longest ago", "a b;backup", Least, 1,
         "f:b +1 f:a c-", "b"},
        {"add: a new one takes its share", "a", Least, 1, "c add:b;weight=2 c c c", "a b b b"},
        {"remove: drains at once, is gone when its last ends", "a b", Least, 1,
         "c c rm:a c- r:a c-", "a b b b"},
        {"remove the last one left: refused", "a b", Least, 1, "rm:a rm!:b rm!:a c-", "b"},
        {"remove, then add it back before its last ends", "a b", Least, 1, "c rm:a add:a r:a c- c-",
         "a b a"},
        {"reload undoes what was added and removed", "a b", Least, 1, "add:c rm:a cfg:a,b c- c- c-",
         "a b a"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Script script(row.backends, row.balance, row.maxFails);
        EXPECT_EQ(script.Run(row.script), row.chosen) << row.script;
    }
}

// The state moves after rise passes or fall failures in a row, never at
// each check: "+" a pass, "-" a failure; each result followed by the state.
TEST(BackendPoolTest, CheckStateFollowsRiseAndFall) {
    struct Row {
        const char* name;
        unsigned rise;
        unsigned fall;
        const char* checks;
        const char* states;  // u or d after each check
    };
    const Row rows[] = {
        {"up until fall failures in a row", 2, 3, "---", "uud"},
        {"a pass between failures keeps it up", 2, 3, "--+--+--", "uuuuuuuu"},
        {"down until rise passes in a row", 2, 3, "---++", "uuddu"},
        {"a failure between passes keeps it down", 2, 3, "---+-+-++", "uuddddddu"},
        {"flapping faster than either keeps the state", 2, 2, "-+-+-+-+", "uuuuuuuu"},
        {"flapping once down keeps it down", 2, 2, "--+-+-+-", "uddddddd"},
        {"rise 1 and fall 1 follow each check", 1, 1, "-+-+", "dudu"},
        {"passes beyond rise change nothing", 2, 3, "+++---+++", "uuuuudduu"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CheckHealth health;
        std::string states;
        unsigned changes = 0;
        for (const char* at = row.checks; *at != '\0'; ++at) {
            changes += NoteCheckResult(health, *at == '+', row.rise, row.fall) ? 1 : 0;
            states += health.up ? 'u' : 'd';
            EXPECT_EQ(*at == '+' ? health.fails : health.passes, 0u);
        }
        EXPECT_EQ(states, row.states) << row.checks;
        unsigned flips = 0;
        for (size_t i = 0; i < states.size(); ++i)
            flips += states[i] != (i == 0 ? 'u' : states[i - 1]) ? 1 : 0;
        EXPECT_EQ(changes, flips);
    }
}

// Checks with rise 2 and fall 2; connect failures mark down at the first.
TEST(BackendPoolTest, ChecksTakeBackendsOutAndBringThemBack) {
    struct Row {
        const char* name;
        const char* script;
        const char* chosen;
    };
    const Row rows[] = {
        {"failing checks take it out", "x:a c- x:a c- c-", "a b b"},
        {"passing checks bring it back", "x:a x:a c- k:a c- k:a c- c-", "b b a b"},
        {"marked down by a connect failure: back after rise passes, not fail-timeout",
         "k:a k:a f:a c- k:a c- k:a c- c-", "b b a b"},
        {"a pass before the mark counts not", "k:a f:a k:a c- k:a c-", "b a"},
        {"checks that pass never undo a drain", "d:a k:a k:a c- c-", "b b"},
        {"every one down by checks: still the one failed longest ago", "x:a x:a x:b x:b c-", "a"},
        {"a runtime-added one is checked too", "add:c x:c x:c c- c- c-", "a b a"},
        {"a resolved one is checked too", "ans:n=r x:r x:r c- c- c-", "a b a"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Script script(
            std::string(row.name).find("resolved") != std::string::npos ? "a b ~n" : "a b",
            RegionBalance::RoundRobin, 1);
        script.Pool().ConfigureChecks(true, 2, 2);
        EXPECT_EQ(script.Run(row.script), row.chosen) << row.script;
    }
}

TEST(BackendPoolTest, CheckTargetsAndTurningChecksOff) {
    Script script("a b ~n", RegionBalance::LeastConversations, 1);
    auto texts = [&script] {
        std::string all;
        for (const CheckTarget& target : script.Pool().CheckTargets())
            all += (all.empty() ? "" : " ") + target.entry->Text();
        return all;
    };
    EXPECT_EQ(texts(), "");
    script.Pool().ConfigureChecks(true, 1, 1);
    EXPECT_EQ(texts(), "a b") << "an unresolved name has nothing to check";
    script.Run("add:c ans:n=r rm:b");
    EXPECT_EQ(texts(), "a r c") << "resolved and added ones in, removed ones out";
    script.Run("x:a");
    std::vector<BackendStatus> status = script.Pool().Status();
    EXPECT_TRUE(status[0].checked);
    EXPECT_EQ(BackendStateName(status[0].state), std::string("down"));
    EXPECT_EQ(status[0].lastCheck, "refused");
    EXPECT_EQ(status[0].check.fails, 1u);
    script.Pool().ConfigureChecks(false, 1, 1);
    status = script.Pool().Status();
    EXPECT_EQ(BackendStateName(status[0].state), std::string("up")) << "off: none stays down";
    EXPECT_EQ(status[0].lastCheck, "");
    EXPECT_FALSE(script.Pool().NoteCheck(*script.Pool().Entry("a"), false, "late"));
    EXPECT_EQ(script.Pool().Status()[0].lastCheck, "") << "a late result is dropped";
}

TEST(BackendPoolTest, StatusShowsStateCountsAndFailures) {
    Script script("a b c", RegionBalance::LeastConversations, 1);
    // a and b each keep a conversation, while the claim on c ends at once. The f: and s: words
    // change the failure and connection counts without a claim, so b shows two failures beside a
    // single conversation.
    script.Run("c c c- d:c f:b f:b s:a");
    std::vector<BackendStatus> status = script.Pool().Status();
    ASSERT_EQ(status.size(), 3u);
    EXPECT_EQ(status[0].text, "a");
    EXPECT_EQ(BackendStateName(status[0].state), std::string("up"));
    EXPECT_EQ(status[0].conversations, 1);
    EXPECT_EQ(status[0].connections, 1u);
    EXPECT_EQ(status[0].connectFailures, 0u);
    EXPECT_FALSE(status[0].lastFailure);
    EXPECT_EQ(BackendStateName(status[1].state), std::string("down"));
    EXPECT_EQ(status[1].conversations, 1);
    EXPECT_EQ(status[1].connectFailures, 2u);
    EXPECT_TRUE(status[1].lastFailure);
    EXPECT_EQ(BackendStateName(status[2].state), std::string("draining"));
    EXPECT_EQ(status[2].conversations, 0);
    EXPECT_FALSE(script.Pool().SetDraining("d", true));
}

// Conversations on every worker choose and end at once; the counts come
// back to nothing.
TEST(BackendPoolTest, ClaimsFromManyThreadsAddUp) {
    BackendPool pool;
    pool.Configure(Backends("a b c"), RegionBalance::LeastConversations, 1, seconds(10));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&pool] {
            for (int i = 0; i < 2000; ++i) {
                std::shared_ptr<BackendClaim> claim = pool.Claim();
                // The claim is used without a null check because nothing is draining and no
                // backend is passed as tried: the pool then gives out a down backend rather than
                // none.
                if (i % 7 == 0) pool.NoteConnectFailed(claim->Entry());
                if (i % 5 == 0) pool.NoteConnected(claim->Entry());
            }
        });
    }
    // The counts are read only after every thread has ended, when each claim has gone out of
    // scope.
    for (std::thread& thread : threads) thread.join();
    for (const BackendStatus& status : pool.Status()) EXPECT_EQ(status.conversations, 0);
}

}  // namespace
