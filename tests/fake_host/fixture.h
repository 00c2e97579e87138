// The fixture of the connector's unit tests, on the fake host.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "fake_host/fake_host.h"

// The line the connector traces for a default TestConversation that holds no
// trace file.
std::string TracedLine(const std::string& text);

// Resets the fake host, RegionConnected and SettingsStamp before each test,
// reports the fake's faults as the test's failures, and checks after it that
// expectedLiveBlocks blocks are still live.
class FakeHostTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    size_t expectedLiveBlocks = 0;
};
