// The deadlines of one conversation, served by one timer. The timer is set
// again only when a deadline comes before the time it is set for, so that a
// busy conversation does not go through the timer queue at every request.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

namespace plvk {

class Deadlines {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::time_point Never = Clock::time_point::max();

    enum class Kind : uint8_t { Receive, Header, Send, Linger };

    Clock::time_point At(Kind kind) const {
        return at_[Index(kind)];
    }
    // True when the timer must be set for at: it comes before the timer's time.
    [[nodiscard]] bool Set(Kind kind, Clock::time_point at) {
        at_[Index(kind)] = at;
        return at < timerAt_;
    }
    void Clear(Kind kind) {
        at_[Index(kind)] = Never;
    }
    // Every deadline but the linger's: the conversation's own are over.
    void ClearConversation() {
        Clear(Kind::Receive);
        Clear(Kind::Header);
        Clear(Kind::Send);
    }
    void TimerSetFor(Clock::time_point at) {
        timerAt_ = at;
    }

    // The timer went off at now. The deadline passed, the one that comes
    // first among them when several have (send, then header, then receive;
    // the linger's last); nullopt when none has.
    std::optional<Kind> Passed(Clock::time_point now) {
        timerAt_ = Never;
        for (Kind kind : {Kind::Send, Kind::Header, Kind::Receive, Kind::Linger})
            if (now >= At(kind)) return kind;
        return std::nullopt;
    }
    // When the timer must be set for after it went off; nullopt when no
    // deadline is pending, or the timer is already set early enough.
    std::optional<Clock::time_point> Rearm() const {
        Clock::time_point next = *std::min_element(at_, at_ + KindCount);
        if (next < timerAt_) return next;
        return std::nullopt;
    }

private:
    static constexpr int KindCount = 4;
    static constexpr int Index(Kind kind) {
        return static_cast<int>(kind);
    }

    Clock::time_point at_[KindCount] = {Never, Never, Never, Never};
    Clock::time_point timerAt_ = Never;
};

}  // namespace plvk
