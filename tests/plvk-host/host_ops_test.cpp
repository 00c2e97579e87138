/*
 * Calls the host functions a connector uses, on a real conversation record whose owner only
 * records what it is asked. The fixture's Receive frames a message and notes it in the context,
 * Submit passes it to the echo region, and the reply is read back from the context's send buffer.
 * The installed configuration, the count of live blocks, the number of live conversations and the
 * open region handles reach beyond one conversation, so tests put back what they change there.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "plvk-host/config/config.h"
#include "plvk-host/hostops/host_conversation.h"
#include "plvk-host/hostops/host_state.h"
#include "plvk-host/output/output.h"
#include "plvk-host/regions/region_server.h"
#include "plvk-host/wire/message.h"
#include "zq_host.h"

using namespace plvk;

namespace {

// Stands in for the session behind a conversation. The timeout starts at a value no test sets, so
// a request that never arrives shows.
struct RecordingOwner : ConversationOwner {
    void SetReceiveTimeout(int32_t seconds) override {
        timeout = seconds;
    }
    void RequestClose() override {
        ++closeRequests;
    }
    int32_t timeout = -99;
    int closeRequests = 0;
};

class HostOpsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Creating a conversation adds nothing to this count: tests compare against it directly
        // while the fixture's conversation is alive.
        blocksBefore = LiveBlocks();
        conversation = NewHostConversation(&owner);
        ASSERT_NE(conversation, nullptr);
        ctx = &conversation->context;
    }
    // The records go first and the count is compared last, so a block that a test or its
    // conversation still holds fails that test. The conversation may be null here, when a test has
    // freed it itself.
    void TearDown() override {
        FreeConversationRecords(conversation);
        InstallConfig(nullptr);
        EXPECT_EQ(LiveBlocks(), blocksBefore);
    }
    void Receive(const std::string& bytes) {
        // The context keeps a bare pointer to the bytes, so they have to live in the fixture. Each
        // call replaces the bytes of the one before.
        received = bytes;
        ctx->receiveBuffer = received.data();
        ctx->receivedLength = static_cast<uint32_t>(received.size());
        FrameResult frame = FrameMessage(received.data(), received.size(), {65536, 65536});
        // A complete message is cut to its own length, leaving out anything behind it. Otherwise
        // all the bytes count as received, and the message is noted all the same, so tests can ask
        // about unfinished and refused ones.
        ctx->receivedLength = static_cast<uint32_t>(
            frame.status == FrameStatus::Complete ? frame.messageLength : received.size());
        NoteReceivedMessage(ctx, frame.fields, frame.headerLength);
    }
    // Passes the very buffer and length the context holds, in contrast to SubmitBytes, which can
    // offer the region other bytes.
    int32_t Submit(uint32_t& tca) {
        return SubmitBytes(tca, ctx->receiveBuffer, ctx->receivedLength);
    }
    // tca goes in and comes out: 0 or an ended handle is replaced by a new one, an open handle is
    // kept.
    int32_t SubmitBytes(uint32_t& tca, const char* data, size_t length) {
        return ZqBxrSubmitRequest(&tca, nullptr, "", 8, ctx, 0, data, static_cast<uint32_t>(length),
                                  0, 0, 0, 0);
    }
    // Uses the stored length and does not count on a NUL behind the reply.
    std::string Sent() const {
        return std::string(ctx->sendBuffer, ctx->sendLength);
    }

    RecordingOwner owner;
    HostConversation* conversation = nullptr;
    ConversationContext* ctx = nullptr;
    std::string received;
    int64_t blocksBefore = 0;
};

// A block of size zero is still a block: it has an address, is counted and must be freed. TearDown
// then shows that freeing null did not take the count below its start.
TEST_F(HostOpsTest, MemoryCountsLiveBlocksAndAcceptsNull) {
    void* a = ZqMalloc(10);
    void* empty = ZqMalloc(0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(LiveBlocks(), blocksBefore + 2);
    EXPECT_EQ(ZqFree(a), 0);
    EXPECT_EQ(ZqFree(empty), 0);
    EXPECT_EQ(ZqFree(nullptr), 0);
}

TEST_F(HostOpsTest, MessageQueriesReadTheReceivedRequest) {
    Receive("POST /echo WPX/1.0\r\nContent-Length: 2\r\n\r\nhi");
    const char* name = nullptr;
    uint32_t words[3];
    ASSERT_EQ(ZqHttpGetProtocol(ctx, &name, &words[0], &words[1], &words[2]), 0);
    EXPECT_STREQ(name, "WPX");
    const char* uri = nullptr;
    ASSERT_EQ(ZqHttpGetObjectURI(ctx, &uri), 0);
    EXPECT_STREQ(uri, "/echo");
    uint32_t offset = 0;
    ASSERT_EQ(ZqHttpGetContentOffset(ctx, &offset), 0);
    // 20 bytes of request line, 19 of Content-Length line and 2 of empty line.
    EXPECT_EQ(offset, 41u);
}

TEST_F(HostOpsTest, EachMessageReplacesTheQueriesAnswers) {
    const std::string longUri = "/" + std::string(300, 'u');
    Receive("POST " + longUri + " WPX/1.0\r\n\r\n");
    const char* uri = nullptr;
    ASSERT_EQ(ZqHttpGetObjectURI(ctx, &uri), 0);
    EXPECT_EQ(uri, longUri);
    Receive("GET /b HTTP/1.1\r\n\r\n");
    const char* name = nullptr;
    ASSERT_EQ(ZqHttpGetProtocol(ctx, &name, nullptr, nullptr, nullptr), 0);
    EXPECT_STREQ(name, "HTTP");
    ASSERT_EQ(ZqHttpGetObjectURI(ctx, &uri), 0);
    EXPECT_STREQ(uri, "/b");
    // The blank before the colon gets the message refused. The answers of the GET before it must
    // not remain in its place.
    Receive("POST / WPX/1.0\r\nX-A : 1\r\n\r\n");
    EXPECT_EQ(ZqHttpGetProtocol(ctx, &name, nullptr, nullptr, nullptr), ZqNoRequestLine)
        << "a refused message answers nothing";
}

TEST_F(HostOpsTest, MessageWithoutRequestLineLeavesTheCallersValues) {
    Receive("\x16\x03\x01 binary");
    // Marker values: a query that fails must leave the caller's variables as they were.
    const char* name = "unset";
    const char* uri = nullptr;
    uint32_t offset = 0;
    EXPECT_NE(ZqHttpGetProtocol(ctx, &name, nullptr, nullptr, nullptr), 0);
    EXPECT_STREQ(name, "unset");
    EXPECT_NE(ZqHttpGetObjectURI(ctx, &uri), 0);
    EXPECT_EQ(uri, nullptr);
    EXPECT_NE(ZqHttpGetContentOffset(ctx, &offset), 0);
    EXPECT_EQ(offset, 0u);
    ctx->receiveBuffer = nullptr;
    ctx->receivedLength = 0;
    EXPECT_NE(ZqHttpGetProtocol(ctx, &name, nullptr, nullptr, nullptr), 0);
}

TEST_F(HostOpsTest, SnprintfAlwaysTerminates) {
    char buffer[8];
    EXPECT_EQ(ZqSnprintf(buffer, sizeof buffer, "%d-%s", 42, "ok"), 0);
    EXPECT_STREQ(buffer, "42-ok");
    // Text that does not fit is an error, but the buffer still holds what did: seven characters
    // and the NUL.
    EXPECT_NE(ZqSnprintf(buffer, sizeof buffer, "%s", "far too long"), 0);
    EXPECT_STREQ(buffer, "far too");
    EXPECT_NE(ZqSnprintf(buffer, 0, "x"), 0);
    EXPECT_EQ(ZqStrCmpCI("wPx", "WPX"), 0);
    EXPECT_NE(ZqStrCmpCI("WPX", "WPXX"), 0);
    EXPECT_EQ(ZqStrCmpCIN("NONE", "no", 2), 0);
    // The end of the shorter string counts as a difference within the first two characters.
    EXPECT_NE(ZqStrCmpCIN("n", "no", 2), 0);
}

TEST_F(HostOpsTest, EveryCodeHasADescription) {
    char buffer[80];
    for (int32_t code : std::initializer_list<int32_t>{
             ZqOk, ZqBadConnectorData, ZqReplyThenClose, ZqNoContext, ZqNoMemory, ZqNotConnected,
             ZqClosing, ZqBadArgument, ZqNoRequestLine, ZqNoRegionConversation, ZqBadRegionRequest,
             ZqOutputFailed, ZqTruncated, ZqRegionUnavailable, ZqRegionTimedOut, ZqBadRegionReply,
             ZqRegionReplyTooLarge, ZqRegionClosed}) {
        SCOPED_TRACE(code);
        const char* text = ZqSimpleErrorDescription(code, buffer, sizeof buffer);
        ASSERT_NE(text, nullptr);
        // Unknown codes get the form "error N", so that beginning would mean a listed code lacks
        // its own text.
        EXPECT_NE(std::strncmp(text, "error ", 6), 0) << "a text of its own: " << text;
    }
    EXPECT_STREQ(ZqSimpleErrorDescription(-3, buffer, sizeof buffer), "error -3");
    // Three characters and the NUL fill the four bytes given.
    EXPECT_STREQ(ZqSimpleErrorDescription(4242, buffer, 4), "err");
    EXPECT_NE(ZqSimpleErrorDescription(4242, nullptr, 0), nullptr);
}

// What the connector would read for ctx, section Trace, key; "(none)" for null.
std::string TraceItemText(ConversationContext* ctx, const char* key) {
    // The copy belongs to the caller. It is turned into a string before it is freed, and the free
    // also runs for null.
    char* copy = ZqGetContextStoreItemCopy(ctx, "Trace", key);
    std::string text = copy == nullptr ? "(none)" : copy;
    ZqFree(copy);
    return text;
}

TEST_F(HostOpsTest, ATraceOverrideAnswersForItsConversationOnly) {
    ConfigLoad load =
        ConfigFromText("t.ini", "[Trace]\ntrace = no\nallmax = 64\nfile = /tmp/conf\n");
    ASSERT_TRUE(load.config);
    InstallConfig(load.config);
    HostConversation* other = NewHostConversation(&owner);
    ASSERT_NE(other, nullptr);
    // The override is kept with this conversation. The second conversation and a null context go
    // on reading the installed configuration.
    SetTraceOverride(conversation->side, TraceOverride{"yes", "dump", "/tmp/mine"});
    EXPECT_EQ(TraceItemText(ctx, "trace"), "yes");
    EXPECT_EQ(TraceItemText(ctx, "TRACE"), "yes");
    EXPECT_EQ(TraceItemText(ctx, "data-trace"), "dump");
    EXPECT_EQ(TraceItemText(ctx, "file"), "/tmp/mine");
    EXPECT_EQ(TraceItemText(ctx, "allmax"), "64") << "allmax stays the configuration's";
    EXPECT_EQ(TraceItemText(&other->context, "trace"), "no");
    EXPECT_EQ(TraceItemText(&other->context, "data-trace"), "(none)");
    EXPECT_EQ(TraceItemText(nullptr, "trace"), "no");

    SetTraceOverride(conversation->side, TraceOverride{"yes", "no", std::nullopt});
    EXPECT_EQ(TraceItemText(ctx, "file"), "/tmp/conf") << "no file given: the configuration's";
    // Clearing the override brings every key back to the configuration, which has no data-trace.
    SetTraceOverride(conversation->side, std::nullopt);
    EXPECT_EQ(TraceItemText(ctx, "trace"), "no");
    EXPECT_EQ(TraceItemText(ctx, "data-trace"), "(none)");
    FreeConversationRecords(other);
    EXPECT_EQ(LiveBlocks(), blocksBefore);
}

// The directory iterator's own descriptor is in the count too. It is there on each call, so only
// differences between two calls mean anything.
size_t OpenDescriptors() {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                             std::filesystem::directory_iterator()));
}

// AsyncAction may write under the old name on another thread until the
// event that read the new one returns, and the session lets go only then.
TEST_F(HostOpsTest, AHeldTraceFileStaysOpenUntilTheConnectorHasLetGoOfIt) {
    // mkdtemp writes the chosen name over the X's, so this has to be an array that can be changed.
    char pattern[] = "/tmp/plvk-host-ops-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const size_t before = OpenDescriptors();
    std::string error, warning;
    std::shared_ptr<const TraceFileHold> hold = HoldTraceFile(dir, "t", error, warning);
    ASSERT_NE(hold, nullptr) << error;
    SetTraceOverride(conversation->side, TraceOverride{"yes", "no", hold->Path(), hold});
    // Leaves the conversation's side as the only holder, so the counts below tell when that side
    // lets go.
    hold.reset();
    // The read matters to the test: from here on the connector has the name and may be writing to
    // the file.
    EXPECT_EQ(TraceItemText(ctx, "file"), dir + "/t");
    SetTraceOverride(conversation->side, std::nullopt);
    EXPECT_EQ(OpenDescriptors(), before + 1) << "the connector still has the name";
    EXPECT_EQ(TraceItemText(ctx, "file"), "(none)");
    EXPECT_EQ(OpenDescriptors(), before + 1) << "the event that took the new name runs on";
    // Does what the session does once the event has returned; only now may the descriptor close.
    conversation->side->replacedTraceFile.reset();
    EXPECT_EQ(OpenDescriptors(), before);

    hold = HoldTraceFile(dir, "t", error, warning);
    ASSERT_NE(hold, nullptr) << error;
    SetTraceOverride(conversation->side, TraceOverride{"yes", "no", hold->Path(), hold});
    hold.reset();
    EXPECT_EQ(TraceItemText(ctx, "file"), dir + "/t");
    FreeConversationRecords(conversation);
    // Keeps TearDown from freeing the same conversation a second time.
    conversation = nullptr;
    EXPECT_EQ(OpenDescriptors(), before) << "the conversation's end lets go";
    std::filesystem::remove_all(dir);
}

TEST_F(HostOpsTest, ContextStoreGivesFreshCopies) {
    ConfigLoad load = ConfigFromText("t.ini", "[Trace]\nfile = /tmp/x\ndata-trace =\n");
    ASSERT_TRUE(load.config);
    InstallConfig(load.config);
    char* first = ZqGetContextStoreItemCopy(ctx, "Trace", "file");
    // Section and key are matched without regard to case, and no context is needed.
    char* second = ZqGetContextStoreItemCopy(nullptr, "trace", "FILE");
    char* empty = ZqGetContextStoreItemCopy(ctx, "Trace", "data-trace");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_STREQ(first, "/tmp/x");
    // A key present without a value gives an empty copy; a key that is absent gives null.
    EXPECT_STREQ(empty, "");
    EXPECT_EQ(ZqGetContextStoreItemCopy(ctx, "Trace", "allmax"), nullptr);
    EXPECT_EQ(ZqGetContextStoreItemCopy(ctx, "Host", "file"), nullptr);
    // Exactly the three copies: the two lookups that found nothing left no block behind.
    EXPECT_EQ(LiveBlocks(), blocksBefore + 3);
    ZqFree(first);
    ZqFree(second);
    ZqFree(empty);
}

TEST_F(HostOpsTest, ConversationServicesReachTheOwner) {
    EXPECT_EQ(ZqSetReceiveTimeout(ctx, 30), 0);
    EXPECT_EQ(owner.timeout, 30);
    EXPECT_EQ(ZqSignalContext(ctx, 1), 0);
    EXPECT_NE(ZqSignalContext(ctx, 2), 0);
    EXPECT_NE(ZqSignalContext(nullptr, 1), 0);
    // Still one request: neither the unknown signal nor the call without a context got through to
    // the owner.
    EXPECT_EQ(owner.closeRequests, 1);
    // Compared with an earlier reading, because other calls may have raised the count already.
    uint64_t tidies = ThreadTidyCount();
    EXPECT_EQ(ZqThreadTidy(), 0);
    EXPECT_EQ(ThreadTidyCount(), tidies + 1);
}

TEST_F(HostOpsTest, AdmissionRefusesAboveTheLimit) {
    ConfigLoad load = ConfigFromText("t.ini", "[Host]\nmax-conversations = 2\n");
    ASSERT_TRUE(load.config);
    InstallConfig(load.config);
    // Two live conversations under a limit of two are admitted; the third takes the count above it
    // and is refused.
    AddLiveConversations(2);
    EXPECT_EQ(ZqAuthorizeNewConversation(ctx), 0);
    AddLiveConversations(1);
    EXPECT_EQ(ZqAuthorizeNewConversation(ctx), ZqClosing);
    // The count is not part of the fixture and would otherwise be carried into later tests.
    AddLiveConversations(-3);
}

TEST_F(HostOpsTest, SendBufferKeepsContentsAndASpareByte) {
    ASSERT_EQ(ZqEnlargeSendBuf(ctx, 54), 0);
    ASSERT_NE(ctx->sendBuffer, nullptr);
    std::memset(ctx->sendBuffer, 'p', 54);
    ASSERT_EQ(ZqEnlargeSendBuf(ctx, 100000), 0);
    // Enlarging must carry over the 54 bytes already there. The pointer is read from the context
    // again, since the buffer may have moved.
    EXPECT_EQ(std::string(ctx->sendBuffer, 54), std::string(54, 'p'));
    // One place past the size asked for, which has to be writable.
    ctx->sendBuffer[100000] = '\0';
    // In 32 bits, this size plus the spare byte would wrap to 0.
    EXPECT_NE(ZqEnlargeSendBuf(ctx, UINT32_MAX), 0);
    EXPECT_EQ(ZqEnlargeSendBuf(nullptr, 1), ZqNoContext);
}

TEST_F(HostOpsTest, EchoRegionRepliesAndTracksItsConversations) {
    Receive("POST /echo WPX/1.0\r\nContent-Length: 2\r\n\r\nhi");
    uint32_t tca = 0;
    ASSERT_EQ(Submit(tca), 0);
    ASSERT_NE(tca, 0u);
    // The request names no content type, so the reply falls back to this one.
    const std::string reply =
        "WPX/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 2\r\n\r\nhi";
    ASSERT_EQ(ctx->sendLength, reply.size());
    EXPECT_EQ(std::string(ctx->sendBuffer, ctx->sendLength), reply);
    EXPECT_GT(conversation->side->send.size(), reply.size()) << "one spare byte behind the reply";

    uint32_t held = tca;
    Receive("POST /echo WPX/1.0\r\nconnection: CLOSE\r\n\r\n");
    // Connection: close is matched in any case and changes the result code only: the region
    // conversation stays open under the same handle.
    EXPECT_EQ(Submit(tca), ZqReplyThenClose);
    EXPECT_EQ(tca, held);
    EXPECT_EQ(OpenRegionConversations().size(), 1u);

    Receive("POST /echo WPX/1.0\r\n");
    EXPECT_EQ(Submit(tca), ZqBadRegionRequest);

    // The handle is still open after the refused request before it, so it ends once with success.
    // A second end and the handle 0 are errors.
    EXPECT_EQ(ZqBxrEndConversation(tca, nullptr, "", 8, ctx, 0, 0), 0);
    EXPECT_NE(ZqBxrEndConversation(tca, nullptr, "", 8, ctx, 0, 0), 0);
    EXPECT_NE(ZqBxrEndConversation(0, nullptr, "", 8, ctx, 0, 0), 0);
    EXPECT_TRUE(OpenRegionConversations().empty());

    Receive("POST /echo WPX/1.0\r\n\r\n");
    // tca still holds the ended handle here; submitting replaces it with a new one.
    ASSERT_EQ(Submit(tca), 0);
    EXPECT_NE(tca, held) << "an ended handle is not reused";
    EXPECT_EQ(ZqBxrEndConversation(tca, nullptr, "", 8, ctx, 0, 0), 0);
}

TEST_F(HostOpsTest, EchoRegionReadsOtherBytesThanTheReceivedMessageItself) {
    Receive("POST /echo WPX/1.0\r\nContent-Type: a/a\r\n\r\n");
    uint32_t tca = 0;
    const std::string other = "POST / WPX/1.0\r\nContent-Type: b/b\r\nContent-Length: 3\r\n\r\nxyz";
    // The region has to frame the bytes it is given. Had it used the fields noted for the received
    // message, the reply would say a/a.
    ASSERT_EQ(SubmitBytes(tca, other.data(), other.size()), 0);
    EXPECT_EQ(Sent(), "WPX/1.0 200 OK\r\nContent-Type: b/b\r\nContent-Length: 3\r\n\r\nxyz");
    // Same address, one byte less: the final line feed is missing, so the header has no end.
    // Comparing the address alone would take this for the received message.
    ASSERT_EQ(SubmitBytes(tca, ctx->receiveBuffer, ctx->receivedLength - 1), ZqBadRegionRequest)
        << "a shorter view of the message is other bytes";
    // A bare line feed in the value: echoed as it stands, it would put a Set-Cookie line into the
    // reply.
    const std::string smuggled = "POST / WPX/1.0\r\nContent-Type: a\nSet-Cookie: x=1\r\n\r\n";
    EXPECT_EQ(SubmitBytes(tca, smuggled.data(), smuggled.size()), ZqBadRegionRequest);
    // The handle outlived both refusals, and the received message is answered from its own fields
    // again.
    ASSERT_EQ(Submit(tca), 0);
    EXPECT_EQ(Sent(), "WPX/1.0 200 OK\r\nContent-Type: a/a\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(ZqBxrEndConversation(tca, nullptr, "", 8, ctx, 0, 0), 0);
}

TEST_F(HostOpsTest, RegionHandleEndedAnywhereIsNeverReused) {
    Receive("POST /echo WPX/1.0\r\n\r\n");
    uint32_t tca = 0;
    ASSERT_EQ(Submit(tca), 0);
    const uint32_t first = tca;
    // The fixture's conversation is not told of this end, and tca still holds the old number. The
    // next submit must notice that and open a new handle.
    EXPECT_EQ(ZqBxrEndConversation(first, nullptr, "", 8, nullptr, 0, 0), 0)
        << "without its context";
    ASSERT_EQ(Submit(tca), 0);
    EXPECT_NE(tca, first);

    // A second conversation takes over the first one's open handle; once it is
    // ended neither conversation runs under it again.
    RecordingOwner otherOwner;
    HostConversation* other = NewHostConversation(&otherOwner);
    ASSERT_NE(other, nullptr);
    const uint32_t shared = tca;
    uint32_t otherTca = shared;
    const std::string request = "POST / WPX/1.0\r\n\r\n";
    ASSERT_EQ(ZqBxrSubmitRequest(&otherTca, nullptr, "", 8, &other->context, 0, request.data(),
                                 static_cast<uint32_t>(request.size()), 0, 0, 0, 0),
              0);
    EXPECT_EQ(otherTca, shared);
    // Ended through the first conversation, while the second still holds the number in otherTca.
    // Both have to get fresh handles, and different ones.
    EXPECT_EQ(ZqBxrEndConversation(shared, nullptr, "", 8, ctx, 0, 0), 0);
    ASSERT_EQ(Submit(tca), 0);
    EXPECT_NE(tca, shared);
    ASSERT_EQ(ZqBxrSubmitRequest(&otherTca, nullptr, "", 8, &other->context, 0, request.data(),
                                 static_cast<uint32_t>(request.size()), 0, 0, 0, 0),
              0);
    EXPECT_NE(otherTca, shared);
    EXPECT_NE(otherTca, tca);

    // A conversation freed with its handle open leaves the handle open, and
    // ending it later touches nothing freed.
    FreeConversationRecords(other);
    EXPECT_EQ(OpenRegionConversations().size(), 2u);
    // Its conversation is gone, so the handle is ended without a context.
    EXPECT_EQ(ZqBxrEndConversation(otherTca, nullptr, "", 8, nullptr, 0, 0), 0);
    EXPECT_EQ(ZqBxrEndConversation(tca, nullptr, "", 8, ctx, 0, 0), 0);
    EXPECT_TRUE(OpenRegionConversations().empty());
}

// A file that cannot be opened reads as empty text, so a missing file fails the comparison instead
// of stopping the test.
std::string FileText(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// ZqFormatAndWriteV takes a va_list, which only a function with variable arguments can make; this
// wrapper provides one.
int32_t WriteLine(const char* file, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int32_t result = ZqFormatAndWriteV(file, 0, format, args);
    va_end(args);
    return result;
}

TEST_F(HostOpsTest, NamedTraceFilesAreOwnerOnlyAndGetWholeLines) {
    char directory[] = "/tmp/plvk-host-test-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    const std::string path = std::string(directory) + "/trace.log";
    EXPECT_EQ(WriteLine(path.c_str(), "line %d of %s", 1, "two"), 0);
    EXPECT_EQ(ZqHexDump(path.c_str(), "D%04x ", "ab", 2), 0);
    // A dump of no bytes succeeds and adds no line, as the comparison of the whole file shows.
    EXPECT_EQ(ZqHexDump(path.c_str(), "D%04x ", "ab", 0), 0);
    EXPECT_EQ(FileText(path),
              "line 1 of two\nD0000 61 62                                             |ab|\n");
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    // Read and write for the owner, nothing for group or others.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    std::string error;
    const char* failedKey = nullptr;
    ASSERT_TRUE(ApplyOutputSettings(HostSettings{}, error, failedKey));
    // The file has to go first, as rmdir removes only an empty directory.
    unlink(path.c_str());
    rmdir(directory);
}

}  // namespace
