// Length/Min splits: the frame and screen splits at ordinary sizes, leftovers, and shrinking
// when the console is too small.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "tui/layout.hpp"

namespace velmora::tui {
namespace {

std::vector<std::uint16_t> solve(std::uint16_t total, std::vector<Constraint> cs) {
    std::vector<std::uint16_t> out(cs.size());
    solve_lengths(total, cs, out);
    return out;
}

TEST(Layout, SolvesTheTable) {
    struct Case {
        std::uint16_t total;
        std::vector<Constraint> cs;
        std::vector<std::uint16_t> want;
    };
    const std::vector<Case> cases = {
        {40, {Length(7), Min(5), Length(4)}, {7, 29, 4}},  // frame: header, body, footer
        {16, {Length(7), Min(5), Length(4)}, {7, 5, 4}},
        {12, {Length(7), Min(5), Length(4)}, {4, 5, 3}},  // lengths shrink first, in proportion
        {3, {Length(7), Min(5), Length(4)}, {0, 3, 0}},   // then the minimums
        {0, {Length(7), Min(5), Length(4)}, {0, 0, 0}},
        {30, {Length(7), Length(3), Length(8), Min(3)}, {7, 3, 8, 12}},  // transfer screen
        {10, {Length(4), Min(4)}, {4, 6}},
        {10, {Length(3), Length(2)}, {3, 7}},  // no Min: the last one takes the rest
        {11, {Min(1), Min(1)}, {6, 5}},        // leftovers shared, earlier first
    };
    for (const auto& c : cases) {
        EXPECT_EQ(solve(c.total, c.cs), c.want) << "total " << c.total;
    }
}

TEST(Layout, RegionsAreContiguousAndFillTheArea) {
    for (std::uint16_t total = 0; total < 60; ++total) {
        const auto sizes = solve(total, {Length(7), Min(5), Length(4)});
        EXPECT_EQ(std::accumulate(sizes.begin(), sizes.end(), 0), total);
    }
    const Rect area{2, 3, 50, 30};
    const auto [header, body, footer] = split_vertical(area, {Length(7), Min(5), Length(4)});
    EXPECT_EQ(header, (Rect{2, 3, 50, 7}));
    EXPECT_EQ(body, (Rect{2, 10, 50, 19}));
    EXPECT_EQ(footer, (Rect{2, 29, 50, 4}));
    const auto [left, right] = split_horizontal(area, {Length(10), Min(0)});
    EXPECT_EQ(left, (Rect{2, 3, 10, 30}));
    EXPECT_EQ(right, (Rect{12, 3, 40, 30}));
}

}  // namespace
}  // namespace velmora::tui
