/*
 * Sends single event numbers to ConnectorMain and checks its result, the host calls that the fake
 * host recorded, and the shared values RegionConnected and SettingsStamp. Event 1 registers with
 * the region, event 3 puts the prototype bytes into the send buffer, and events 4 and 6 stamp the
 * time. The recorded calls and the shared values outlast a single event, so tests that run several
 * cases reset them or count on what the earlier case left.
 */
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "connector/connector.h"
#include "fake_host/fixture.h"

namespace {

// 14 leading bytes and the nine letters of "prototype" make 23, and zeros fill the rest up to 54.
const std::vector<unsigned char> PrototypeBytes = [] {
    std::vector<unsigned char> bytes = {0x01, 0x00, 0x01, 0x00, 0x12, 0x00, 0x04,
                                        0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
    for (char c : std::string("prototype")) bytes.push_back(static_cast<unsigned char>(c));
    bytes.resize(54, 0x00);
    return bytes;
}();

// Copies into a vector, so that a comparison covers the length as well and a failure prints the
// bytes. The caller must make sure that count bytes can be read from start.
std::vector<unsigned char> BytesAt(const void* start, size_t count) {
    auto bytes = static_cast<const unsigned char*>(start);
    return {bytes, bytes + count};
}

using ModuleEventsTest = FakeHostTest;

TEST_F(ModuleEventsTest, EventsWithoutWorkChangeNothing) {
    TestConversation conversation;
    // Taken once before the loop, so a change made by one event would still show after the next.
    ConversationContext before = *conversation.Ctx();
    for (uint32_t event : {2u, 7u, 100u, 0xFFFFFFFFu}) {
        SCOPED_TRACE("event " + std::to_string(event));
        EXPECT_EQ(ConnectorMain(event, nullptr), 0);
        EXPECT_EQ(ConnectorMain(event, conversation.Ctx()), 0);
        EXPECT_EQ(std::memcmp(&before, conversation.Ctx(), sizeof before), 0);
        EXPECT_EQ(CallCount(), 0u);
        EXPECT_EQ(SharedLoad(RegionConnected), 0);
        EXPECT_EQ(SharedLoad(SettingsStamp), 0);
    }
}

TEST_F(ModuleEventsTest, RegionIdentityIsTheIdentityThenThePrototypeBody) {
    std::vector<unsigned char> expected = {0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    // The eight bytes above take the place of the prototype's first eight; the other 46 follow
    // unchanged, so both have 54 bytes.
    expected.insert(expected.end(), PrototypeBytes.begin() + 8, PrototypeBytes.end());
    EXPECT_EQ(BytesAt(RegionIdentity, RegionIdentitySize), expected);
}

TEST_F(ModuleEventsTest, RegistrationHandsOverIdentityPrefixAndCallback) {
    TestConversation conversation;
    ASSERT_EQ(ConnectorMain(1, conversation.Ctx()), 0);
    EXPECT_EQ(SharedLoad(RegionConnected), 1);
    // This has to stop the test when it fails, since Calls()[0] below needs a recorded call.
    ASSERT_EQ(CallNames(), std::vector<std::string>{"ZqBxrConnect"});
    HostCall connect = Calls()[0];
    // The addresses are compared, not the contents: the host must get the connector's own arrays
    // and not copies.
    EXPECT_EQ(connect.pointers[0], static_cast<const void*>(RegionIdentity));
    EXPECT_EQ(connect.pointers[1], static_cast<const void*>(LogPrefix));
    EXPECT_EQ(connect.texts[0], "Palvik connector: ");
    EXPECT_EQ(connect.numbers, (std::vector<int64_t>{8, 0, 0, 0}));
    EXPECT_EQ(connect.callback, &AsyncAction);
    EXPECT_TRUE(conversation.ReservedBytesIntact());
}

TEST_F(ModuleEventsTest, RegistrationResultIsReturnedAndOnlySuccessConnects) {
    // Results of either sign count as failure: 3 and -5 come back unchanged and RegionConnected
    // stays 0.
    SetResult("ZqBxrConnect", 3);
    EXPECT_EQ(ConnectorMain(1, nullptr), 3);
    EXPECT_EQ(SharedLoad(RegionConnected), 0);
    SetResult("ZqBxrConnect", -5);
    EXPECT_EQ(ConnectorMain(1, nullptr), -5);
    EXPECT_EQ(SharedLoad(RegionConnected), 0);

    SetResult("ZqBxrConnect", 0);
    EXPECT_EQ(ConnectorMain(1, nullptr), 0);
    EXPECT_EQ(SharedLoad(RegionConnected), 1);

    SetResult("ZqBxrConnect", 3);
    EXPECT_EQ(ConnectorMain(1, nullptr), 3);
    EXPECT_EQ(SharedLoad(RegionConnected), 1) << "a later failure must not disconnect";
    EXPECT_TRUE(LogLines().empty());
}

TEST_F(ModuleEventsTest, PrototypeWithoutContextCallsNothing) {
    EXPECT_EQ(ConnectorMain(3, nullptr), 0);
    EXPECT_EQ(CallCount(), 0u);
}

TEST_F(ModuleEventsTest, PrototypeEnlargementFailureLeavesTheBufferAlone) {
    TestConversation conversation(26, "L1", "L2", 100);
    // A capacity of 100 means 101 bytes of storage, and the pattern fills all of them so that a
    // write anywhere would show.
    std::memset(conversation.Ctx()->sendBuffer, 0x5A, 101);
    conversation.Ctx()->sendLength = 77;
    const char* buffer = conversation.Ctx()->sendBuffer;
    // The buffer could already hold the 54 bytes, yet the connector asks for room first, and a
    // refusal must stop it before it copies anything.
    SetEnlargeSendBuf(12, false);

    EXPECT_EQ(ConnectorMain(3, conversation.Ctx()), 12);
    ASSERT_EQ(CallNames(), std::vector<std::string>{"ZqEnlargeSendBuf"});
    EXPECT_EQ(Calls()[0].ctx, conversation.Ctx());
    EXPECT_EQ(Calls()[0].numbers, std::vector<int64_t>{54});
    EXPECT_EQ(conversation.Ctx()->sendBuffer, buffer);
    EXPECT_EQ(BytesAt(buffer, 101), std::vector<unsigned char>(101, 0x5A));
    EXPECT_EQ(conversation.Ctx()->sendLength, 77u);
}

TEST_F(ModuleEventsTest, PrototypeLandsInTheBufferAfterEnlargement) {
    struct Row {
        const char* name;
        uint32_t capacity;
        bool replace;
    };
    // The second row moves the buffer although it is large enough, so the connector has to read
    // sendBuffer again after the call. In the third, ten bytes are too few and the buffer must
    // grow.
    for (const Row& row : {Row{"in place", 100, false}, Row{"buffer replaced", 100, true},
                           Row{"buffer grown from 10 bytes", 10, false}}) {
        SCOPED_TRACE(row.name);
        // Clears the calls of the row before; otherwise the check for a single ZqEnlargeSendBuf
        // would fail from the second row on.
        ResetFakeHost();
        TestConversation conversation(26, "L1", "L2", row.capacity);
        std::memset(conversation.Ctx()->sendBuffer, 0x5A, row.capacity + 1);
        conversation.Ctx()->sendLength = 77;
        const char* before = conversation.Ctx()->sendBuffer;
        SetEnlargeSendBuf(0, row.replace);

        ASSERT_EQ(ConnectorMain(3, conversation.Ctx()), 0);
        const char* after = conversation.Ctx()->sendBuffer;
        EXPECT_EQ(after != before, row.replace || row.capacity < 54);
        EXPECT_EQ(BytesAt(after, 54), PrototypeBytes);
        std::vector<unsigned char> tail = BytesAt(after + 54, conversation.SendCapacity() + 1 - 54);
        // Of 101 old bytes, 47 lie behind the prototype and must keep their pattern. With a
        // capacity of 10 there are 11, and the test against 54 keeps the unsigned subtraction from
        // wrapping.
        size_t keptTail = row.capacity + 1 > 54 ? row.capacity + 1 - 54 : 0;
        EXPECT_EQ(std::vector<unsigned char>(tail.begin(), tail.begin() + keptTail),
                  std::vector<unsigned char>(keptTail, 0x5A));
        // Event 3 writes the bytes but leaves sendLength as it was.
        EXPECT_EQ(conversation.Ctx()->sendLength, 77u);
        EXPECT_EQ(CallNames(), std::vector<std::string>{"ZqEnlargeSendBuf"});
        EXPECT_TRUE(conversation.ReservedBytesIntact());
    }
}

TEST_F(ModuleEventsTest, SettingsEventsStampTheCurrentTime) {
    for (uint32_t event : {4u, 6u}) {
        SCOPED_TRACE("event " + std::to_string(event));
        // Without this, event 6 could pass on the stamp that event 4 left.
        SharedStore(SettingsStamp, std::time_t{0});
        // The clock may tick during the call, so the stamp is held between two readings and not
        // compared with one.
        std::time_t before = std::time(nullptr);
        EXPECT_EQ(ConnectorMain(event, nullptr), 0);
        std::time_t after = std::time(nullptr);
        EXPECT_GE(SharedLoad(SettingsStamp), before);
        EXPECT_LE(SharedLoad(SettingsStamp), after);
        EXPECT_EQ(CallCount(), 0u);
    }
}

}  // namespace
