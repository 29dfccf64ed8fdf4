// The chunk plan of an attempt: how the planned total is cut into byte ranges.
#pragma once

#include <cstdint>
#include <vector>

namespace velmora {

// Chunks when the server serves byte ranges; one otherwise.
inline constexpr std::uint64_t RANGED_CHUNK_COUNT = 5;

struct ChunkRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;  // inclusive
    std::uint64_t size() const { return end - start + 1; }
    bool operator==(const ChunkRange&) const = default;
};

// Five equal chunks (the last takes the remainder) when `ranges`, else one chunk. A file shorter
// than five bytes gets one chunk too: five chunks would leave empty ranges whose part files
// never exist, and assembly would fail on them. total must be above 0.
std::vector<ChunkRange> plan_chunks(std::uint64_t total, bool ranges);

}  // namespace velmora
