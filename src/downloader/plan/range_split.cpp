// The split rule of a running transfer.
#include "downloader/plan/range_split.hpp"

#include <algorithm>
#include <limits>

namespace velmora {

namespace {

double finish_time(const RunningRange& r) {
    if (r.speed <= 0) return std::numeric_limits<double>::infinity();
    return static_cast<double>(r.remaining()) / r.speed;
}

// Free connections of unknown speed count as fast as the fastest known one (or 1 when none is
// known: then only the proportions matter).
std::vector<double> known_speeds(const std::vector<double>& free_speeds, double running_speed) {
    double fastest = running_speed;
    for (double s : free_speeds) fastest = std::max(fastest, s);
    if (fastest <= 0) fastest = 1.0;
    std::vector<double> out;
    for (double s : free_speeds) out.push_back(s > 0 ? s : fastest);
    return out;
}

// Index of the range finishing last among those worth sharing.
std::optional<std::size_t> pick_range(const std::vector<RunningRange>& running, double fastest_free,
                                      const SplitLimits& limits) {
    std::optional<std::size_t> pick;
    for (std::size_t i = 0; i < running.size(); ++i) {
        const auto left = running[i].remaining();
        if (left <= limits.min_bytes) continue;
        if (static_cast<double>(left) <= limits.min_seconds * fastest_free) continue;
        if (!pick) {
            pick = i;
            continue;
        }
        const double t = finish_time(running[i]);
        const double best = finish_time(running[*pick]);
        if (t > best || (t == best && left > running[*pick].remaining())) pick = i;
    }
    return pick;
}

}  // namespace

std::optional<Split> choose_split(const std::vector<RunningRange>& running, const std::vector<double>& free_speeds,
                                  SplitLimits limits) {
    if (free_speeds.empty()) return std::nullopt;
    const double fastest_free = *std::max_element(free_speeds.begin(), free_speeds.end());
    const auto pick = pick_range(running, fastest_free, limits);
    if (!pick) return std::nullopt;
    const RunningRange& r = running[*pick];
    const std::uint64_t left = r.remaining();

    // As many free connections as leave each at least min_piece on average, the fastest first.
    std::vector<double> speeds = known_speeds(free_speeds, r.speed);
    std::sort(speeds.begin(), speeds.end(), std::greater<>());
    const std::uint64_t most = std::max<std::uint64_t>(1, left / std::max<std::uint64_t>(1, limits.min_piece));
    speeds.resize(std::min<std::size_t>(speeds.size(), static_cast<std::size_t>(std::min<std::uint64_t>(most, 64))));

    double sum = std::max(0.0, r.speed);
    for (double s : speeds) sum += s;
    const auto share = [&](double s) { return static_cast<std::uint64_t>(static_cast<double>(left) * (s / sum)); };
    const std::uint64_t keep = std::min(left - speeds.size(), share(std::max(0.0, r.speed)));
    Split split{.range = *pick, .keep_end = r.next + keep - 1};
    std::uint64_t from = r.next + keep;
    for (std::size_t j = 0; j < speeds.size(); ++j) {
        const bool last = j + 1 == speeds.size();
        const std::uint64_t rest = r.end - from + 1;
        // Every piece holds at least one byte, and the last takes what rounding left.
        const std::uint64_t size =
            last ? rest : std::clamp<std::uint64_t>(share(speeds[j]), 1, rest - (speeds.size() - j - 1));
        split.given.push_back({from, from + size - 1});
        from += size;
    }
    return split;
}

}  // namespace velmora
