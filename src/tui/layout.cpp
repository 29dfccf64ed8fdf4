// Constraint solving for Length/Min splits: fixed sizes first, leftovers to Min regions, and a
// proportional shrink (largest remainder) when the area is too small.
#include "tui/layout.hpp"

#include <algorithm>
#include <cassert>
#include <cstdint>

namespace velmora::tui {
namespace {

// Shrinks the selected sizes (in place) so that they sum to `keep`, in proportion to their
// current sizes; rounding leftovers go to the largest remainders, earlier first on ties.
void shrink_proportionally(std::span<std::uint16_t> sizes, std::span<const bool> selected, std::uint32_t keep) {
    // Summed in 32 bits, as several 16-bit sizes together can exceed 65535.
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i)
        if (selected[i]) sum += sizes[i];
    // Nothing to scale, and the divisions below would be by zero.
    if (sum == 0) return;
    std::uint32_t assigned = 0;
    constexpr std::size_t MAX_PARTS = 64;
    std::uint32_t remainder[MAX_PARTS] = {};
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        if (!selected[i]) continue;
        const std::uint64_t scaled = std::uint64_t{sizes[i]} * keep;
        // Rounding down means the sizes can fall short of keep but not exceed it. Sizes 6 and 3
        // with keep 5 scale to 30 / 9 = 3 remainder 3 and 15 / 9 = 1 remainder 6, one cell short.
        sizes[i] = static_cast<std::uint16_t>(scaled / sum);
        if (i < MAX_PARTS) remainder[i] = static_cast<std::uint32_t>(scaled % sum);
        assigned += sizes[i];
    }
    // Hands out the missing cells one at a time. In the example above the second size has the
    // larger remainder and becomes 2, giving 3 + 2 = 5.
    while (assigned < keep) {
        std::size_t best = sizes.size();
        // The strict comparison leaves a tie with the earlier entry.
        for (std::size_t i = 0; i < sizes.size() && i < MAX_PARTS; ++i)
            if (selected[i] && (best == sizes.size() || remainder[i] > remainder[best])) best = i;
        if (best == sizes.size()) break;
        ++sizes[best];
        // Drops this entry behind those with a remainder still to use, so the next cell goes
        // elsewhere.
        remainder[best] = 0;
        ++assigned;
    }
}

}  // namespace

// Starts from the requested values and then takes one of three ways: hand out the excess, shrink
// the Length sizes alone, or drop those to 0 and shrink the Min sizes too.
void solve_lengths(std::uint16_t total, std::span<const Constraint> constraints, std::span<std::uint16_t> out) {
    assert(out.size() == constraints.size());
    const std::size_t n = std::min(out.size(), constraints.size());
    if (n == 0) return;
    std::uint32_t base_sum = 0;
    std::uint32_t length_sum = 0;
    std::size_t mins = 0;
    constexpr std::size_t MAX_PARTS = 64;
    bool is_length[MAX_PARTS] = {};
    bool is_min[MAX_PARTS] = {};
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = constraints[i].value;
        base_sum += constraints[i].value;
        const bool length = constraints[i].kind == Constraint::Kind::Length;
        if (i < MAX_PARTS) {
            is_length[i] = length;
            is_min[i] = !length;
        }
        if (length) {
            length_sum += constraints[i].value;
        } else {
            ++mins;
        }
    }
    const std::size_t parts = std::min(n, MAX_PARTS);
    if (base_sum <= total) {
        std::uint32_t excess = total - base_sum;
        if (mins == 0) {
            // Without a Min region the last one takes all the excess, even though it is a Length,
            // so the regions still fill the total.
            out[n - 1] = static_cast<std::uint16_t>(out[n - 1] + excess);
            return;
        }
        // Each Min gets an equal share and the first ones get one cell more. For a total of 10
        // with Min 2, Min 3 and Length 2 the excess is 3, so the result is 4, 4 and 2.
        const std::uint32_t share = excess / static_cast<std::uint32_t>(mins);
        std::uint32_t extra = excess % static_cast<std::uint32_t>(mins);
        for (std::size_t i = 0; i < n; ++i) {
            if (constraints[i].kind != Constraint::Kind::Min) continue;
            out[i] = static_cast<std::uint16_t>(out[i] + share + (extra > 0 ? 1 : 0));
            if (extra > 0) --extra;
        }
        return;
    }
    const std::uint32_t deficit = base_sum - total;
    // The Length regions can absorb the whole deficit, so Min regions keep their values. For a
    // total of 10 with Length 6, Length 3 and Min 5 the deficit is 4, and the lengths shrink to 3
    // and 2.
    if (deficit <= length_sum) {
        shrink_proportionally(out.first(parts), std::span<const bool>(is_length, parts), length_sum - deficit);
        return;
    }
    // Even with every Length at 0 the Min values exceed the total. For a total of 4 with Length 6,
    // Min 5 and Min 3 the result is 0, 3 and 1.
    for (std::size_t i = 0; i < n; ++i)
        if (constraints[i].kind == Constraint::Kind::Length) out[i] = 0;
    shrink_proportionally(out.first(parts), std::span<const bool>(is_min, parts), total);
}

// Solves the sizes along one axis, then lays the regions end to end; on the other axis each keeps
// the area's full extent.
void split(Rect area, Direction dir, std::span<const Constraint> constraints, std::span<Rect> out) {
    assert(out.size() == constraints.size());
    const std::size_t n = std::min(out.size(), constraints.size());
    constexpr std::size_t MAX_PARTS = 64;
    std::uint16_t sizes[MAX_PARTS] = {};
    const std::size_t parts = std::min(n, MAX_PARTS);
    const bool vertical = dir == Direction::Vertical;
    solve_lengths(vertical ? area.height : area.width, constraints.first(parts),
                  std::span<std::uint16_t>(sizes, parts));
    // 32 bits wide so that a start near 65535 plus the sizes cannot wrap; the position is capped
    // only when it is stored.
    std::uint32_t pos = vertical ? area.y : area.x;
    for (std::size_t i = 0; i < n; ++i) {
        // Sizes are solved for the first 64 regions; later ones are empty and sit at the end
        // position.
        const std::uint16_t size = i < parts ? sizes[i] : 0;
        const auto p = static_cast<std::uint16_t>(std::min<std::uint32_t>(pos, 0xFFFF));
        out[i] = vertical ? Rect{area.x, p, area.width, size} : Rect{p, area.y, size, area.height};
        pos += size;
    }
}

}  // namespace velmora::tui
