// PartLedger: how many bytes each part file of an attempt holds on disk, exactly as written. The
// chunk workers publish a part's new length after every successful write job; the attempt reads
// it for the progress figures, the bytes an attempt gained and what it leaves for the next one,
// and hashing while downloading follows it. A publication is one atomic store and a wake-up.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace velmora {

class PartLedger {
public:
    // The parts' lengths when the attempt begins, one per chunk.
    explicit PartLedger(const std::vector<std::uint64_t>& initial);

    std::size_t count() const { return count_; }
    std::uint64_t length(std::size_t index) const;
    std::vector<std::uint64_t> lengths() const;
    // The sum of every part's length.
    std::uint64_t total() const;
    // Records that part `index` now holds `length` bytes on disk.
    void publish(std::size_t index, std::uint64_t length);

    // Blocks until a publication newer than `seen` or wake(); returns the newest version.
    std::uint64_t wait_newer_than(std::uint64_t seen);
    std::uint64_t version() const;
    void wake();

private:
    std::size_t count_;
    std::unique_ptr<std::atomic<std::uint64_t>[]> lengths_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t version_ = 0;
};

}  // namespace velmora
