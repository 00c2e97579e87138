// plvk-host with PLVK_HOST_FAIL_ALLOCATION=N, N raised from 1 until a whole
// conversation life passes without the failure being reached: every run must
// refuse or close the conversation cleanly and stop with nothing left over.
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

class HostAllocationFaultTest : public HostTest {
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

TEST_F(HostAllocationFaultTest, EachAllocationOfAConversationLifeFailsCleanly) {
    for (int failing = 1; failing <= MostFailingAllocation; ++failing) {
        SCOPED_TRACE("allocation " + std::to_string(failing) + " failing");
        bool reached = FailureReachedInALife(failing);
        if (HasFailure()) return;
        if (reached) continue;
        RecordProperty("allocations_in_a_life", failing - 1);
        EXPECT_GT(failing, 1) << "the first allocation was not failed: the knob does nothing";
        return;
    }
    FAIL() << "a conversation life still reaches allocation " << MostFailingAllocation;
}

}  // namespace
}  // namespace e2e
