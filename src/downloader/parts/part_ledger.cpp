// The ledger's lengths, ranges and wake-ups.
#include "downloader/parts/part_ledger.hpp"

namespace velmora {

// Keeps a length and an optional range per part under one mutex, with a version counter that lets
// a thread sleep until something changes. publish(), add(), set_end() and wake() raise the version
// under the lock and notify after releasing it. A waiter passes the version it last saw to
// wait_newer_than(), then reads what it needs. Entries are only appended, so an index stays valid.
PartLedger::PartLedger(const std::vector<std::uint64_t>& initial) {
    for (auto n : initial) entries_.push_back({n, std::nullopt});
}

PartLedger::PartLedger(const std::vector<ChunkRange>& ranges, const std::vector<std::uint64_t>& initial) {
    // The ranges set the number of entries: a missing length counts as 0 and surplus lengths are
    // ignored.
    for (std::size_t i = 0; i < ranges.size(); ++i)
        entries_.push_back({i < initial.size() ? initial[i] : 0, ranges[i]});
}

std::size_t PartLedger::count() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::uint64_t PartLedger::length(std::size_t index) const {
    std::lock_guard lock(mutex_);
    return index < entries_.size() ? entries_[index].length : 0;
}

std::vector<std::uint64_t> PartLedger::lengths() const {
    std::lock_guard lock(mutex_);
    std::vector<std::uint64_t> out;
    out.reserve(entries_.size());
    for (const auto& e : entries_) out.push_back(e.length);
    return out;
}

std::uint64_t PartLedger::total() const {
    std::lock_guard lock(mutex_);
    std::uint64_t sum = 0;
    for (const auto& e : entries_) sum += e.length;
    return sum;
}

void PartLedger::publish(std::size_t index, std::uint64_t length) {
    {
        std::lock_guard lock(mutex_);
        // An unknown index leaves before the version rises, so no waiter wakes.
        if (index >= entries_.size()) return;
        entries_[index].length = length;
        ++version_;
    }
    changed_.notify_all();
}

std::size_t PartLedger::add(ChunkRange range) {
    std::size_t index = 0;
    {
        std::lock_guard lock(mutex_);
        index = entries_.size();
        entries_.push_back({0, range});
        ++version_;
    }
    changed_.notify_all();
    return index;
}

void PartLedger::set_end(std::size_t index, std::uint64_t end) {
    {
        std::lock_guard lock(mutex_);
        if (index >= entries_.size() || !entries_[index].range) return;
        entries_[index].range->end = end;
        ++version_;
    }
    changed_.notify_all();
}

std::optional<ChunkRange> PartLedger::range(std::size_t index) const {
    std::lock_guard lock(mutex_);
    return index < entries_.size() ? entries_[index].range : std::nullopt;
}

std::optional<std::pair<std::size_t, ChunkRange>> PartLedger::holding(std::uint64_t offset) const {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const auto& r = entries_[i].range;
        // Both ends are inclusive: a range of 0 to 99 holds byte 99 but not 100.
        if (r && r->start <= offset && offset <= r->end) return std::make_pair(i, *r);
    }
    return std::nullopt;
}

void PartLedger::wake() {
    {
        std::lock_guard lock(mutex_);
        // Without a new version, a notified waiter would find its condition still false and sleep
        // on.
        ++version_;
    }
    changed_.notify_all();
}

std::uint64_t PartLedger::version() const {
    std::lock_guard lock(mutex_);
    return version_;
}

std::uint64_t PartLedger::wait_newer_than(std::uint64_t seen) {
    std::unique_lock lock(mutex_);
    // The condition is tested before sleeping, so a change made earlier is not missed: with seen 4
    // and version 6 it returns 6 at once, covering both changes.
    changed_.wait(lock, [&] { return version_ != seen; });
    return version_;
}

}  // namespace velmora
