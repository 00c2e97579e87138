/*
 * Checks when ConversationLife gives out its two releases, the records and the session, as a
 * conversation ends. BeginEnd, EventsEnded and SocketClosed move the phase from Open through
 * Ending, and with linger through Lingering, to Closed, while Hold and LetGo bracket a use of the
 * records. EventsEnded, SocketClosed and LetGo each return a Release that says what is to go now;
 * the tests add these up, and each sum must end at exactly one.
 */
#include "plvk-host/conversation/conversation_life.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace plvk;

namespace {

using Phase = ConversationLife::Phase;

// Counts instead of flags, so that a second release shows as 2 and does not pass unseen.
struct Released {
    int records = 0;
    int sessions = 0;
    void Add(ConversationLife::Release release) {
        records += release.records ? 1 : 0;
        sessions += release.session ? 1 : 0;
    }
};

TEST(ConversationLifeTest, ClosingWithoutLingerReleasesBothAtEventsEnd) {
    ConversationLife life;
    Released released;
    EXPECT_EQ(life.Now(), Phase::Open);
    life.BeginEnd();
    EXPECT_EQ(life.Now(), Phase::Ending);
    released.Add(life.EventsEnded(false));
    EXPECT_EQ(life.Now(), Phase::Closed);
    EXPECT_EQ(released.records, 1);
    EXPECT_EQ(released.sessions, 1);
    EXPECT_FALSE(life.RecordsHeld());
}

TEST(ConversationLifeTest, LingerReleasesTheRecordsFirstAndTheSessionAtTheSocketsClose) {
    ConversationLife life;
    Released released;
    life.BeginEnd();
    released.Add(life.EventsEnded(true));
    EXPECT_EQ(life.Now(), Phase::Lingering);
    EXPECT_EQ(released.records, 1);
    EXPECT_EQ(released.sessions, 0);
    released.Add(life.SocketClosed());
    EXPECT_EQ(life.Now(), Phase::Closed);
    EXPECT_EQ(released.records, 1);
    EXPECT_EQ(released.sessions, 1);
}

// A bracket open across the end keeps the records, whichever of the
// bracket's end and the socket's close comes last.
TEST(ConversationLifeTest, ABracketOpenAcrossTheEndReleasesAtItsOwnEnd) {
    for (bool lingering : {false, true}) {
        SCOPED_TRACE(lingering ? "lingering" : "closed at once");
        ConversationLife life;
        Released released;
        ASSERT_TRUE(life.Hold());
        life.BeginEnd();
        released.Add(life.EventsEnded(lingering));
        EXPECT_EQ(released.records, 0);
        EXPECT_TRUE(life.RecordsHeld());
        if (lingering) released.Add(life.SocketClosed());
        // Even with the conversation closed at once the session waits, as the records are still
        // held; LetGo then gives out both together.
        EXPECT_EQ(released.sessions, 0);
        released.Add(life.LetGo());
        EXPECT_EQ(released.records, 1);
        EXPECT_EQ(released.sessions, 1);
        EXPECT_FALSE(life.RecordsHeld());
    }
}

TEST(ConversationLifeTest, ABracketIsRefusedOnceTheEndHasBegun) {
    ConversationLife life;
    ASSERT_TRUE(life.Hold());
    life.LetGo();
    life.BeginEnd();
    // Refused in each phase after Open: here Ending, then Lingering, then Closed.
    EXPECT_FALSE(life.Hold());
    life.EventsEnded(true);
    EXPECT_FALSE(life.Hold());
    life.SocketClosed();
    EXPECT_FALSE(life.Hold());
}

// Brackets from several threads while the loop ends the conversation: the
// records and the session each go exactly once, and never while held.
TEST(ConversationLifeTest, RacingBracketsReleaseExactlyOnce) {
    // Even rounds linger and odd ones close at once, so both ways to Closed are raced 100 times
    // each.
    for (int round = 0; round < 200; ++round) {
        ConversationLife life;
        std::atomic<int> records{0};
        std::atomic<int> sessions{0};
        std::atomic<bool> usedAfterRelease{false};
        auto carry = [&](ConversationLife::Release release) {
            if (release.records) records.fetch_add(1);
            if (release.session) sessions.fetch_add(1);
        };
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 50; ++i) {
                    // A refused Hold must not be paired with LetGo. The refusal is final, so the
                    // thread can stop.
                    if (!life.Hold()) return;
                    // Between Hold and LetGo the records may not have been released by anyone, so
                    // the count must still be 0.
                    if (records.load() != 0) usedAfterRelease = true;
                    carry(life.LetGo());
                }
            });
        }
        // This thread plays the loop; the brackets may be anywhere in their 50 turns, or not yet
        // begun.
        life.BeginEnd();
        carry(life.EventsEnded(round % 2 == 0));
        if (round % 2 == 0) carry(life.SocketClosed());
        // A bracket open across the end carries the releases on its own thread, so the counts are
        // final only after the join.
        for (std::thread& thread : threads) thread.join();
        EXPECT_EQ(records.load(), 1);
        EXPECT_EQ(sessions.load(), 1);
        EXPECT_FALSE(usedAfterRelease.load());
    }
}

}  // namespace
