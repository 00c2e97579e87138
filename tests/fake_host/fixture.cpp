/*
 * Fails just the running test on a fault the fake sees, where its default handler would abort the
 * process, and zeroes connector values that outlive a test.
 */
#include "fake_host/fixture.h"

#include "connector/connector.h"

namespace {

void FailTheTest(const std::string& fault) {
    ADD_FAILURE() << fault;
}

}  // namespace

std::string TracedLine(const std::string& text) {
    return "Palvik connector:  [26:L1:L2] " + text;
}

void FakeHostTest::SetUp() {
    ResetFakeHost();
    SetFaultHandler(FailTheTest);
    SharedStore(RegionConnected, int32_t{0});
    SharedStore(SettingsStamp, std::time_t{0});
}

void FakeHostTest::TearDown() {
    EXPECT_EQ(LiveBlocks(), expectedLiveBlocks) << "host blocks still live after the test";
}
