// Clients counted by source for the per-source limits: live conversations
// and new ones a second (a token bucket), in a table of fixed size whatever
// the number of distinct sources. A source is an IPv4 address or an IPv6
// prefix.
#pragma once

#include <array>
#include <asio/ip/address.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace plvk {

struct SourceKey {
    std::array<unsigned char, 16> bytes{};  // IPv4 as ::ffff:a.b.c.d
    // 32 for IPv4; the prefix length for IPv6, so that keys taken under two
    // prefix lengths (before and after a reload) never meet.
    unsigned char bits = 0;
    bool operator==(const SourceKey&) const = default;
};

// address's source: IPv4 (an IPv4-mapped IPv6 address is IPv4), or the
// first ipv6Bits (1 to 128) of IPv6.
SourceKey SourceKeyOf(const asio::ip::address& address, unsigned ipv6Bits);
// "192.0.2.7", "2001:db8::/64".
std::string SourceKeyText(const SourceKey& key);

// 0 in any field: no limit of that kind.
struct SourceLimits {
    uint32_t conversations = 0;  // live at once
    uint32_t perSecond = 0;      // new conversations a second, on average
    uint32_t burst = 1;          // new conversations at once after a quiet spell; at least 1
};

enum class SourceVerdict : uint8_t {
    Admitted,
    TooMany,    // at its live-conversation limit
    TooFast,    // over its rate, the burst spent
    Uncounted,  // admitted, though the table is full of sources with live conversations
};

struct SourceFigures {
    SourceKey key;
    uint32_t conversations = 0;
    uint32_t recentNew = 0;      // new conversations admitted in about the last RecentWindow
    uint32_t recentRefused = 0;  // refused by the limits in about the last RecentWindow
};

class SourceTable {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds RecentWindow{10};

    // Room for capacity sources (at least one), taken from the system as
    // zero pages: memory becomes resident only as sources come.
    explicit SourceTable(size_t capacity);
    ~SourceTable();
    SourceTable(const SourceTable&) = delete;
    SourceTable& operator=(const SourceTable&) = delete;

    // One new conversation from key: counted unless the limits refuse it.
    // A full table forgets the source seen least recently of those with no
    // live conversation; when every one has some, the newcomer is admitted
    // uncounted (see the .cpp). Any thread.
    SourceVerdict Admit(const SourceKey& key, const SourceLimits& limits, Clock::time_point now);
    // The end of a conversation Admit counted. Any thread.
    void Release(const SourceKey& key);

    // Up to most sources with the most live conversations and up to most
    // with the most new ones lately, together, by live conversations then
    // by new ones; sources with nothing live or recent are left out.
    std::vector<SourceFigures> Busiest(size_t most, Clock::time_point now) const;

    size_t Capacity() const;
    size_t Tracked() const;  // sources in the table now
    // Admissions uncounted because the table was full of live sources.
    uint64_t Uncounted() const;
    // What the table holds of the system's memory at most, whatever comes.
    size_t Bytes() const;

private:
    struct Entry;
    struct Freed {
        void operator()(void* block) const;
    };

    uint32_t HashOf(const SourceKey& key) const;
    // The slot of key (slot + 1), or 0.
    uint32_t Find(const SourceKey& key, uint32_t hash) const;
    uint32_t Insert(const SourceKey& key, uint32_t hash, Clock::time_point now);
    void Unindex(uint32_t slot);
    void LinkIdle(uint32_t slot);
    void UnlinkIdle(uint32_t slot);

    // One lock for the whole table: it is taken once at accept and once at
    // close, never per request.
    mutable std::mutex mutex_;
    std::unique_ptr<Entry[], Freed> entries_;
    // Open addressing, linear probing, at most half full: each cell a slot
    // of entries_ + 1, or 0.
    std::unique_ptr<uint32_t[], Freed> index_;
    uint32_t capacity_ = 0;
    uint32_t mask_ = 0;
    uint32_t used_ = 0;  // slots ever taken; past capacity_ one is taken back
    // The sources without a live conversation, least recently seen first:
    // slots + 1, 0 for none.
    uint32_t idleOldest_ = 0;
    uint32_t idleNewest_ = 0;
    // Secret, so that no client can choose sources that share a probe run.
    uint64_t seed_ = 0;
    std::atomic<uint64_t> uncounted_{0};
};

// A conversation counted by a table: released when the hold goes. The table
// outlives every hold of its own.
class SourceHold {
public:
    SourceHold(SourceTable& table, const SourceKey& key) : table_(table), key_(key) {}
    ~SourceHold() {
        table_.Release(key_);
    }
    SourceHold(const SourceHold&) = delete;
    SourceHold& operator=(const SourceHold&) = delete;

    const SourceKey& Key() const {
        return key_;
    }

private:
    SourceTable& table_;
    SourceKey key_;
};

}  // namespace plvk
