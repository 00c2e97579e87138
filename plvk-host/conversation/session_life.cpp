#include <asio/post.hpp>
#include <new>

#include "plvk-host/base/on_loop.h"
#include "plvk-host/conversation/session.h"
#include "plvk-host/hostops/host_state.h"
#include "plvk-host/output/access_log.h"
#include "plvk-host/output/output.h"
#include "plvk-host/regions/region_server.h"

namespace plvk {

namespace {

// How long a closing conversation goes on reading and dropping what the
// client still sends, so that its last reply is not lost to a reset.
constexpr std::chrono::seconds LingerLimit{2};

}  // namespace

Session::Session(SessionHost& host, std::unique_ptr<Transport> transport,
                 HostConversation* conversation, int32_t id, std::string peer)
    : host_(host),
      connector_(host.Connector()),
      clock_(LoopClockOf(transport->Loop())),
      transport_(std::move(transport)),
      timer_(transport_->Executor()),
      conversation_(conversation),
      id_(id),
      input_(HostAllocationAllowed),
      peer_(std::move(peer)) {
    lastActivity_.store(startedAt_.time_since_epoch().count(), std::memory_order_relaxed);
}

// A conversation whose loop stopped before its end still holds its records.
Session::~Session() {
    if (life_.RecordsHeld()) FreeConversationRecords(conversation_);
}

AsyncBracket::~AsyncBracket() {
    if (session_) session_->EndAsync();
}

ConversationContext* AsyncBracket::Context() const {
    return &session_->conversation_->context;
}

std::optional<AsyncBracket> SessionHandle::BeginAsync() const {
    return session_->BeginAsync();
}

void SessionHandle::Close(std::string why, CloseCause cause) const {
    session_->Close(std::move(why), cause);
}

void SessionHandle::NoteShutdownRequested() const {
    session_->NoteShutdownRequested();
}

ConversationFigures SessionHandle::Figures() const {
    return session_->Figures();
}

void SessionHandle::Stop() const {
    session_->Stop();
}

bool Session::RequestInFlight() const {
    return step_.load(std::memory_order_relaxed) != Step::Waiting;
}

void Session::Start(Begins begins) {
    stopping_ = begins != Begins::Serving;
    awaitsFirstRequest_ = begins == Begins::StoppingAfterFirstRequest;
    asio::post(transport_->Executor(), [self = shared_from_this()] { self->Begin(); });
}

std::optional<AsyncBracket> Session::BeginAsync() {
    if (!life_.Hold()) return std::nullopt;
    return AsyncBracket(shared_from_this());
}

void Session::EndAsync() {
    Carry(life_.LetGo());
}

void Session::Close(std::string why, CloseCause cause) {
    asio::post(transport_->Executor(), [self = shared_from_this(), why = std::move(why), cause] {
        if (!self->Ended()) {
            self->Finish(cause, why);
        } else if (self->life_.Now() == ConversationLife::Phase::Lingering) {
            self->CloseSocket();
        }
    });
}

void Session::Stop() {
    asio::post(transport_->Executor(), [self = shared_from_this()] {
        if (self->Ended() || self->stopping_) return;
        self->stopping_ = true;
        // A reply going out goes on; the next step after it sees the stop.
        if (self->RequestInFlight()) return;
        // A wait for bytes ends at once, and its handler takes up the stop.
        self->transport_->Cancel();
    });
}

void Session::NoteShutdownRequested() {
    shutdownRequested_.store(true, std::memory_order_relaxed);
}

ConversationFigures Session::Figures() const {
    Clock::time_point now = Clock::now();
    Clock::time_point last{Clock::duration(lastActivity_.load(std::memory_order_relaxed))};
    ConversationFigures figures;
    figures.id = id_;
    figures.peer = peer_;
    figures.age = now - startedAt_;
    figures.idle = now - last;
    figures.requests = requests_.load(std::memory_order_relaxed);
    figures.bytesIn = bytesIn_.load(std::memory_order_relaxed);
    figures.bytesOut = bytesOut_.load(std::memory_order_relaxed);
    figures.state = stateShown_.load(std::memory_order_relaxed);
    figures.requestInFlight = RequestInFlight();
    figures.receiveTimeout = timeoutSeconds_.load(std::memory_order_relaxed);
    if (const TransportFacts* facts = transport_->Facts()) {
        figures.tls = facts->protocol + " " + facts->cipher;
        figures.clientCertificate = facts->clientSubject;
    }
    return figures;
}

void Session::SetReceiveTimeout(int32_t seconds) {
    timeoutSeconds_.store(seconds, std::memory_order_relaxed);
}

void Session::RequestClose() {
    asio::post(transport_->Executor(), [self = shared_from_this()] {
        if (self->Ended()) return;
        // A reply on its way goes out first; a wait on the region ends now.
        if (self->step_.load(std::memory_order_relaxed) == Step::Answering) {
            self->closeRequested_ = true;
            return;
        }
        self->Finish(CloseCause::Region, "closed on the region's request", Linger::Yes);
    });
}

void Session::Finish(std::optional<CloseCause> cause, const std::string& why, Linger linger) {
    PLVK_ON_LOOP(transport_->Loop());
    if (Ended()) return;
    // Event 5 must wait for the event 0 its fiber runs; that one's wait on
    // the region ends now.
    if (step_.load(std::memory_order_relaxed) == Step::AtRegion) {
        if (!deferredFinish_) deferredFinish_ = DeferredFinish{cause, why, linger};
        EndRegionExchanges(conversation_->side);
        return;
    }
    life_.BeginEnd();
    LogAccessEnd(cause, why);
    if (!why.empty()) Log(why);
    if (cause) CountClosed(*cause);
    deadlines_.ClearConversation();
    CallConnector(5);
    EndRegionExchanges(conversation_->side);
    AddLiveConversations(-1);
    bool lingering =
        linger == Linger::Yes && repliedAny_ && (input_.Used() != 0 || transport_->Unread());
    if (!lingering) transport_->Close();
    Carry(life_.EventsEnded(lingering));
    if (lingering) {
        BeginLinger();
    } else {
        timer_.cancel();
    }
}

// A close with bytes still unread makes the kernel reset the connection and
// drop a reply it has not yet sent; so the host ends its side first and
// reads on until the client closes, or for a short while at most.
void Session::BeginLinger() {
    SetDeadline(Deadlines::Kind::Linger, DeadlineAfter(LingerLimit));
    transport_->Linger(shared_from_this());
}

void Session::OnLingerEnded() {
    PLVK_ON_LOOP(transport_->Loop());
    if (life_.Now() == ConversationLife::Phase::Lingering) CloseSocket();
}

void Session::CloseSocket() {
    PLVK_ON_LOOP(transport_->Loop());
    if (life_.Now() != ConversationLife::Phase::Lingering) return;
    transport_->Close();
    timer_.cancel();
    Carry(life_.SocketClosed());
}

// The records go once event 5 has run and no bracket holds them; the server
// forgets the session once its socket is closed as well. The session object
// itself may live on in handlers.
void Session::Carry(ConversationLife::Release release) {
    if (release.records) FreeConversationRecords(conversation_);
    if (release.session) host_.SessionReleased(id_);
}

void Session::Log(const std::string& text) {
    LogForConversation(conversation_->context, text);
}

// Without memory for its record the request goes unlogged.
[[gnu::noinline]] void Session::NoteAccessRequest(const FrameResult& frame) {
    if (!access_) access_.reset(new (std::nothrow) AccessRecord);
    if (access_) access_->RequestBegan(input_.Data(), frame.fields.uri, frame.messageLength);
}

AccessConversation Session::AccessFacts() const {
    AccessConversation facts;
    facts.id = id_;
    facts.client = peer_;
    facts.listener = conversation_->context.label1;
    if (const TransportFacts* tls = transport_->Facts()) {
        facts.tls = tls->protocol;
        facts.subject = tls->clientSubject;
    }
    return facts;
}

// The request's line: the backend that took it, "echo" for the echo region.
void Session::LogRequest(const char* error) {
    access_->RequestEnded(AccessFacts(), BackendTextOf(*conversation_->side), error);
}

// A request still in flight failed with the conversation; a refused
// conversation (no cause) ends as "refused".
void Session::LogAccessEnd(std::optional<CloseCause> cause, const std::string& why) {
    if (AccessPending()) LogRequest(cause ? CloseCauseName(*cause) : "failure");
    if (!AccessLogOn()) return;
    AccessEnd end;
    end.requests = requests_.load(std::memory_order_relaxed);
    end.bytesIn = bytesIn_.load(std::memory_order_relaxed);
    end.bytesOut = bytesOut_.load(std::memory_order_relaxed);
    end.duration = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - startedAt_);
    end.end = cause ? CloseCauseName(*cause) : "refused";
    end.detail = why;
    // A conversation without a request logged renders its facts once, here.
    AccessRecord once;
    (access_ ? *access_ : once).ConversationEnded(AccessFacts(), end);
}

}  // namespace plvk
