/*
 * Checks how the connector's private record is created, hung on a conversation's context and
 * recognised again. ExpectFreshRecord holds the starting values and is applied to both the
 * template and a newly created record, so the two cannot drift apart. The fixture's log lines and
 * recorded host calls show what CreateCtrData did, and an injected allocation failure shows how it
 * gives up.
 */
#include <string>
#include <vector>

#include "connector/connector.h"
#include "fake_host/fixture.h"

namespace {

using CtrDataTest = FakeHostTest;

void ExpectFreshRecord(const CtrData& data) {
    EXPECT_EQ(data.magic, 0xB1E5);
    EXPECT_EQ(data.regionConversationOpen, 0);
    EXPECT_EQ(data.threadTidyNeeded, 0);
    EXPECT_EQ(data.tca, 0u);
    EXPECT_EQ(data.shutdownRequested, 0);
    EXPECT_EQ(data.settingsStamp, 0);
    EXPECT_EQ(data.trace, 0);
    EXPECT_EQ(data.dataTrace, DataTraceOff);
    EXPECT_EQ(data.allMax, 0u);
    EXPECT_EQ(data.traceFile, nullptr);
    EXPECT_EQ(data.traceFileReaders, 0u);
}

TEST_F(CtrDataTest, TemplateIsAFreshRecord) {
    ExpectFreshRecord(CtrDataTemplate);
}

TEST_F(CtrDataTest, WithoutContextLogsAndAllocatesNothing) {
    EXPECT_EQ(CreateCtrData(nullptr), 6);
    EXPECT_EQ(LogLines(),
              std::vector<std::string>{"PLVK connector: No context passed to CreateCtrData"});
    EXPECT_EQ(MallocCalls(), 0u);
}

TEST_F(CtrDataTest, AllocationFailureLogsTheConversationAndStoresNothing) {
    TestConversation conversation(4711);
    // Fails just one allocation: the second CreateCtrData below succeeds with nothing reset in
    // between.
    FailAllocation(1);
    EXPECT_EQ(CreateCtrData(conversation.Ctx()), 7);
    EXPECT_EQ(conversation.Ctx()->connectorData, nullptr);
    EXPECT_EQ(
        LogLines(),
        std::vector<std::string>{
            "Palvik connector: Unable to allocate connector private data for conversation 4711"});

    EXPECT_EQ(CreateCtrData(conversation.Ctx()), 0) << "the next event must try again";
    EXPECT_NE(conversation.Ctx()->connectorData, nullptr);
    conversation.Discard();
}

TEST_F(CtrDataTest, NewRecordIsTheTemplateInConnectorData) {
    TestConversation conversation;
    ASSERT_EQ(CreateCtrData(conversation.Ctx()), 0);

    std::vector<HostCall> allocations = CallsOf("ZqMalloc");
    ASSERT_EQ(allocations.size(), 1u);
    // One request of exactly the record's size, so nothing else is allocated along with it.
    EXPECT_EQ(allocations[0].numbers, std::vector<int64_t>{sizeof(CtrData)});
    EXPECT_EQ(conversation.Ctx()->connectorData, allocations[0].pointers[0]);
    ExpectFreshRecord(*conversation.Data());
    EXPECT_EQ(ConnectorData(conversation.Ctx()), conversation.Data());
    EXPECT_EQ(ValidCtrData(conversation.Ctx()), conversation.Data());
    EXPECT_TRUE(LogLines().empty());
    EXPECT_TRUE(conversation.ReservedBytesIntact());

    conversation.Discard();
}

TEST_F(CtrDataTest, OnlyTheMagicMakesARecordValid) {
    TestConversation conversation;
    EXPECT_EQ(ValidCtrData(conversation.Ctx()), nullptr);
    CtrData record = CtrDataTemplate;
    // One below the 0xB1E5 of a fresh record. The other fields stay as in the template, so the
    // magic alone decides.
    record.magic = 0xB1E4;
    conversation.Ctx()->connectorData = &record;
    EXPECT_EQ(ValidCtrData(conversation.Ctx()), nullptr);
    record.magic = CtrDataMagic;
    EXPECT_EQ(ValidCtrData(conversation.Ctx()), &record);
    // record is destroyed before conversation, which was declared first, so the context must not
    // keep pointing at it.
    conversation.Ctx()->connectorData = nullptr;
}

}  // namespace
