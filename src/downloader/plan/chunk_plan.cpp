// Cuts the planned total into the attempt's chunk ranges.
#include "downloader/plan/chunk_plan.hpp"

namespace velmora {

// Every chunk starts at a multiple of one rounded-down size, so the ranges join without gaps.
std::vector<ChunkRange> plan_chunks(std::uint64_t total, bool ranges) {
    const std::uint64_t count = (ranges && total >= RANGED_CHUNK_COUNT) ? RANGED_CHUNK_COUNT : 1;
    const std::uint64_t chunk = total / count;
    std::vector<ChunkRange> plan;
    plan.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t start = i * chunk;
        // The last chunk takes the remainder: a total of 103 gives chunks of 20 and finally
        // 80-102.
        const std::uint64_t end = (i + 1 == count) ? total - 1 : (i + 1) * chunk - 1;
        plan.push_back({start, end});
    }
    return plan;
}

}  // namespace velmora
