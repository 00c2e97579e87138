// plvk-host with PLVK_HOST_FAIL_ALLOCATION=N, N raised from 1 until a whole
// conversation life passes without the failure being reached: every run must
// refuse or close the conversation cleanly and stop with nothing left over.
// The walk is cut into ranges of N, each a test of its own, so that CTest
// runs them side by side.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "host_fixture.h"
#include "tools/wpx_wire.h"

namespace e2e {
namespace {

constexpr int MostFailingAllocation = 200;
constexpr milliseconds ReplyLimit{5000};
constexpr const char* InjectedLine = "failed on purpose (PLVK_HOST_FAIL_ALLOCATION)";

std::string TraceSections(const std::string& dir, const char* dataTrace, const char* file) {
    return std::string("[Operation]\ntimeout = 30\n[Trace]\ntrace = yes\ndata-trace = ") +
           dataTrace + "\nallmax = 64\nfile = " + dir + "/" + file + "\n";
}

// The N one test walks, first to last.
struct FailingRange {
    int first;
    int last;
};

// Short ranges past today's life (15 allocations), so that a life grown by a
// few stays quick; the last range confirms the end, wherever it is.
constexpr FailingRange FailingRanges[] = {
    {1, 4}, {5, 8}, {9, 12}, {13, 16}, {17, 20}, {21, 24}, {25, MostFailingAllocation},
};

class HostAllocationFaultTest : public HostTest, public testing::WithParamInterface<FailingRange> {
protected:
    void TearDown() override {
        unsetenv("PLVK_HOST_FAIL_ALLOCATION");
        HostTest::TearDown();
    }

    // One request on client: answered with its echo, or the conversation
    // closed; a partial reply or silence fails. False once it is closed.
    bool AnsweredOrClosed(Client& client, const std::string& content) {
        if (!SendAll(client, wpx::RequestBytes(content), ReplyLimit)) return false;
        ReadResult result = NextReply(client, ReplyLimit);
        EXPECT_TRUE(result.outcome == ReadOutcome::Reply || result.outcome == ReadOutcome::Closed)
            << OutcomeName(result.outcome);
        if (result.outcome != ReadOutcome::Reply) return false;
        EXPECT_EQ(result.reply, wpx::ReplyBytes(content));
        return true;
    }

    // Start, a traced conversation, a reload that changes its trace
    // settings, its close and the stop; true when the failure was reached.
    bool FailureReachedInALife(int failing) {
        std::remove(host_.logPath.c_str());
        setenv("PLVK_HOST_FAIL_ALLOCATION", std::to_string(failing).c_str(), 1);
        StartHost({}, TraceSections(host_.dir, "data", "trace-a.log"));
        if (HasFatalFailure()) return false;
        {
            Client client = ConnectedClient(host_.port);
            EXPECT_GE(client.fd, 0);
            bool open = AnsweredOrClosed(client, wpx::ContentFor(1, 1, 100));
            WriteFileAtomically(
                host_.configPath,
                ConfigText(host_.dir, {}, TraceSections(host_.dir, "dump", "trace-b.log")));
            kill(host_.pid, SIGHUP);
            EXPECT_TRUE(WaitForLogLine("plvk-host: configuration reloaded"));
            if (open) open = AnsweredOrClosed(client, wpx::ContentFor(1, 2, 3000));
            if (open) AnsweredOrClosed(client, "");
        }
        close(host_.stdoutFd);
        host_.stdoutFd = -1;
        StopHostAndExpectCleanStop();
        return WaitForLogLine(InjectedLine, milliseconds(0));
    }
};

// Each range walks its N until a run sees no failure: the life ends there,
// and no later range has more to walk than its first N. A range that sees
// the failure reached at every N leaves the walk to the next one.
TEST_P(HostAllocationFaultTest, EachAllocationOfAConversationLifeFailsCleanly) {
    const FailingRange range = GetParam();
    for (int failing = range.first; failing <= range.last; ++failing) {
        SCOPED_TRACE("allocation " + std::to_string(failing) + " failing");
        bool reached = FailureReachedInALife(failing);
        if (HasFailure()) return;
        if (reached) continue;
        RecordProperty("allocations_in_a_life", failing - 1);
        EXPECT_GT(failing, 1) << "the first allocation was not failed: the knob does nothing";
        return;
    }
    if (range.last == MostFailingAllocation)
        FAIL() << "a conversation life still reaches allocation " << MostFailingAllocation;
}

INSTANTIATE_TEST_SUITE_P(Ranges, HostAllocationFaultTest, testing::ValuesIn(FailingRanges),
                         [](const testing::TestParamInfo<FailingRange>& row) {
                             return "From" + std::to_string(row.param.first) + "To" +
                                    std::to_string(row.param.last);
                         });

}  // namespace
}  // namespace e2e
