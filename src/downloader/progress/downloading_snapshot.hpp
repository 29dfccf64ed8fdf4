// The Downloading snapshots of an attempt: how often they are published, the speed and time
// left they show, and the chunk telemetry they carry.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "downloader/plan/chunk_plan.hpp"
#include "downloader/progress/progress.hpp"

namespace velmora {

// Least time between two Downloading snapshots of an attempt.
inline constexpr std::chrono::milliseconds SNAPSHOT_INTERVAL{250};

struct TransferRate {
    double speed = 0.0;     // bytes per second
    double eta_secs = 0.0;  // seconds left at that speed; infinity while the speed is 0
    bool operator==(const TransferRate&) const = default;
};

// The average speed of a transfer that has run for `elapsed` and the time left for the rest of
// `total` at that speed. `bytes_done` counts what was on disk when it began (`bytes_at_start`);
// those bytes did not arrive in that time, so the speed leaves them out. Zero elapsed time gives
// speed 0; bytes beyond the total leave nothing to wait for.
TransferRate transfer_rate(std::uint64_t bytes_done, std::uint64_t bytes_at_start, std::uint64_t total,
                           std::chrono::nanoseconds elapsed);

// A Downloading snapshot: one ChunkTelemetry per planned chunk (counters[i] bytes of chunk i on
// disk), no message.
ProgressSnapshot downloading_snapshot(const std::vector<ChunkRange>& plan, const std::vector<std::uint64_t>& counters,
                                      std::uint64_t bytes_done, std::uint64_t total, TransferRate rate);

}  // namespace velmora
