#include "plvk-host/conversation/conversation_life.h"

namespace plvk {

ConversationLife::Release ConversationLife::Between(uint32_t before, uint32_t after) {
    auto gone = [](uint32_t word) { return Holds(word) == 0 && PhaseOf(word) == Phase::Closed; };
    return {Holds(before) != 0 && Holds(after) == 0, !gone(before) && gone(after)};
}

template <class Change>
ConversationLife::Release ConversationLife::Update(Change change) {
    uint32_t before = word_.load(std::memory_order_relaxed);
    uint32_t after = change(before);
    // acq_rel: what a holder did with the records comes before their release.
    while (!word_.compare_exchange_weak(before, after, std::memory_order_acq_rel,
                                        std::memory_order_relaxed))
        after = change(before);
    return Between(before, after);
}

bool ConversationLife::Hold() {
    uint32_t word = word_.load(std::memory_order_relaxed);
    do {
        if (PhaseOf(word) != Phase::Open) return false;
    } while (!word_.compare_exchange_weak(word, word + One, std::memory_order_acq_rel,
                                          std::memory_order_relaxed));
    return true;
}

ConversationLife::Release ConversationLife::LetGo() {
    return Update([](uint32_t word) { return word - One; });
}

void ConversationLife::BeginEnd() {
    Update([](uint32_t word) { return (word & ~0xFFU) | static_cast<uint32_t>(Phase::Ending); });
}

ConversationLife::Release ConversationLife::EventsEnded(bool lingering) {
    Phase next = lingering ? Phase::Lingering : Phase::Closed;
    return Update(
        [next](uint32_t word) { return ((word - One) & ~0xFFU) | static_cast<uint32_t>(next); });
}

ConversationLife::Release ConversationLife::SocketClosed() {
    return Update(
        [](uint32_t word) { return (word & ~0xFFU) | static_cast<uint32_t>(Phase::Closed); });
}

}  // namespace plvk
