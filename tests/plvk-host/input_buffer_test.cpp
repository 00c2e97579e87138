/*
 * Takes InputBuffer through its cycle: Reserve makes room, bytes written at Spare are counted by
 * Added, and Consume drops them from the front. Between steps the tests compare the held bytes,
 * which growing, shrinking and a refused allocation must all leave intact.
 */
#include "plvk-host/wire/input_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace plvk;

namespace {

// Copying alone does not change Used; Added does. A failed ASSERT_GE returns from this helper
// only, with nothing copied, and the calling test runs on.
void Put(InputBuffer& buffer, const std::string& text) {
    ASSERT_GE(buffer.SpareSize(), text.size());
    std::memcpy(buffer.Spare(), text.data(), text.size());
    buffer.Added(text.size());
}

std::string Held(InputBuffer& buffer) {
    return {buffer.Data(), buffer.Used()};
}

TEST(InputBufferTest, HoldsNothingBeforeTheFirstReserve) {
    InputBuffer buffer;
    EXPECT_EQ(buffer.Capacity(), 0u);
    EXPECT_EQ(buffer.Used(), 0u);
    EXPECT_EQ(buffer.SpareSize(), 0u);
}

TEST(InputBufferTest, GrowingKeepsWhatIsHeldAndConsumingMovesTheRestToTheFront) {
    InputBuffer buffer;
    ASSERT_TRUE(buffer.Reserve(8));
    Put(buffer, "GET /a\r\n");
    ASSERT_TRUE(buffer.Reserve(64));
    EXPECT_GE(buffer.Capacity(), 64u);
    Put(buffer, "GET /b\r\n");
    EXPECT_EQ(Held(buffer), "GET /a\r\nGET /b\r\n");
    // Eight bytes are exactly the first request line, its \r\n included.
    buffer.Consume(8);
    EXPECT_EQ(Held(buffer), "GET /b\r\n");
    buffer.Consume(8);
    EXPECT_EQ(buffer.Used(), 0u);
}

TEST(InputBufferTest, ShrinkingKeepsWhatIsHeldAndNeverGoesBelowIt) {
    InputBuffer buffer;
    ASSERT_TRUE(buffer.Reserve(1 << 20));
    Put(buffer, std::string(100, 'x'));
    buffer.ShrinkTo(4096);
    EXPECT_EQ(buffer.Capacity(), 4096u);
    EXPECT_EQ(Held(buffer), std::string(100, 'x'));
    // Ten is less than the 100 bytes held, so the held size is the floor here.
    buffer.ShrinkTo(10);
    EXPECT_GE(buffer.Capacity(), 100u);
    EXPECT_EQ(Held(buffer), std::string(100, 'x'));
}

// Shared with Allowed at namespace scope, so its value outlasts a test: leave it false at the end.
bool refuse = false;
bool Allowed() {
    return !refuse;
}

// A refused allocation leaves the buffer as it was, bytes and all.
TEST(InputBufferTest, ARefusedAllocationKeepsTheBuffer) {
    InputBuffer buffer(Allowed);
    refuse = true;
    EXPECT_FALSE(buffer.Reserve(16));
    EXPECT_EQ(buffer.Capacity(), 0u);
    refuse = false;
    ASSERT_TRUE(buffer.Reserve(16));
    Put(buffer, "abc");
    // Recorded instead of assuming 16, since Reserve may provide more than was asked.
    size_t capacity = buffer.Capacity();
    refuse = true;
    EXPECT_FALSE(buffer.Reserve(1 << 16));
    EXPECT_EQ(buffer.Capacity(), capacity);
    EXPECT_EQ(Held(buffer), "abc");
    // Within what is held already, no allocation is needed; a shrink that
    // cannot allocate keeps the larger block.
    EXPECT_TRUE(buffer.Reserve(capacity));
    // The three held bytes would fit in 4, so only the refusal keeps the capacity up.
    buffer.ShrinkTo(4);
    EXPECT_EQ(buffer.Capacity(), capacity);
    EXPECT_EQ(Held(buffer), "abc");
    refuse = false;
}

}  // namespace
