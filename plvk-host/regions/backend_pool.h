// The backends new conversations are spread over, and what the host has
// seen of each: its live conversations, its connect failures, whether it is
// down or draining. A conversation chooses once, at its first relayed
// request, under the pool's lock; the counts it moves on its way are atomics.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plvk-host/config/region_settings.h"
#include "plvk-host/output/metrics.h"

namespace plvk {

class BackendPool;

// What a backend's active checks have said. The state moves only after rise
// passes or fall failures in a row, never at each check, so that a backend
// that flaps faster than that keeps the state it had.
struct CheckHealth {
    bool up = true;
    unsigned passes = 0;  // in a row, up to now
    unsigned fails = 0;
};

// health after one more check; true when its state changed.
bool NoteCheckResult(CheckHealth& health, bool passed, unsigned rise, unsigned fall);

// One backend as the pool knows it, matched across reloads by its text. A
// conversation's claim keeps it alive, so that one removed by a reload is
// still counted until its last conversation ends.
class BackendEntry {
public:
    using Clock = std::chrono::steady_clock;

    explicit BackendEntry(std::string text) : text_(std::move(text)) {}
    BackendEntry(const BackendEntry&) = delete;
    BackendEntry& operator=(const BackendEntry&) = delete;

    const std::string& Text() const {
        return text_;
    }

    std::atomic<int64_t> conversations{0};
    std::atomic<uint64_t> connections{0};
    std::atomic<uint64_t> connectFailures{0};
    // Exchanges that failed, by cause; connects that failed among them.
    std::atomic<uint64_t> failures[RegionFailureCount] = {};

private:
    friend class BackendPool;

    const std::string text_;
    // Since the last success; read without the lock, so that a success
    // after none takes no lock.
    std::atomic<size_t> recentFails_{0};
    // The rest only under the pool's lock.
    std::shared_ptr<const RegionBackend> backend_;
    bool draining_ = false;
    // Changes by the control socket, undone by the next reload.
    bool added_ = false;
    bool removed_ = false;  // forgotten once its last conversation ends
    // The smooth weighted round robin's standing.
    int64_t currentWeight_ = 0;
    Clock::time_point windowStart_{};
    Clock::time_point downUntil_{};
    Clock::time_point lastFailedAt_{};
    std::optional<std::chrono::system_clock::time_point> lastFailure_;
    CheckHealth check_;
    std::string lastCheck_;  // "ok" or what failed; empty before any
    Clock::time_point lastCheckAt_{};
    std::chrono::system_clock::time_point lastCheckWallAt_{};
};

// A conversation's place on a backend: counted in the entry's conversations
// for as long as it lives.
class BackendClaim {
public:
    BackendClaim(std::shared_ptr<BackendEntry> entry, std::shared_ptr<const RegionBackend> backend);
    BackendClaim(const BackendClaim&) = delete;
    BackendClaim& operator=(const BackendClaim&) = delete;
    ~BackendClaim();

    BackendEntry& Entry() const {
        return *entry_;
    }
    // Its settings when it was chosen, kept to the conversation's end.
    const std::shared_ptr<const RegionBackend>& Backend() const {
        return backend_;
    }

private:
    std::shared_ptr<BackendEntry> entry_;
    std::shared_ptr<const RegionBackend> backend_;
};

enum class BackendState { Up, Down, Draining };
// What the control socket did to a backend since the last reload.
enum class BackendChange { None, Added, Removed };
const char* BackendStateName(BackendState state);  // "up", "down", "draining"

struct BackendStatus {
    std::string text;
    BackendState state = BackendState::Up;
    bool down = false;  // even while draining
    unsigned weight = 1;
    bool backup = false;
    BackendChange change = BackendChange::None;
    // A name that has not resolved yet: down, and never chosen.
    bool unresolved = false;
    std::string name;  // the configured name it was resolved from, if any
    int64_t conversations = 0;
    uint64_t connections = 0;
    uint64_t connectFailures = 0;
    uint64_t failures[RegionFailureCount] = {};
    std::optional<std::chrono::system_clock::time_point> lastFailure;
    bool checked = false;  // active checks are on
    CheckHealth check;
    std::string lastCheck;  // empty before the first
    BackendEntry::Clock::duration lastCheckAgo{};
    std::chrono::system_clock::time_point lastCheckAt{};
};

// A backend the active checks probe, with its settings now.
struct CheckTarget {
    std::shared_ptr<BackendEntry> entry;
    std::shared_ptr<const RegionBackend> backend;
};

// A backend configured by name, as the resolver has left it.
struct BackendNameStatus {
    std::string text;
    bool resolved = false;  // has had an answer
    size_t backends = 0;    // in its last good answer
    uint64_t failures = 0;  // lookups that failed or timed out
};

class BackendPool {
public:
    using Clock = BackendEntry::Clock;

