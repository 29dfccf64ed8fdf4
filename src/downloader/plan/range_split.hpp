// Rebalancing a running transfer: which running range the free connections share and where it
// is cut, so that no slow or stalled connection holds the download back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "downloader/plan/chunk_plan.hpp"

namespace velmora {

// Connections at once; the first plan's ranges use them all.
inline constexpr std::size_t MAX_CONNECTIONS = RANGED_CHUNK_COUNT;
// A range is shared only when more than this is left of it ...
inline constexpr std::uint64_t SPLIT_MIN_BYTES = 1048576;
// ... and a free connection alone would take longer than this over the rest: below that, a new
// request costs more than it saves.
inline constexpr double SPLIT_MIN_SECONDS = 0.25;

// A shared range is cut in pieces of at least this much on average: smaller ones cost a request
// for little.
inline constexpr std::uint64_t SPLIT_MIN_PIECE = 262144;

struct SplitLimits {
    std::uint64_t min_bytes = SPLIT_MIN_BYTES;
    double min_seconds = SPLIT_MIN_SECONDS;
    std::uint64_t min_piece = SPLIT_MIN_PIECE;
};

// A range a connection is fetching.
struct RunningRange {
    std::uint64_t next = 0;  // the first byte its connection has not taken yet
    std::uint64_t end = 0;   // inclusive
    double speed = 0.0;      // recent bytes per second; 0: nothing arrived lately
    std::uint64_t remaining() const { return next > end ? 0 : end - next + 1; }
};

// The cut: the running range ends at `keep_end` (keep_end + 1 == next: it keeps nothing more and
// its request is abandoned), and each free connection taking part gets one of `given`, which
// follow each other in byte order up to the range's old end.
struct Split {
    std::size_t range = 0;  // index into the running ranges
    std::uint64_t keep_end = 0;
    std::vector<ChunkRange> given{};
};

// The running range that will finish last (remaining bytes over recent speed; a range with no
// recent speed finishes never) among those worth sharing: more than limits.min_bytes left, and
// more than limits.min_seconds of work for the fastest free connection. It is shared between
// its connection and as many free ones as leave each at least min_piece on average, in shares
// proportional to their speeds, so that all are expected to end together. `free_speeds` are the
// free connections' recent speeds (0: not known, taken as the fastest known one). nullopt when no
// range is worth sharing or no connection is free.
std::optional<Split> choose_split(const std::vector<RunningRange>& running, const std::vector<double>& free_speeds,
                                  SplitLimits limits = {});

}  // namespace velmora
