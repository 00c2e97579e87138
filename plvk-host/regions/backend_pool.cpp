/*
 * Spreads conversations over the configured backends and keeps count of how each one fares.
 * Configure and SetResolved feed Rebuild, which turns configured backends and resolved names into
 * entries_; Claim then has Choose pick an entry, tier by tier, and returns a BackendClaim that
 * counts as one conversation until it is destroyed. NoteConnected, NoteConnectFailed and NoteCheck
 * feed results back into the marks Choose reads. mutex_ guards the lists and marks, while the
 * counters are atomics, so that a claim can end without it. Rebuild, Choose and Forget take no
 * lock themselves and need mutex_ held.
 */
#include "plvk-host/regions/backend_pool.h"

#include <algorithm>

#include "plvk-host/config/config.h"

namespace plvk {

// Holds the entry for its counters and the backend as it was when claimed, so a later Rebuild that
// swaps the entry's backend_ does not change it for this conversation.
BackendClaim::BackendClaim(std::shared_ptr<BackendEntry> entry,
                           std::shared_ptr<const RegionBackend> backend)
    : entry_(std::move(entry)), backend_(std::move(backend)) {
    entry_->conversations.fetch_add(1, std::memory_order_relaxed);
}

BackendClaim::~BackendClaim() {
    entry_->conversations.fetch_sub(1, std::memory_order_relaxed);
}

const char* BackendStateName(BackendState state) {
    switch (state) {
    case BackendState::Up:
        return "up";
    case BackendState::Down:
        return "down";
    case BackendState::Draining:
        return "draining";
    }
    return "up";
}

// Keeps the two runs of equal results, each ended by the opposite result, and returns true only
// when up flips. With rise 2 and fall 3, a backend that is up goes down at its third failure in a
// row, and comes back at its second pass in a row; one pass between failures starts the count
// again.
bool NoteCheckResult(CheckHealth& health, bool passed, unsigned rise, unsigned fall) {
    if (passed) {
        ++health.passes;
        health.fails = 0;
    } else {
        ++health.fails;
        health.passes = 0;
    }
    bool up = health.up ? health.fails < fall : health.passes >= rise;
    if (up == health.up) return false;
    health.up = up;
    return true;
}

BackendPool::BackendPool(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

namespace {

// Lower first: a configured backend's, then an SRV record's priority, all
// backups after every other.
uint32_t TierOf(const RegionBackend& backend) {
    // An SRV priority has 16 bits, so 1 << 17 lies beyond it: a backup of priority 10 gets 131082
    // and still comes after a non-backup of priority 65535.
    return (backend.backup ? uint32_t{1} << 17 : 0) + backend.priority;
}

bool Unresolved(const RegionBackend& backend) {
    return backend.resolve != RegionBackend::Resolve::None;
}

}  // namespace

void BackendPool::Configure(const std::vector<std::shared_ptr<const RegionBackend>>& backends,
                            RegionBalance balance, size_t maxFails,
                            std::chrono::seconds failTimeout) {
    std::lock_guard lock(mutex_);
    configured_ = backends;
    std::map<std::string, NameState, std::less<>> names;
    for (const std::shared_ptr<const RegionBackend>& backend : backends) {
        if (!Unresolved(*backend)) continue;
        // A name configured before keeps its last answer, so a reload does not send it back to
        // being unresolved until the next lookup.
        auto kept = names_.find(backend->text);
        names[backend->text] = kept != names_.end() ? std::move(kept->second) : NameState{};
    }
    names_ = std::move(names);
    balance_ = balance;
    maxFails_ = maxFails;
    failTimeout_ = failTimeout;
    Rebuild(true);
}

// Works out the wanted backends first, then matches them by text with the present entries. A
// reload also drops what the control socket added or removed; a new answer for a name leaves those
// changes alone.
void BackendPool::Rebuild(bool reload) {
    std::vector<std::shared_ptr<const RegionBackend>> desired;
    auto named = [&desired](const std::string& text) {
        return std::any_of(desired.begin(), desired.end(),
                           [&](const auto& backend) { return backend->text == text; });
    };
    for (const std::shared_ptr<const RegionBackend>& backend : configured_) {
        auto name = names_.find(backend->text);
        // A name without any answer stands in the list as itself; Choose passes over it, and
        // Status shows it as unresolved.
        if (name == names_.end() || name->second.backends.empty()) {
            desired.push_back(backend);
            continue;
        }
        for (const std::shared_ptr<const RegionBackend>& resolved : name->second.backends) {
            if (!named(resolved->text)) desired.push_back(resolved);
        }
    }
    std::vector<std::shared_ptr<BackendEntry>> entries;
    entries.reserve(desired.size());
    for (const std::shared_ptr<const RegionBackend>& backend : desired) {
        auto kept = std::find_if(entries_.begin(), entries_.end(),
                                 [&](const auto& entry) { return entry->Text() == backend->text; });
        // An entry whose text is still wanted is reused, so its counters, failure marks and
        // draining survive. One no longer wanted leaves the list, but its claims keep it alive
        // until they end.
        std::shared_ptr<BackendEntry> entry =
            kept != entries_.end() ? *kept : std::make_shared<BackendEntry>(backend->text);
        // New conversations take the new timeouts and limits; live ones keep theirs.
        entry->backend_ = backend;
        // With max-fails 0 no connect failure marks a backend down, so a mark left from earlier
        // settings is lifted as well.
        if (maxFails_ == 0) entry->downUntil_ = {};
        if (reload) {
            // Only the draining that came with a removal is undone; draining set through
            // SetDraining outlasts a reload.
            if (entry->removed_) entry->draining_ = false;
            entry->added_ = false;
            entry->removed_ = false;
        }
        entries.push_back(std::move(entry));
    }
    // A new answer keeps what the control socket added.
    for (const std::shared_ptr<BackendEntry>& entry : entries_) {
        if (!reload && entry->added_ && !named(entry->Text())) entries.push_back(entry);
    }
    entries_ = std::move(entries);
    cursor_ = entries_.empty() ? 0 : cursor_ % entries_.size();
}

void BackendPool::SetResolved(const std::string& name,
                              std::vector<std::shared_ptr<const RegionBackend>> backends) {
    std::lock_guard lock(mutex_);
    auto found = names_.find(name);
    // An answer may arrive after a reload has dropped its name; it is then ignored.
    if (found == names_.end()) return;
    found->second.backends = std::move(backends);
    found->second.resolved = true;
    Rebuild(false);
}

void BackendPool::NoteResolveFailed(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto found = names_.find(name);
    // Only counted: the backends of the last answer stay in use.
    if (found != names_.end()) ++found->second.failures;
}

std::vector<BackendNameStatus> BackendPool::Names() {
    std::lock_guard lock(mutex_);
    std::vector<BackendNameStatus> all;
    // Walks configured_ rather than names_, so that the names come in configured order; backends
    // that need no lookup are skipped.
    for (const std::shared_ptr<const RegionBackend>& backend : configured_) {
        auto found = names_.find(backend->text);
        if (found == names_.end()) continue;
        all.push_back({found->first, found->second.resolved, found->second.backends.size(),
                       found->second.failures});
    }
    return all;
}

// Looks at the entries of one tier, beginning at the cursor, and returns the index of the one to
// use or NoEntry. Entries passed over as down are not lost: failedFirst collects the one whose
// last failure is oldest, across all the calls Claim makes, as its last resort.
size_t BackendPool::Choose(Clock::time_point now, std::span<const BackendEntry* const> tried,
                           uint32_t tier, size_t& failedFirst) {
    const size_t count = entries_.size();
    size_t chosen = NoEntry;
    int64_t totalWeight = 0;
    for (size_t step = 0; step < count; ++step) {
        size_t at = (cursor_ + step) % count;
        BackendEntry& entry = *entries_[at];
        if (TierOf(*entry.backend_) != tier || Unresolved(*entry.backend_) || entry.draining_ ||
            std::find(tried.begin(), tried.end(), &entry) != tried.end())
            continue;
        if (now < entry.downUntil_ || (checking_ && !entry.check_.up)) {
            if (failedFirst == NoEntry ||
                entry.lastFailedAt_ < entries_[failedFirst]->lastFailedAt_)
                failedFirst = at;
            continue;
        }
        const int64_t weight = entry.backend_->weight;
        if (balance_ == RegionBalance::RoundRobin) {
            // Smooth weighted round robin: each gains its weight, the one
            // ahead is chosen and falls back by all of them.
            entry.currentWeight_ += weight;
            // With A of weight 2 and B of weight 1, both at 0: they rise to 2 and 1, A is chosen
            // and falls to -1; then 1 and 2, B is chosen and falls to -1; then 3 and 0, A is
            // chosen and both are at 0 again. The order is A, B, A.
            totalWeight += weight;
            if (chosen == NoEntry || entry.currentWeight_ > entries_[chosen]->currentWeight_)
                chosen = at;
            continue;
        }
        // The fewest conversations for its weight, counting the new one;
        // the first of equals after the cursor wins, so that ties go round.
        if (chosen == NoEntry) {
            chosen = at;
            continue;
        }
        const BackendEntry& best = *entries_[chosen];
        int64_t mine = entry.conversations.load(std::memory_order_relaxed) + 1;
        int64_t theirs = best.conversations.load(std::memory_order_relaxed) + 1;
        // Compares conversations per weight by cross-multiplying, without rounding. With 5
        // conversations at weight 2 against 3 at weight 1, it is 6 * 1 < 4 * 2, so the first wins.
        // Equal shares leave the earlier choice standing.
        if (mine * best.backend_->weight < theirs * weight) chosen = at;
    }
    // totalWeight stays 0 unless the balance is round robin, so this changes nothing for the other
    // one.
    if (chosen != NoEntry) entries_[chosen]->currentWeight_ -= totalWeight;
    return chosen;
}

// Tries the tiers from lowest to highest and stops at the first that yields an entry, so backups
// serve only when no earlier tier can. Null when nothing is left; with orDown, a backend marked
// down is used before giving up, but never a draining, unresolved or already tried one.
std::shared_ptr<BackendClaim> BackendPool::Claim(std::span<const BackendEntry* const> tried,
                                                 bool orDown) {
    std::lock_guard lock(mutex_);
    Forget();
    Clock::time_point now = now_();
    std::vector<uint32_t> tiers;
    for (const std::shared_ptr<BackendEntry>& entry : entries_)
        tiers.push_back(TierOf(*entry->backend_));
    std::sort(tiers.begin(), tiers.end());
    tiers.erase(std::unique(tiers.begin(), tiers.end()), tiers.end());
    size_t failedFirst = NoEntry;
    size_t chosen = NoEntry;
    for (size_t i = 0; i < tiers.size() && chosen == NoEntry; ++i)
        chosen = Choose(now, tried, tiers[i], failedFirst);
    if (chosen == NoEntry && orDown) chosen = failedFirst;
    if (chosen == NoEntry) return nullptr;
    cursor_ = (chosen + 1) % entries_.size();
    // Made while mutex_ is held, so the next Claim already counts this conversation and Forget
    // cannot drop the entry in between.
    return std::make_shared<BackendClaim>(entries_[chosen], entries_[chosen]->backend_);
}

// A removed entry stays listed until its last conversation ends. Nothing wakes the pool at that
// moment; the entry goes at the next call that runs this.
void BackendPool::Forget() {
    std::erase_if(entries_, [](const std::shared_ptr<BackendEntry>& entry) {
        return entry->removed_ && entry->conversations.load(std::memory_order_relaxed) == 0;
    });
    cursor_ = entries_.empty() ? 0 : cursor_ % entries_.size();
}

bool BackendPool::Add(std::shared_ptr<const RegionBackend> backend) {
    std::lock_guard lock(mutex_);
    for (const std::shared_ptr<BackendEntry>& entry : entries_) {
        if (entry->Text() != backend->text) continue;
        // A backend still finishing its conversations after a removal is taken back with its
        // counters, instead of being listed twice.
        if (!entry->removed_) return false;
        entry->removed_ = false;
        entry->draining_ = false;
        entry->backend_ = std::move(backend);
        return true;
    }
    auto entry = std::make_shared<BackendEntry>(backend->text);
    entry->backend_ = std::move(backend);
    entry->added_ = true;
    entries_.push_back(std::move(entry));
    return true;
}

bool BackendPool::Remove(std::string_view text, std::string& why) {
    std::lock_guard lock(mutex_);
    auto found = std::find_if(entries_.begin(), entries_.end(), [&](const auto& entry) {
        return entry->Text() == text && !entry->removed_;
    });
    if (found == entries_.end()) {
        why = "no backend " + std::string(text);
        return false;
    }
    size_t left = std::count_if(entries_.begin(), entries_.end(),
                                [](const auto& entry) { return !entry->removed_; });
    // The entry found is itself not removed, so a count of one means it is the last.
    if (left == 1) {
        why = "backend " + std::string(text) + " is the last one; add another first";
        return false;
    }
    (*found)->removed_ = true;
    (*found)->draining_ = true;
    Forget();
    return true;
}

// As a window from the first failure: max-fails of them within fail-timeout
// mark the backend down for fail-timeout. One marked down before and not
// yet back goes down again at its next failure.
void BackendPool::NoteConnectFailed(BackendEntry& entry) {
    entry.connectFailures.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(mutex_);
    Clock::time_point now = now_();
    entry.lastFailedAt_ = now;
    entry.lastFailure_ = std::chrono::system_clock::now();
    if (maxFails_ == 0) return;
    size_t fails = entry.recentFails_.load(std::memory_order_relaxed);
    // With max-fails 3 and fail-timeout 10 s, failures at 0, 4 and 9 s mark it down until 19 s,
    // while one at 12 s instead of 9 s opens a new window with a count of 1. Once the maximum is
    // reached the count no longer expires, so a failure at 20 s marks it down until 30 s.
    if (fails < maxFails_ && fails != 0 && now - entry.windowStart_ >= failTimeout_) fails = 0;
    if (fails == 0) entry.windowStart_ = now;
    ++fails;
    entry.recentFails_.store(fails, std::memory_order_relaxed);
    if (fails < maxFails_) return;
    entry.downUntil_ = now + failTimeout_;
    // Back only after rise checks in a row from here.
    entry.check_.passes = 0;
}

void BackendPool::ConfigureChecks(bool checking, unsigned rise, unsigned fall) {
    std::lock_guard lock(mutex_);
    checking_ = checking;
    rise_ = rise;
    fall_ = fall;
    if (checking) return;
    // Old results are cleared, so that checks turned on again later do not start from them.
    for (const std::shared_ptr<BackendEntry>& entry : entries_) {
        entry->check_ = {};
        entry->lastCheck_.clear();
    }
}

std::vector<CheckTarget> BackendPool::CheckTargets() {
    std::lock_guard lock(mutex_);
    Forget();
    std::vector<CheckTarget> targets;
    if (!checking_) return targets;
    for (const std::shared_ptr<BackendEntry>& entry : entries_) {
        // Draining backends are still checked, so their health is known when draining ends.
        if (entry->removed_ || Unresolved(*entry->backend_)) continue;
        targets.push_back({entry, entry->backend_});
    }
    return targets;
}

bool BackendPool::NoteCheck(BackendEntry& entry, bool passed, std::string result) {
    std::lock_guard lock(mutex_);
    // A check under way when checks were turned off may still report; its result is dropped.
    if (!checking_) return false;
    entry.lastCheck_ = std::move(result);
    entry.lastCheckAt_ = now_();
    entry.lastCheckWallAt_ = std::chrono::system_clock::now();
    bool changed = NoteCheckResult(entry.check_, passed, rise_, fall_);
    // Marked down by its connect failures: checks bring it back without
    // waiting out fail-timeout.
    bool markedDown =
        maxFails_ != 0 && entry.recentFails_.load(std::memory_order_relaxed) >= maxFails_;
    // NoteConnectFailed set passes to 0 when it marked the backend down, so these are passes since
    // then, even if the checks themselves never saw it down.
    if (passed && markedDown && entry.check_.passes >= rise_) {
        entry.recentFails_.store(0, std::memory_order_relaxed);
        entry.downUntil_ = {};
    }
    return changed;
}

void BackendPool::NoteConnected(BackendEntry& entry) {
    entry.connections.fetch_add(1, std::memory_order_relaxed);
    // The usual case, no failures to clear, is settled without the lock. Otherwise one success
    // wipes the count and the down mark, and the next failure opens a new window.
    if (entry.recentFails_.load(std::memory_order_relaxed) == 0) return;
    std::lock_guard lock(mutex_);
    entry.recentFails_.store(0, std::memory_order_relaxed);
    entry.downUntil_ = {};
}

std::shared_ptr<BackendEntry> BackendPool::Entry(std::string_view text) {
    std::lock_guard lock(mutex_);
    for (const std::shared_ptr<BackendEntry>& entry : entries_) {
        if (entry->Text() == text) return entry;
    }
    return nullptr;
}

bool BackendPool::SetDraining(std::string_view text, bool draining) {
    // Entry takes mutex_ itself, so it must return before the lock below is taken. The shared
    // pointer keeps the entry alive if it leaves the list in between.
    std::shared_ptr<BackendEntry> entry = Entry(text);
    if (!entry) return false;
    std::lock_guard lock(mutex_);
    // One being removed drains until it is gone.
    if (!entry->removed_) entry->draining_ = draining;
    return true;
}

std::vector<BackendStatus> BackendPool::Status() {
    std::lock_guard lock(mutex_);
    Forget();
    Clock::time_point now = now_();
    std::vector<BackendStatus> all;
    all.reserve(entries_.size());
    for (const std::shared_ptr<BackendEntry>& entry : entries_) {
        BackendStatus status;
        status.text = entry->Text();
        status.unresolved = Unresolved(*entry->backend_);
        status.checked = checking_;
        status.check = entry->check_;
        status.lastCheck = entry->lastCheck_;
        status.lastCheckAgo = now - entry->lastCheckAt_;
        status.lastCheckAt = entry->lastCheckWallAt_;
        // The same conditions by which Choose passes over an entry, apart from draining, which
        // takes precedence in state below.
        status.down =
            now < entry->downUntil_ || status.unresolved || (checking_ && !entry->check_.up);
        status.name = entry->backend_->name;
        status.weight = entry->backend_->weight;
        status.backup = entry->backend_->backup;
        status.change = entry->removed_ ? BackendChange::Removed
                        : entry->added_ ? BackendChange::Added
                                        : BackendChange::None;
        status.state = entry->draining_ ? BackendState::Draining
                       : status.down    ? BackendState::Down
                                        : BackendState::Up;
        status.conversations = entry->conversations.load(std::memory_order_relaxed);
        status.connections = entry->connections.load(std::memory_order_relaxed);
        status.connectFailures = entry->connectFailures.load(std::memory_order_relaxed);
        for (int i = 0; i < RegionFailureCount; ++i)
            status.failures[i] = entry->failures[i].load(std::memory_order_relaxed);
        status.lastFailure = entry->lastFailure_;
        all.push_back(std::move(status));
    }
    return all;
}

// Runs configure once for each new generation. The first check costs one atomic load; the second,
// under followMutex_, stops threads that waited there from configuring again. The generation is
// stored only after configure returns, so a thread that sees it also sees the finished settings.
// configure may call the methods that lock mutex_, as it is not held here.
void BackendPool::Follow(uint64_t generation, const std::function<void(BackendPool&)>& configure) {
    if (followed_.load(std::memory_order_acquire) == generation) return;
    std::lock_guard lock(followMutex_);
    if (followed_.load(std::memory_order_relaxed) == generation) return;
    configure(*this);
    followed_.store(generation, std::memory_order_release);
}

BackendPool& RegionBackendPool() {
    // Never destroyed: a conversation ending at exit still releases its claim.
    static BackendPool* pool = new BackendPool;
    pool->Follow(ConfigGeneration(), [](BackendPool& self) {
        std::shared_ptr<const HostConfig> config = CurrentConfig();
        const HostSettings& settings = config->settings;
        self.Configure(settings.regionBackends, settings.regionBalance, settings.regionMaxFails,
                       settings.regionFailTimeout);
        const RegionCheck& check = settings.regionCheck;
        self.ConfigureChecks(check.kind != RegionCheck::Kind::None, check.rise, check.fall);
    });
    return *pool;
}

}  // namespace plvk
