/*
 * Puts many client connections on one host from 20 threads and checks all replies byte for byte.
 * Each thread connects its ten clients first, then works in rounds: it sends one request on all of
 * them before it reads the first reply, so a round's requests are outstanding together. The
 * expected content is computed again from connection and request number instead of being stored. A
 * thread stops at its first fault and leaves a text in its own slot, which the main thread checks
 * after the join.
 */
#include <string>
#include <thread>
#include <vector>

#include "host_fixture.h"
#include "tools/wpx_wire.h"

#ifndef PLVK_E2E_REQUESTS_PER_CONNECTION
#define PLVK_E2E_REQUESTS_PER_CONNECTION 20
#endif

namespace e2e {
namespace {

using LoadTest = HostTest;

// Must stay a multiple of ConnectionsPerThread: 200 / 10 gives 20 threads, and a remainder would
// be dropped.
constexpr uint32_t Connections = 200;
constexpr uint32_t ConnectionsPerThread = 10;
constexpr uint32_t RequestsPerConnection = PLVK_E2E_REQUESTS_PER_CONNECTION;
constexpr size_t Sizes[] = {0, 1, 64, 777, 1000, 4096, 16384, 32768, 65535, 65536};

size_t SizeOf(uint32_t connection, uint32_t request) {
    // Connection 3, request 2 gives 23 % 10 = 3, so 777 bytes. As 7 and 10 share no factor, a
    // thread's ten connections cover all ten sizes in each round.
    return Sizes[(connection * 7 + request) % std::size(Sizes)];
}

// The first fault one client thread met, or empty.
std::string FaultOfClients(int port, uint32_t first) {
    std::vector<Client> clients;
    for (uint32_t i = 0; i < ConnectionsPerThread; ++i) {
        clients.push_back(ConnectedClient(port));
        if (clients.back().fd < 0) return "connection " + std::to_string(first + i) + " failed";
    }
    for (uint32_t request = 0; request < RequestsPerConnection; ++request) {
        for (uint32_t i = 0; i < ConnectionsPerThread; ++i) {
            std::string content = wpx::ContentFor(first + i, request, SizeOf(first + i, request));
            if (!SendAll(clients[i], wpx::RequestBytes(content)))
                return "send failed on connection " + std::to_string(first + i);
        }
        for (uint32_t i = 0; i < ConnectionsPerThread; ++i) {
            std::string where =
                "connection " + std::to_string(first + i) + " request " + std::to_string(request);
            ReadResult result = NextReply(clients[i]);
            if (result.outcome != ReadOutcome::Reply)
                return where + ": " + OutcomeName(result.outcome);
            std::string content = wpx::ContentFor(first + i, request, SizeOf(first + i, request));
            if (result.reply != wpx::ReplyBytes(content))
                return where + ": reply of " + std::to_string(result.reply.size()) +
                       " bytes does not match";
        }
    }
    return {};
}

TEST_F(LoadTest, ManyConcurrentConnectionsEachGetTheirOwnReplies) {
    StartHost();
    // Sized before the threads start and never resized, so each can write its own element without
    // a lock.
    std::vector<std::string> faults(Connections / ConnectionsPerThread);
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < faults.size(); ++t)
        threads.emplace_back(
            [&, t] { faults[t] = FaultOfClients(host_.port, t * ConnectionsPerThread); });
    for (std::thread& thread : threads) thread.join();
    for (const std::string& fault : faults) EXPECT_EQ(fault, "");
    StopHostAndExpectCleanStop();
}

}  // namespace
}  // namespace e2e
