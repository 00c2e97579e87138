// A conversation's life as every thread sees it: one phase and one count of
// what still holds its records. The loop holds them from the start until its
// event 5 has run; another thread holds them only inside an AsyncAction
// bracket, which cannot begin once the end has. The records go when the
// count comes to nothing, and the server forgets the conversation when they
// have gone and its socket is closed: each transition says which it brings.
#pragma once

#include <atomic>
#include <cstdint>

namespace plvk {

class ConversationLife {
public:
    enum class Phase : uint8_t {
        Open,       // events run; a bracket may begin
        Ending,     // event 5 is to run; no bracket begins from here on
        Lingering,  // event 5 has run; the socket reads and drops what still comes
        Closed,     // event 5 has run and the socket is closed
    };
    // What a transition leaves its caller to do; each is true exactly once.
    struct Release {
        bool records = false;
        bool session = false;
    };

    // Only the loop changes the phase, so it reads it without a fence.
    Phase Now() const {
        return PhaseOf(word_.load(std::memory_order_relaxed));
    }
    // True until the records have gone; for the owner's destructor, when
    // no other thread is left.
    bool RecordsHeld() const {
        return Holds(word_.load(std::memory_order_acquire)) != 0;
    }
    // From any thread: false once the end has begun.
    bool Hold();
    // From any thread, after a Hold that succeeded.
    Release LetGo();
    // The loop, before event 5.
    void BeginEnd();
    // The loop, after event 5: it lets go of the records.
    Release EventsEnded(bool lingering);
    // The loop, when a lingering socket closes.
    Release SocketClosed();

private:
    static constexpr uint32_t One = 1U << 8;
    static Phase PhaseOf(uint32_t word) {
        return static_cast<Phase>(word & 0xFFU);
    }
    static uint32_t Holds(uint32_t word) {
        return word >> 8;
    }
    static Release Between(uint32_t before, uint32_t after);
    template <class Change>
    Release Update(Change change);

    // The phase in the low byte, the holds above it: one word, so that a
    // bracket's check and count cannot fall apart.
    std::atomic<uint32_t> word_{One | static_cast<uint32_t>(Phase::Open)};
};

}  // namespace plvk
