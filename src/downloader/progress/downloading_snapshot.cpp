// Speed, time left and chunk telemetry of the Downloading snapshots.
#include "downloader/progress/downloading_snapshot.hpp"

#include <limits>

namespace velmora {

// With 300 bytes done, 100 at the start, a total of 1000 and 2 seconds elapsed, 200 bytes were
// gained: the speed is 100 and 700 remaining bytes take 7 seconds.
TransferRate transfer_rate(std::uint64_t bytes_done, std::uint64_t bytes_at_start, std::uint64_t total,
                           std::chrono::nanoseconds elapsed) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    // Both differences are unsigned and would wrap to huge values if negative, hence the tests
    // before subtracting.
    const std::uint64_t gained = bytes_done > bytes_at_start ? bytes_done - bytes_at_start : 0;
    const double speed = seconds > 0 ? static_cast<double>(gained) / seconds : 0.0;
    const std::uint64_t remaining = bytes_done > total ? 0 : total - bytes_done;
    const double eta = speed > 0 ? static_cast<double>(remaining) / speed : std::numeric_limits<double>::infinity();
    return {speed, eta};
}

ProgressSnapshot downloading_snapshot(const std::vector<ChunkRange>& plan, const std::vector<std::uint64_t>& counters,
                                      std::uint64_t bytes_done, std::uint64_t total, TransferRate rate) {
    ProgressSnapshot s;
    s.status = DownloadStatus{DownloadStatus::Tag::Downloading};
    s.chunks.reserve(plan.size());
    // `counters` must have at least one entry per planned chunk, as the index is not checked.
    for (std::size_t i = 0; i < plan.size(); ++i) {
        // A counter above the chunk's size is passed on unclamped and counts as complete.
        s.chunks.push_back({i, counters[i], plan[i].size(), counters[i] >= plan[i].size()});
    }
    s.bytes_done = bytes_done;
    s.bytes_total = total;
    s.speed = rate.speed;
    s.eta_secs = rate.eta_secs;
    return s;
}

}  // namespace velmora
