#include "plvk-host/conversation/deadlines.h"

#include <gtest/gtest.h>

using namespace plvk;

namespace {

using Kind = Deadlines::Kind;
using Clock = Deadlines::Clock;
using std::chrono::seconds;

const Clock::time_point T0 = Clock::time_point() + std::chrono::hours(1);

// The timer goes to the queue only for a deadline earlier than its own:
// a later one is left to the rearm when the timer goes off.
TEST(DeadlinesTest, TheTimerIsSetAgainOnlyForAnEarlierDeadline) {
    Deadlines deadlines;
    ASSERT_TRUE(deadlines.Set(Kind::Receive, T0 + seconds(10)));
    deadlines.TimerSetFor(T0 + seconds(10));
    EXPECT_FALSE(deadlines.Set(Kind::Receive, T0 + seconds(20)));
    EXPECT_FALSE(deadlines.Set(Kind::Header, T0 + seconds(10)));
    EXPECT_TRUE(deadlines.Set(Kind::Send, T0 + seconds(5)));
}

TEST(DeadlinesTest, ThePassedDeadlineIsNamedInOrderSendHeaderReceive) {
    struct Row {
        const char* name;
        Clock::time_point receive, header, send;
        Clock::time_point now;
        std::optional<Kind> passed;
    };
    const Clock::time_point never = Deadlines::Never;
    const Row rows[] = {
        {"none due", T0 + seconds(5), T0 + seconds(6), never, T0, std::nullopt},
        {"receive", T0, never, never, T0, Kind::Receive},
        {"header before receive", T0, T0, never, T0 + seconds(1), Kind::Header},
        {"send before both", T0, T0, T0, T0, Kind::Send},
        {"only the one due", T0 + seconds(9), T0 + seconds(2), never, T0 + seconds(3),
         Kind::Header},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Deadlines deadlines;
        (void)deadlines.Set(Kind::Receive, row.receive);
        (void)deadlines.Set(Kind::Header, row.header);
        (void)deadlines.Set(Kind::Send, row.send);
        EXPECT_EQ(deadlines.Passed(row.now), row.passed);
    }
}

// A deadline moved later while the timer waited is found at the rearm,
// so that it is not lost when the timer goes off early for it.
TEST(DeadlinesTest, ALaterDeadlineIsTakenUpWhenTheTimerGoesOff) {
    Deadlines deadlines;
    ASSERT_TRUE(deadlines.Set(Kind::Receive, T0));
    deadlines.TimerSetFor(T0);
    EXPECT_FALSE(deadlines.Set(Kind::Receive, T0 + seconds(30)));
    EXPECT_EQ(deadlines.Passed(T0), std::nullopt);
    EXPECT_EQ(deadlines.Rearm(), T0 + seconds(30));
}

TEST(DeadlinesTest, NoRearmOnceEveryDeadlineIsCleared) {
    Deadlines deadlines;
    (void)deadlines.Set(Kind::Receive, T0);
    (void)deadlines.Set(Kind::Send, T0 + seconds(1));
    deadlines.ClearConversation();
    EXPECT_EQ(deadlines.Passed(T0 + seconds(2)), std::nullopt);
    EXPECT_EQ(deadlines.Rearm(), std::nullopt);
    (void)deadlines.Set(Kind::Linger, T0 + seconds(4));
    EXPECT_EQ(deadlines.Passed(T0 + seconds(4)), Kind::Linger);
}

}  // namespace
