// PartLedger: how many bytes each part file of an attempt holds on disk, exactly as written, and
// the range of the file each part holds. The chunk workers publish a part's new length after
// every successful write job; the attempt reads it for the progress figures, the bytes an
// attempt gained and what it leaves for the next one, and adds the parts that splits make;
// hashing while downloading follows it in byte order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "downloader/plan/chunk_plan.hpp"

namespace velmora {

class PartLedger {
public:
    // The parts' lengths when the attempt begins, one per chunk; their ranges are not known.
    explicit PartLedger(const std::vector<std::uint64_t>& initial);
    // The same, with the range each part holds.
    PartLedger(const std::vector<ChunkRange>& ranges, const std::vector<std::uint64_t>& initial);

    std::size_t count() const;
    std::uint64_t length(std::size_t index) const;
    std::vector<std::uint64_t> lengths() const;
    // The sum of every part's length.
    std::uint64_t total() const;
    // Records that part `index` now holds `length` bytes on disk.
    void publish(std::size_t index, std::uint64_t length);

    // A new part, empty, holding `range`; its index.
    std::size_t add(ChunkRange range);
    // Part `index`'s range now ends at `end` (a split cut it short).
    void set_end(std::size_t index, std::uint64_t end);
    // Part `index`'s range; nullopt when not known.
    std::optional<ChunkRange> range(std::size_t index) const;
    // The part whose range holds byte `offset`, with that range; nullopt when none is known.
    std::optional<std::pair<std::size_t, ChunkRange>> holding(std::uint64_t offset) const;

    // Blocks until a publication newer than `seen` or wake(); returns the newest version.
    std::uint64_t wait_newer_than(std::uint64_t seen);
    std::uint64_t version() const;
    void wake();

private:
    struct Entry {
        std::uint64_t length = 0;
        std::optional<ChunkRange> range{};
    };
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Entry> entries_;
    std::uint64_t version_ = 0;
};

}  // namespace velmora
