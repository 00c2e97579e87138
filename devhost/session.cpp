/*
 * Runs one connection as a loop on the socket's executor: bytes are collected in one buffer,
 * framed, handed to the connector in place, answered, and dropped so that the next message starts
 * at the front. Start posts the admission step, which ends the conversation or enters the loop of
 * ReadMore, HandleRequest and Consume, with WaitForBytes while a message is incomplete. Whatever
 * ends the loop goes through Finish, which closes the socket, runs event 5 and lets the records go
 * once no AsyncAction is in flight. The handlers rely on that executor instead of a lock; the
 * AsyncAction counters have asyncMutex_.
 */
#include "devhost/session.h"

#include <algorithm>
#include <cstring>

#include <asio/post.hpp>
#include <asio/write.hpp>

#include "devhost/config.h"
#include "devhost/endpoint.h"
#include "devhost/host_codes.h"
#include "devhost/host_state.h"
#include "devhost/output.h"
#include "devhost/server.h"

namespace {

// The least free room offered to a read: the buffer grows to inputUsed_ + 65536 whenever less than
// this is left behind a partial message.
constexpr size_t ReadChunk = 65536;

// text cut to fit field with its NUL.
template <size_t N>
void CopyLabel(char (&field)[N], const std::string& text) {
    // One byte is kept for the NUL: in a field of 8, a text of 10 characters is cut to 7 and the
    // NUL goes to index 7.
    size_t length = std::min(text.size(), N - 1);
    std::memcpy(field, text.data(), length);
    field[length] = '\0';
}

FrameLimits LimitsOf(const HostConfig& config) {
    return {config.settings.maxHeaderBytes, config.settings.maxContentBytes};
}

}  // namespace

// Takes over conversation, which Release frees at the orderly end and the destructor otherwise.
// The timer shares the socket's executor, so its handler does not run beside the read and write
// handlers.
Session::Session(Server& server, asio::ip::tcp::socket socket, HostConversation* conversation)
    : server_(server), socket_(std::move(socket)), timer_(socket_.get_executor()), conversation_(conversation) {}

Session::~Session() { FreeHostConversation(conversation_); }

int32_t Session::Id() const { return conversation_ ? conversation_->context.conversationId : 0; }

bool Session::RequestInFlight() const { return busy_.load(); }

ConversationContext* Session::Context() { return &conversation_->context; }

void Session::Start() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->Begin(); });
}

// Check and count share one lock, so an action is either counted before Finish sets asyncClosed_,
// and then holds back the release, or refused. Each true needs exactly one EndAsync, a false none.
bool Session::BeginAsync() {
    std::lock_guard lock(asyncMutex_);
    if (asyncClosed_) return false;
    ++inFlightAsync_;
    return true;
}

void Session::EndAsync() {
    {
        std::lock_guard lock(asyncMutex_);
        --inFlightAsync_;
    }
    // Called with the lock given up, because ReleaseWhenUnused takes the same non-recursive mutex.
    ReleaseWhenUnused();
}

void Session::Close(std::string why) {
    asio::post(socket_.get_executor(), [self = shared_from_this(), why = std::move(why)] { self->Finish(why); });
}

// Counts from the next WaitForBytes on; 0 or less leaves that wait without a limit.
void Session::SetReceiveTimeout(int32_t seconds) { timeoutSeconds_ = seconds; }

void Session::RequestClose() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
        if (self->ended_) return;
        // A request in progress may still send its reply; Consume sees the flag afterwards and
        // ends the conversation.
        if (self->busy_.load()) {
            self->closeRequested_ = true;
            return;
        }
        self->Finish("closed on the region's request");
    });
}

void Session::Begin() {
    ConversationContext& ctx = conversation_->context;
    asio::error_code error;
    // Each reply goes out whole in one write: waiting to coalesce only delays
    // pipelined conversations.
    socket_.set_option(asio::ip::tcp::no_delay(true), error);
    CopyLabel(ctx.label1, server_.ListenerText());
    asio::ip::tcp::endpoint peer = socket_.remote_endpoint(error);
    CopyLabel(ctx.label2, error ? std::string("unknown") : EndpointText(peer));
    ctx.state = ZqStateNewConversation;
    int32_t result = CallConnector(0);
    // A nonzero result ends the conversation with a log line; ZqStateClosing ends it silently,
    // since Finish does not log an empty reason.
    if (result != 0 || ctx.state == ZqStateClosing) {
        Finish(result != 0 ? "not admitted (result " + std::to_string(result) + ")" : std::string());
        return;
    }
    ReadMore();
}

