// The bounds of the range one chunk worker fills, shared with the attempt that may cut it short
// while it runs: the worker takes the bytes it receives through the claim, the attempt lowers the
// claim's end, and every byte is either taken by the worker or given to another, never both.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

namespace velmora {

class RangeClaim {
public:
    // `first` .. `end` (inclusive), the worker's next byte at `first`.
    RangeClaim(std::uint64_t first, std::uint64_t end) : first_(first), next_(first), end_(end) {}

    // A new request of the worker begins at `next` (what its part holds so far).
    void start_at(std::uint64_t next) {
        std::lock_guard lock(mutex_);
        next_ = next;
    }
    // Takes up to `n` bytes from the next one on; how many belong to the range.
    std::uint64_t take(std::uint64_t n) {
        std::lock_guard lock(mutex_);
        const std::uint64_t left = next_ > end_ ? 0 : end_ - next_ + 1;
        const std::uint64_t k = n < left ? n : left;
        next_ += k;
        return k;
    }
    std::uint64_t next() const {
        std::lock_guard lock(mutex_);
        return next_;
    }
    std::uint64_t end() const {
        std::lock_guard lock(mutex_);
        return end_;
    }
    bool complete() const {
        std::lock_guard lock(mutex_);
        return next_ > end_;
    }
    // Lowers the end to `end`, but never below the last byte taken nor below the range's first
    // byte. The new end when bytes were cut off (they are the caller's to give away from the new
    // end + 1 on), nullopt when nothing was.
    std::optional<std::uint64_t> cut(std::uint64_t end) {
        std::lock_guard lock(mutex_);
        std::uint64_t e = end;
        if (next_ > 0 && e < next_ - 1) e = next_ - 1;
        if (e < first_) e = first_;
        if (e >= end_) return std::nullopt;
        end_ = e;
        return e;
    }

private:
    mutable std::mutex mutex_;
    const std::uint64_t first_;
    std::uint64_t next_;
    std::uint64_t end_;
};

}  // namespace velmora
