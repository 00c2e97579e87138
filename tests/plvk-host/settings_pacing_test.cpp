#include "plvk-host/server/settings_pacing.h"

#include <gtest/gtest.h>

using namespace plvk;

namespace {

using WallClock = SettingsPacing::WallClock;
using std::chrono::milliseconds;

WallClock::time_point fakeNow;

WallClock::time_point FakeNow() {
    return fakeNow;
}

const WallClock::time_point Second = WallClock::time_point(std::chrono::seconds(1'700'000'000));

TEST(SettingsPacingTest, OneEventASecondAndTheWaitEndsJustIntoTheNext) {
    SettingsPacing pacing(FakeNow);
    fakeNow = Second + milliseconds(200);
    EXPECT_EQ(pacing.WaitBeforeEvent(), std::nullopt);
    fakeNow = Second + milliseconds(700);
    std::optional<WallClock::duration> wait = pacing.WaitBeforeEvent();
    ASSERT_TRUE(wait);
    EXPECT_EQ(*wait, milliseconds(350));
    // Asking again within the second changes nothing.
    EXPECT_EQ(pacing.WaitBeforeEvent(), milliseconds(350));
    fakeNow = Second + milliseconds(1050);
    EXPECT_EQ(pacing.WaitBeforeEvent(), std::nullopt);
    EXPECT_TRUE(pacing.WaitBeforeEvent());
}

TEST(SettingsPacingTest, TheFirstEventAndOnesSecondsApartGoAtOnce) {
    for (int64_t start : {0, 999}) {
        SCOPED_TRACE(start);
        SettingsPacing pacing(FakeNow);
        fakeNow = Second + milliseconds(start);
        EXPECT_EQ(pacing.WaitBeforeEvent(), std::nullopt);
        fakeNow += std::chrono::seconds(3);
        EXPECT_EQ(pacing.WaitBeforeEvent(), std::nullopt);
    }
}

// time(), which stamps the settings, may still give the old second for a
// tick after the wall clock has left it.
TEST(SettingsPacingTest, AnEventJustPastTheSecondWaitsForTheCoarseClockToo) {
    SettingsPacing pacing(FakeNow);
    fakeNow = Second + milliseconds(999);
    EXPECT_EQ(pacing.WaitBeforeEvent(), std::nullopt);
    fakeNow = Second + milliseconds(1020);
    EXPECT_EQ(pacing.WaitBeforeEvent(), milliseconds(30));
    fakeNow = Second + milliseconds(1050);
    EXPECT_EQ(pacing.WaitBeforeEvent(), std::nullopt);
}

// A clock set back lands in another second: the stamp differs, so the
// connector takes the settings as new.
TEST(SettingsPacingTest, AClockSetBackDoesNotHoldTheEvent) {
    SettingsPacing pacing(FakeNow);
    fakeNow = Second + std::chrono::seconds(10);
    EXPECT_EQ(pacing.WaitBeforeEvent(), std::nullopt);
    fakeNow = Second;
    EXPECT_EQ(pacing.WaitBeforeEvent(), std::nullopt);
}

}  // namespace