void Session::ReadMore() {
    if (ended_) return;
    if (closeRequested_) {
        Finish("closed on the region's request");
        return;
    }
    // Buffered bytes are framed before any read: Consume may have left a whole pipelined message,
    // which would otherwise wait until the client sent more.
    FrameResult frame = FrameMessage(input_.data(), inputUsed_, FrameLimitsNow());
    if (frame.status == FrameStatus::Complete) {
        HandleRequest(frame);
        return;
    }
    if (frame.status != FrameStatus::NeedMore) {
        Finish(std::string("bad request: ") + FrameErrorText(frame.status));
        return;
    }
    WaitForBytes();
}

void Session::WaitForBytes() {
    try {
        // Growing may move the buffer. No read is pending here and no request is being handled,
        // and HandleRequest sets receiveBuffer anew for each message.
        if (input_.size() - inputUsed_ < ReadChunk) input_.resize(inputUsed_ + ReadChunk);
    } catch (const std::exception&) {
        Finish("out of memory for the request");
        return;
    }
    if (timeoutSeconds_ > 0) WatchReceiveTimeout();
    socket_.async_read_some(asio::buffer(input_.data() + inputUsed_, input_.size() - inputUsed_),
                            [self = shared_from_this()](const asio::error_code& error, size_t count) {
                                self->OnRead(error, count);
                            });
}

// One timer serves every wait of the conversation: it is set again only when
// it fires before the current wait's deadline, so that a busy conversation
// does not go through the timer queue at every request.
void Session::WatchReceiveTimeout() {
    receiveDeadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds_);
    waitingForBytes_ = true;
    if (!timerArmed_) ArmReceiveTimer();
}

void Session::ArmReceiveTimer() {
    timerArmed_ = true;
    timer_.expires_at(receiveDeadline_);
    timer_.async_wait([self = shared_from_this()](const asio::error_code& error) { self->OnReceiveTimer(error); });
}

void Session::OnReceiveTimer(const asio::error_code& error) {
    timerArmed_ = false;
    // A firing between two waits only leaves the timer disarmed; the next wait arms it again.
    if (error || ended_ || !waitingForBytes_) return;
    // With a limit of 30 seconds, a timer armed at 0 and a newer wait begun at 20, it fires at 30,
    // finds the deadline at 50 and is armed again for that.
    if (std::chrono::steady_clock::now() < receiveDeadline_) {
        ArmReceiveTimer();
        return;
    }
    Finish("receive timeout after " + std::to_string(timeoutSeconds_) + " seconds");
}

// The limits of the configuration in force, read again only after a reload.
const FrameLimits& Session::FrameLimitsNow() {
    uint64_t generation = ConfigGeneration();
    if (generation != limitsGeneration_) {
        limits_ = LimitsOf(*CurrentConfig());
        limitsGeneration_ = generation;
    }
    return limits_;
}

void Session::OnRead(const asio::error_code& error, size_t count) {
    if (ended_) return;
    waitingForBytes_ = false;
    if (error == asio::error::eof) {
        // End of stream with nothing buffered is a normal end and is not logged.
        Finish(inputUsed_ > 0 ? "client closed the connection in the middle of a request" : std::string());
        return;
    }
    if (error) {
        Finish("receive failed: " + error.message());
        return;
    }
    inputUsed_ += count;
    ReadMore();
}