    explicit BackendPool(std::function<Clock::time_point()> now = Clock::now);

    // Entries matched by text keep their counts, failures and draining; new
    // ones start up; removed ones are chosen no more. What the control
    // socket added or removed is undone.
    void Configure(const std::vector<std::shared_ptr<const RegionBackend>>& backends,
                   RegionBalance balance, size_t maxFails, std::chrono::seconds failTimeout);

    // A new conversation's backend, none of those tried: one up by the
    // balance and the weights, a backup one only when no other is left, or,
    // with every one down and orDown, the one that failed longest ago. Null
    // when none is left: every one is draining, was tried or is down.
    std::shared_ptr<BackendClaim> Claim(std::span<const BackendEntry* const> tried = {},
                                        bool orDown = true);

    // Active checks on or off, and the results in a row that move a
    // backend's state. Off forgets what they said, so that none stays down
    // by them.
    void ConfigureChecks(bool checking, unsigned rise, unsigned fall);
    // Every backend to check now: resolved, and not removed.
    std::vector<CheckTarget> CheckTargets();
    // One check's result ("ok" when it passed). A backend that passes rise
    // in a row is up again, even one its connect failures marked down.
    // True when its check state changed.
    bool NoteCheck(BackendEntry& entry, bool passed, std::string result);

    void NoteConnectFailed(BackendEntry& entry);
    void NoteConnected(BackendEntry& entry);

    // The entry of that text, null when none has it.
    std::shared_ptr<BackendEntry> Entry(std::string_view text);

    // False when no backend has that text.
    bool SetDraining(std::string_view text, bool draining);

    // A name's answer: its backends take the place of the name's, those it
    // no longer has drain, as a reload that changed the list. Ignored for a
    // name no longer configured.
    void SetResolved(const std::string& name,
                     std::vector<std::shared_ptr<const RegionBackend>> backends);
    // A lookup of name failed: its last answer stays.
    void NoteResolveFailed(const std::string& name);
    std::vector<BackendNameStatus> Names();

    // Until the next reload. Add: false when one of that text is there (one
    // being removed is taken back). Remove: the backend drains, and is
    // forgotten once its last conversation ends; false when none has that
    // text, or it is the last one left.
    bool Add(std::shared_ptr<const RegionBackend> backend);
    bool Remove(std::string_view text, std::string& why);

    // In the order configured.
    std::vector<BackendStatus> Status();

    // Brought to the configuration in force when it has changed since.
    void Follow(uint64_t generation, const std::function<void(BackendPool&)>& configure);

private:
    // The best of the entries that pass, by the balance; null when none does.
    // Its index, or NoEntry, among those of that tier; failedFirst is the
    // down one that failed longest ago.
    size_t Choose(Clock::time_point now, std::span<const BackendEntry* const> tried, uint32_t tier,
                  size_t& failedFirst);
    // The configured list with each name's answer in its place; under the
    // lock. A reload undoes the control socket's changes.
    void Rebuild(bool reload);
    // Removed ones whose last conversation has ended; under the lock.
    void Forget();

    static constexpr size_t NoEntry = SIZE_MAX;

    std::function<Clock::time_point()> now_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<BackendEntry>> entries_;
    std::vector<std::shared_ptr<const RegionBackend>> configured_;
    struct NameState {
        std::vector<std::shared_ptr<const RegionBackend>> backends;
        bool resolved = false;
        uint64_t failures = 0;
    };
    std::map<std::string, NameState, std::less<>> names_;
    RegionBalance balance_ = RegionBalance::LeastConversations;
    size_t maxFails_ = 1;
    Clock::duration failTimeout_ = std::chrono::seconds(10);
    bool checking_ = false;
    unsigned rise_ = 2;
    unsigned fall_ = 3;
    // Where the next choice starts looking, so that ties go round.
    size_t cursor_ = 0;
    std::atomic<uint64_t> followed_{0};
    std::mutex followMutex_;
};

// The process's pool, following the configuration in force.
BackendPool& RegionBackendPool();

}  // namespace plvk
