// The figures of the Downloading snapshots: speed and time left from the bytes and the elapsed
// time, and the chunk telemetry built from the plan and the counters.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "downloader/progress/downloading_snapshot.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

TEST(TransferRate, SpeedAndTimeLeft) {
    constexpr double INF = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::uint64_t done;
        std::uint64_t at_start;  // on disk when the transfer began
        std::uint64_t total;
        std::chrono::nanoseconds elapsed;
        double speed;
        double eta;
    };
    const Case cases[] = {
        {"zero elapsed: no speed yet, no end in sight", 500, 0, 1000, 0ns, 0.0, INF},
        {"zero speed: nothing received", 0, 0, 1000, 2s, 0.0, INF},
        {"half way after two seconds", 500, 0, 1000, 2s, 250.0, 2.0},
        // 5 GiB resumed at 68 %: 86 MB/s for 1 s, about 19 s left (it once showed 3.7 GB/s and 00:01).
        {"resumed: what was on disk is not speed", 3650722202 + 86000000, 3650722202, 5368709120, 1s, 86.0e6,
         (5368709120.0 - 3650722202.0 - 86.0e6) / 86.0e6},
        {"resumed, nothing new yet", 900, 900, 1000, 1s, 0.0, INF},
        {"nanosecond resolution", 3, 0, 6, 1500ms, 2.0, 1.5},
        {"exactly done", 1000, 0, 1000, 4s, 250.0, 0.0},
        {"past the total: nothing left to wait for", 1200, 0, 1000, 4s, 300.0, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TransferRate r = transfer_rate(c.done, c.at_start, c.total, c.elapsed);
        EXPECT_DOUBLE_EQ(r.speed, c.speed);
        if (std::isinf(c.eta)) {
            EXPECT_TRUE(std::isinf(r.eta_secs) && r.eta_secs > 0) << r.eta_secs;
        } else {
            EXPECT_DOUBLE_EQ(r.eta_secs, c.eta);
        }
    }
}

TEST(DownloadingSnapshot, OneTelemetryEntryPerChunkCompleteWhenItsBytesAreIn) {
    const std::vector<ChunkRange> plan = {{0, 9}, {10, 19}, {20, 32}};
    const auto s = downloading_snapshot(plan, {10, 4, 20}, 34, 33, {2.0, 0.0});
    EXPECT_EQ(s.status, DownloadStatus::Tag::Downloading);
    EXPECT_EQ(s.chunks, (std::vector<ChunkTelemetry>{{0, 10, 10, true}, {1, 4, 10, false}, {2, 20, 13, true}}));
    EXPECT_EQ(s.bytes_done, 34u);
    EXPECT_EQ(s.bytes_total, 33u);
    EXPECT_EQ(s.speed, 2.0);
    EXPECT_EQ(s.eta_secs, 0.0);
    EXPECT_FALSE(s.message.has_value());
}

}  // namespace
}  // namespace velmora