void Session::HandleRequest(const FrameResult& frame) {
    ConversationContext& ctx = conversation_->context;
    busy_.store(true);
    ctx.receiveBuffer = input_.data();
    ctx.receivedLength = static_cast<uint32_t>(frame.messageLength);
    ctx.contentLength = static_cast<uint32_t>(frame.contentLength);
    // Cleared so that the previous reply's length is not taken for this request's; still 0 after
    // the call means nothing to send.
    ctx.sendLength = 0;
    if (NoteReceivedMessage(&ctx, frame.fields, frame.headerLength) != ZqOk) {
        Finish("out of memory for the request line; closing");
        return;
    }
    ctx.state = ZqStateRequestReady;
    int32_t result = CallConnector(0);
    if (result != 0) Log("request not handled (result " + std::to_string(result) + "); closing");
    // A failed request still gets the reply the connector left, and the conversation closes after
    // it.
    bool closeAfter = result != 0 || ctx.state == ZqStateClosing;
    uint32_t replyLength = ctx.sendLength;
    if (replyLength == 0) {
        Consume(frame.messageLength, closeAfter);
        return;
    }
    // The connector sets sendLength, so it is held against the buffer's size: with 4096 bytes,
    // 4096 is sent and 4097 ends the conversation unsent.
    if (ctx.sendBuffer == nullptr || replyLength > conversation_->side->send.size()) {
        Finish("reply of " + std::to_string(replyLength) + " bytes lies beyond the send buffer; closing");
        return;
    }
    // No read or further request starts before OnReplySent, so pipelined requests are answered one
    // at a time, in order.
    asio::async_write(socket_, asio::buffer(ctx.sendBuffer, replyLength),
                      [self = shared_from_this(), length = frame.messageLength, closeAfter](
                          const asio::error_code& error, size_t) { self->OnReplySent(error, length, closeAfter); });
}

void Session::OnReplySent(const asio::error_code& error, size_t messageLength, bool closeAfter) {
    if (ended_) return;
    if (error) {
        Finish("send failed: " + error.message());
        return;
    }
    Consume(messageLength, closeAfter);
}

void Session::Consume(size_t messageLength, bool closeAfter) {
    // The ranges can overlap, hence memmove: with 100 bytes buffered and a message of 42, the 58
    // behind it move to the front.
    std::memmove(input_.data(), input_.data() + messageLength, inputUsed_ - messageLength);
    inputUsed_ -= messageLength;
    if (closeAfter || closeRequested_) {
        Finish(std::string());
        return;
    }
    busy_.store(false);
    ReadMore();
}

void Session::Finish(const std::string& why) {
    if (ended_) return;
    // Set before the socket is closed, so that handlers completed by the close, and later calls of
    // Finish, return at once.
    ended_ = true;
    if (!why.empty()) Log(why);
    asio::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    timer_.cancel();
    {
        std::lock_guard lock(asyncMutex_);
        // New AsyncActions are refused before event 5 runs, while eventsDone_ is set only after
        // it, so the records outlast the connector's last call.
        asyncClosed_ = true;
    }
    CallConnector(5);
    AddLiveConversations(-1);
    {
        std::lock_guard lock(asyncMutex_);
        eventsDone_ = true;
    }
    ReleaseWhenUnused();
}

// The conversation's records go once event 5 has run and no AsyncAction can
// still be using them; the session object itself may live on in handlers.
void Session::ReleaseWhenUnused() {
    {
        std::lock_guard lock(asyncMutex_);
        // Finish and the last EndAsync may get here on different threads; released_, set under the
        // lock, lets only one of them go on.
        if (!eventsDone_ || inFlightAsync_ != 0 || released_) return;
        released_ = true;
    }
    Release();
}

void Session::Release() {
    // Taken while the records exist, since Id gives 0 once conversation_ is null.
    int32_t id = Id();
    FreeHostConversation(conversation_);
    conversation_ = nullptr;
    server_.SessionReleased(id);
}

// Event 0 serves both admission and requests, which ctx.state tells apart; event 5 is the end.
int32_t Session::CallConnector(uint32_t event) { return server_.Connector()(event, &conversation_->context); }

void Session::Log(const std::string& text) {
    // Reads the records, so it must not be called after Release.
    const ConversationContext& ctx = conversation_->context;
    WriteHostLogLine("plvk-host: [" + std::to_string(ctx.conversationId) + ":" + ctx.label1 + ":" + ctx.label2 +
                     "] " + text);
}
