/*
 * Counts conversations per source in two arrays allocated once: entries_ holds the sources, and
 * index_ is a hash table of slot numbers plus one, with 0 for none. Admit finds or inserts the
 * entry, refills its token bucket, moves its counts to the current period and only then judges the
 * limits; Release takes the conversation off again. Entries without a live conversation are linked
 * in an idle list, and a full table reuses the oldest of them. mutex_ guards entries, index and
 * list, while hashing needs only the fixed seed and is done before the lock.
 */
#include "plvk-host/base/source_table.h"

#include <algorithm>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <random>

namespace plvk {

// Made from zeroed memory and freed without a destructor, so its members must be trivial and valid
// as zero bytes.
struct SourceTable::Entry {
    int64_t refilledAt;  // when tokens was last brought up to date, on the clock
    std::array<unsigned char, 16> bytes;
    uint32_t live;
    float tokens;
    // Counts of the RecentWindow numbered period (on the clock) and of the
    // one before it.
    uint32_t period;
    uint32_t newNow;
    uint32_t newBefore;
    uint32_t refusedNow;
    uint32_t refusedBefore;
    uint32_t older;  // the idle list's neighbours, slots + 1
    uint32_t newer;
    uint32_t hash;
    unsigned char bits;
};

namespace {

constexpr unsigned char MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

int64_t Nanoseconds(SourceTable::Clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

// At 47 s on the clock the period is 4, and PeriodGone gives 0.7.
uint32_t PeriodOf(SourceTable::Clock::time_point at) {
    return static_cast<uint32_t>(at.time_since_epoch() / SourceTable::RecentWindow);
}

// How much of the current period has gone, 0 to 1.
double PeriodGone(SourceTable::Clock::time_point at) {
    auto into = at.time_since_epoch() % SourceTable::RecentWindow;
    return std::chrono::duration<double>(into) / SourceTable::RecentWindow;
}

// The count of about the last period: this one's, and the share of the one
// before that still falls within it.
uint32_t Recent(uint32_t now, uint32_t before, uint32_t entryPeriod, uint32_t period, double gone) {
    // With 4 now, 10 before and 0.7 gone, this is 4 + 3 = 7.
    if (entryPeriod == period)
        return now + static_cast<uint32_t>(std::lround(static_cast<double>(before) * (1 - gone)));
    // The entry was not touched since the period turned, so its current count is by now the
    // earlier one: 10 gives 3.
    if (entryPeriod + 1 == period)
        return static_cast<uint32_t>(std::lround(static_cast<double>(now) * (1 - gone)));
    return 0;
}

uint64_t Mixed(uint64_t z) {
    z ^= z >> 30;
    z *= 0xbf58476d1ce4e5b9ULL;
    z ^= z >> 27;
    z *= 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

template <class T>
T* ZeroedArray(size_t count) {
    void* block = std::calloc(count, sizeof(T));
    if (block == nullptr) throw std::bad_alloc();
    return static_cast<T*>(block);
}

}  // namespace

SourceKey SourceKeyOf(const asio::ip::address& address, unsigned ipv6Bits) {
    SourceKey key;
    // is_v4 is asked first because to_v6 throws for an IPv4 address.
    if (address.is_v4() || address.to_v6().is_v4_mapped()) {
        auto four =
            address.is_v4()
                ? address.to_v4().to_bytes()
                : asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_bytes();
        std::memcpy(key.bytes.data(), MappedPrefix, sizeof MappedPrefix);
        std::copy(four.begin(), four.end(), key.bytes.begin() + 12);
        key.bits = 32;
        return key;
    }
    unsigned bits = std::min(ipv6Bits, 128U);
    key.bytes = address.to_v6().to_bytes();
    for (unsigned at = 0; at < 16; ++at) {
        // With 60 bits, byte 7 keeps 4: 0xff00 >> 4 is 0xff0, whose low byte is the mask 0xf0.
        // Later bytes keep 0 and are cleared, so addresses of one prefix give equal keys.
        unsigned kept = bits > at * 8 ? std::min(bits - at * 8, 8U) : 0;
        key.bytes[at] &= static_cast<unsigned char>(0xff00U >> kept);
    }
    key.bits = static_cast<unsigned char>(bits);
    return key;
}

std::string SourceKeyText(const SourceKey& key) {
    // An IPv6 key may have 32 bits too, but its bytes past the fourth are then zero and cannot
    // match the mapped prefix.
    if (key.bits == 32 && std::memcmp(key.bytes.data(), MappedPrefix, sizeof MappedPrefix) == 0) {
        asio::ip::address_v4::bytes_type four;
        std::copy(key.bytes.begin() + 12, key.bytes.end(), four.begin());
        return asio::ip::address_v4(four).to_string();
    }
    return asio::ip::address_v6(key.bytes).to_string() + "/" + std::to_string(key.bits);
}

void SourceTable::Freed::operator()(void* block) const {
    std::free(block);  // NOLINT(cppcoreguidelines-no-malloc): zero pages from calloc
}

// The clamp keeps twice the capacity, rounded up to a power of two, within 32 bits. A capacity of
// 1000 gives 2048 cells and the mask 2047; as at least half of the cells stay empty, a probe loop
// meets an empty one and ends.
SourceTable::SourceTable(size_t capacity)
    : capacity_(static_cast<uint32_t>(std::clamp<size_t>(capacity, 1, UINT32_MAX / 4))),
      mask_(static_cast<uint32_t>(std::bit_ceil(2 * static_cast<uint64_t>(capacity_))) - 1),
      seed_((static_cast<uint64_t>(std::random_device()()) << 32) | std::random_device()()) {
    entries_.reset(ZeroedArray<Entry>(capacity_));
    index_.reset(ZeroedArray<uint32_t>(static_cast<size_t>(mask_) + 1));
}

SourceTable::~SourceTable() = default;

uint32_t SourceTable::HashOf(const SourceKey& key) const {
    uint64_t high = 0;
    uint64_t low = 0;
    std::memcpy(&high, key.bytes.data(), 8);
    std::memcpy(&low, key.bytes.data() + 8, 8);
    return static_cast<uint32_t>(Mixed(Mixed(Mixed(high ^ seed_) ^ low) ^ key.bits));
}

uint32_t SourceTable::Find(const SourceKey& key, uint32_t hash) const {
    for (uint32_t cell = hash & mask_; index_[cell] != 0; cell = (cell + 1) & mask_) {
        const Entry& entry = entries_[index_[cell] - 1];
        if (entry.hash == hash && entry.bits == key.bits && entry.bytes == key.bytes)
            return index_[cell];
    }
    return 0;
}

// Linear probing's deletion without tombstones: each entry behind the hole
// that may move back into it does, so that no probe run is broken.
void SourceTable::Unindex(uint32_t slot) {
    // The entry's hash must still be intact here, so Insert calls this before it overwrites the
    // slot.
    uint32_t hole = entries_[slot].hash & mask_;
    while (index_[hole] != slot + 1) hole = (hole + 1) & mask_;
    for (uint32_t next = (hole + 1) & mask_; index_[next] != 0; next = (next + 1) & mask_) {
        uint32_t home = entries_[index_[next] - 1].hash & mask_;
        // An entry stays if its home lies after the hole. With the hole at 5 and next at 7, a home
        // of 6 gives 1 < 2 and stays, while a home of 4 gives 3 and moves to 5. The masked
        // differences hold across the wrap.
        if (((next - home) & mask_) < ((next - hole) & mask_)) continue;
        index_[hole] = index_[next];
        hole = next;
    }
    index_[hole] = 0;
}

// Adds at the newest end; the entry must not be linked already.
void SourceTable::LinkIdle(uint32_t slot) {
    Entry& entry = entries_[slot];
    entry.older = idleNewest_;
    entry.newer = 0;
    if (idleNewest_ != 0) entries_[idleNewest_ - 1].newer = slot + 1;
    idleNewest_ = slot + 1;
    if (idleOldest_ == 0) idleOldest_ = slot + 1;
}

// Where a neighbour is absent, the list's own end is updated instead. The entry must be linked:
// with both links 0 it is taken for the only one and the list is emptied.
void SourceTable::UnlinkIdle(uint32_t slot) {
    Entry& entry = entries_[slot];
    (entry.older != 0 ? entries_[entry.older - 1].newer : idleOldest_) = entry.newer;
    (entry.newer != 0 ? entries_[entry.newer - 1].older : idleNewest_) = entry.older;
    entry.older = entry.newer = 0;
}

// A fresh entry for key, idle and with a full bucket; 0 when every source
// in the table has a live conversation.
uint32_t SourceTable::Insert(const SourceKey& key, uint32_t hash, Clock::time_point now) {
    uint32_t slot = 0;
    if (used_ < capacity_) {
        slot = used_++;
    } else {
        // The one seen least recently: its bucket has refilled the most, so
        // forgetting it gives its source the least it did not have.
        if (idleOldest_ == 0) return 0;
        slot = idleOldest_ - 1;
        UnlinkIdle(slot);
        Unindex(slot);
    }
    Entry& entry = entries_[slot];
    entry = Entry{};
    entry.bytes = key.bytes;
    entry.bits = key.bits;
    entry.hash = hash;
    entry.refilledAt = Nanoseconds(now);
    // Infinity stands for a full bucket whose size is not known here; under a rate, Refill cuts it
    // to the burst.
    entry.tokens = std::numeric_limits<float>::infinity();
    entry.period = PeriodOf(now);
    uint32_t cell = hash & mask_;
    while (index_[cell] != 0) cell = (cell + 1) & mask_;
    index_[cell] = slot + 1;
    LinkIdle(slot);
    return slot + 1;
}

namespace {

// An entry's bucket, refilled for the time gone; without a rate it is
// always full, whatever burst a later rate brings.
template <class Entry>
void Refill(Entry& entry, const SourceLimits& limits, int64_t now) {
    if (limits.perSecond == 0) {
        entry.tokens = std::numeric_limits<float>::infinity();
    } else {
        // A now earlier than refilledAt counts as no time gone. At 5 a second, 0.5 tokens and 300
        // ms give 2.
        double gone = static_cast<double>(std::max<int64_t>(now - entry.refilledAt, 0)) / 1e9;
        double tokens = static_cast<double>(entry.tokens) + gone * limits.perSecond;
        // A burst of 0 counts as 1, as the bucket could otherwise never hold the whole token that
        // Admit asks for.
        double room = std::max<uint32_t>(limits.burst, 1);
        entry.tokens = static_cast<float>(std::min(tokens, room));
    }
    entry.refilledAt = now;
}

template <class Entry>
void MoveToPeriod(Entry& entry, uint32_t period) {
    if (entry.period == period) return;
    // Counts of 6 in period 4 become the earlier ones in period 5, but are dropped if the entry is
    // next touched in 6 or later.
    bool next = entry.period + 1 == period;
    entry.newBefore = next ? entry.newNow : 0;
    entry.refusedBefore = next ? entry.refusedNow : 0;
    entry.newNow = entry.refusedNow = 0;
    entry.period = period;
}

}  // namespace

SourceVerdict SourceTable::Admit(const SourceKey& key, const SourceLimits& limits,
                                 Clock::time_point now) {
    uint32_t hash = HashOf(key);
    std::lock_guard lock(mutex_);
    uint32_t found = Find(key, hash);
    // A fresh entry has no live conversation and at least one token, so it passes both limits; a
    // refused source therefore never pushes another one out.
    if (found == 0) found = Insert(key, hash, now);
    // No entry is kept, so Release must not follow: if the source had got one since, that would
    // take off a conversation it did count.
    if (found == 0) {
        uncounted_.fetch_add(1, std::memory_order_relaxed);
        return SourceVerdict::Uncounted;
    }
    uint32_t slot = found - 1;
    Entry& entry = entries_[slot];
    Refill(entry, limits, Nanoseconds(now));
    MoveToPeriod(entry, PeriodOf(now));
    std::optional<SourceVerdict> refusal;
    // The live limit is judged first, and a refusal costs no token.
    if (limits.conversations != 0 && entry.live >= limits.conversations) {
        refusal = SourceVerdict::TooMany;
    } else if (entry.tokens < 1) {
        refusal = SourceVerdict::TooFast;
    }
    if (refusal) {
        ++entry.refusedNow;
        // Seen now: a source that keeps knocking is the last to be forgotten.
        if (entry.live == 0) {
            UnlinkIdle(slot);
            LinkIdle(slot);
        }
        return *refusal;
    }
    entry.tokens -= 1;
    if (entry.live++ == 0) UnlinkIdle(slot);
    ++entry.newNow;
    return SourceVerdict::Admitted;
}

void SourceTable::Release(const SourceKey& key) {
    uint32_t hash = HashOf(key);
    std::lock_guard lock(mutex_);
    uint32_t found = Find(key, hash);
    if (found == 0 || entries_[found - 1].live == 0) return;
    // The last conversation to end puts the source at the newest end, its bucket and recent counts
    // kept.
    if (--entries_[found - 1].live == 0) LinkIdle(found - 1);
}

std::vector<SourceFigures> SourceTable::Busiest(size_t most, Clock::time_point now) const {
    uint32_t period = PeriodOf(now);
    double gone = PeriodGone(now);
    std::vector<SourceFigures> all;
    {
        // Only the copying is done under the lock, so sorting holds up no Admit.
        std::lock_guard lock(mutex_);
        for (uint32_t slot = 0; slot < used_; ++slot) {
            const Entry& entry = entries_[slot];
            SourceFigures figures{
                SourceKey{entry.bytes, entry.bits}, entry.live,
                Recent(entry.newNow, entry.newBefore, entry.period, period, gone),
                Recent(entry.refusedNow, entry.refusedBefore, entry.period, period, gone)};
            if (figures.conversations != 0 || figures.recentNew != 0 || figures.recentRefused != 0)
                all.push_back(figures);
        }
    }
    auto byLive = [](const SourceFigures& a, const SourceFigures& b) {
        if (a.conversations != b.conversations) return a.conversations > b.conversations;
        return a.recentNew + a.recentRefused > b.recentNew + b.recentRefused;
    };
    // Refusals count as tries: a source held back by its rate shows.
    auto byTries = [](const SourceFigures& a, const SourceFigures& b) {
        return a.recentNew + a.recentRefused > b.recentNew + b.recentRefused;
    };
    if (all.size() > most) {
        auto rest = all.begin() + static_cast<ptrdiff_t>(most);
        std::nth_element(all.begin(), rest, all.end(), byLive);
        // With most at 10 and 25 sources, the first 10 are those with the most live conversations
        // and the next 10 those with the most tries among the other 15; with 13 sources the
        // remaining 3 are all kept.
        size_t fast = std::min<size_t>(most, static_cast<size_t>(all.end() - rest));
        std::nth_element(rest, rest + static_cast<ptrdiff_t>(fast), all.end(), byTries);
        all.resize(most + fast);
    }
    std::sort(all.begin(), all.end(), byLive);
    return all;
}

size_t SourceTable::Capacity() const {
    return capacity_;
}

// Never falls, since an evicted slot is filled again at once.
size_t SourceTable::Tracked() const {
    std::lock_guard lock(mutex_);
    return used_;
}

uint64_t SourceTable::Uncounted() const {
    return uncounted_.load(std::memory_order_relaxed);
}

size_t SourceTable::Bytes() const {
    return sizeof *this + static_cast<size_t>(capacity_) * sizeof(Entry) +
           (static_cast<size_t>(mask_) + 1) * sizeof(uint32_t);
}

}  // namespace plvk
