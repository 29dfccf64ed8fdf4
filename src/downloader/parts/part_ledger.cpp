// The ledger's lengths and its wake-ups.
#include "downloader/parts/part_ledger.hpp"

namespace velmora {

PartLedger::PartLedger(const std::vector<std::uint64_t>& initial)
    : count_(initial.size()), lengths_(std::make_unique<std::atomic<std::uint64_t>[]>(initial.size())) {
    for (std::size_t i = 0; i < count_; ++i) lengths_[i].store(initial[i]);
}

std::uint64_t PartLedger::length(std::size_t index) const {
    return index < count_ ? lengths_[index].load(std::memory_order_acquire) : 0;
}

std::vector<std::uint64_t> PartLedger::lengths() const {
    std::vector<std::uint64_t> out;
    out.reserve(count_);
    for (std::size_t i = 0; i < count_; ++i) out.push_back(length(i));
    return out;
}

std::uint64_t PartLedger::total() const {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < count_; ++i) sum += length(i);
    return sum;
}

void PartLedger::publish(std::size_t index, std::uint64_t length) {
    if (index >= count_) return;
    lengths_[index].store(length, std::memory_order_release);
    wake();
}

void PartLedger::wake() {
    {
        std::lock_guard lock(mutex_);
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
    changed_.wait(lock, [&] { return version_ != seen; });
    return version_;
}

}  // namespace velmora
