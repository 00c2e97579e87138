// What threads other than a conversation's loop may ask of it: the control
// loop and the stop sequence hold a SessionHandle, never the Session, so that
// nothing of the loop's own is in their reach. Each call posts its work to
// the conversation's loop or reads what is fixed or written as an atomic.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "plvk-host/admin/control_target.h"
#include "plvk-host/hostops/host_conversation.h"
#include "plvk-host/output/metrics.h"

namespace plvk {

class Session;

// Another thread's hold on a conversation's records, for an AsyncAction or
// a look at its context store: the context stays while the bracket lives.
class AsyncBracket {
public:
    AsyncBracket(AsyncBracket&& other) noexcept = default;
    AsyncBracket(const AsyncBracket&) = delete;
    AsyncBracket& operator=(const AsyncBracket&) = delete;
    AsyncBracket& operator=(AsyncBracket&&) = delete;
    ~AsyncBracket();

    ConversationContext* Context() const;

private:
    friend class Session;
    explicit AsyncBracket(std::shared_ptr<Session> session) : session_(std::move(session)) {}

    std::shared_ptr<Session> session_;
};

class SessionHandle {
public:
    explicit SessionHandle(std::shared_ptr<Session> session) : session_(std::move(session)) {}

    // nullopt once the conversation's end has begun: no AsyncAction may start.
    std::optional<AsyncBracket> BeginAsync() const;
    // Ends the conversation; why goes to the host log.
    void Close(std::string why, CloseCause cause) const;
    // A shutdown request was accepted, so the close behind the next reply is
    // counted as the shutdown's.
    void NoteShutdownRequested() const;
    // What the control socket shows of it, its trace items apart.
    ConversationFigures Figures() const;
    // The host is stopping: answer every complete request already received,
    // then close.
    void Stop() const;

private:
    std::shared_ptr<Session> session_;
};

}  // namespace plvk
