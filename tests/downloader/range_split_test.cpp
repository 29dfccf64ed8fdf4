// The split rule of a running transfer: which range the free connections share, where it is cut,
// and that the cut pieces never overlap and cover every byte of the range once.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "downloader/plan/range_split.hpp"

namespace velmora {
namespace {

constexpr std::uint64_t MiB = 1048576;

// Every byte from `next` to `end` of the split range once, in byte order.
void expect_covers_once(const RunningRange& r, const Split& s, const std::string& name) {
    // The kept part ends at or after the last byte taken (keep_end + 1 == next: nothing kept).
    EXPECT_GE(s.keep_end + 1, r.next) << name;
    EXPECT_LE(s.keep_end + 1, r.end + 1) << name;
    std::uint64_t expected = s.keep_end + 1;
    for (const auto& g : s.given) {
        EXPECT_EQ(g.start, expected) << name;
        EXPECT_LE(g.start, g.end) << name;
        expected = g.end + 1;
    }
    EXPECT_EQ(expected, r.end + 1) << name;
}

TEST(RangeSplit, PicksTheRangeFinishingLastAndCutsItByTheSpeeds) {
    struct Case {
        std::string name;
        std::vector<RunningRange> running;
        std::vector<double> free_speeds;
        std::optional<std::size_t> picked;  // nullopt: no split
        std::size_t pieces = 0;             // free connections taking part
    };
    const std::vector<Case> cases = {
        {"one slow range among fast ones", {{0, 8 * MiB - 1, 0.5e6}, {9 * MiB, 16 * MiB - 1, 4e6}}, {4e6}, 0, 1},
        {"finishing last is not having most left",
         {{0, 20 * MiB - 1, 40e6}, {30 * MiB, 34 * MiB - 1, 1e6}},
         {4e6},
         1,
         1},
        {"a stalled range finishes never", {{0, 3 * MiB - 1, 1e6}, {5 * MiB, 7 * MiB - 1, 0}}, {1e6}, 1, 1},
        {"equal times: the one with more left", {{0, 2 * MiB - 1, 1e6}, {4 * MiB, 8 * MiB - 1, 2e6}}, {0}, 1, 1},
        {"never below the minimum", {{0, MiB - 1, 1e3}, {2 * MiB, 3 * MiB - 1, 0}}, {4e6}, std::nullopt, 0},
        {"exactly the minimum is not enough", {{5, 5 + MiB - 1, 1e3}}, {1e3}, std::nullopt, 0},
        {"too little work for the free connection", {{0, 2 * MiB - 1, 1e5}}, {10e6}, std::nullopt, 0},
        {"the slow one is below the minimum, another is shared",
         {{0, MiB / 2, 1e3}, {MiB, 5 * MiB - 1, 1e6}},
         {1e6},
         1,
         1},
        {"four free connections share one range", {{MiB, 8 * MiB - 1, 0.5e6}}, {4e6, 4e6, 4e6, 4e6}, 0, 4},
        {"no more pieces than quarter mebibytes left", {{0, MiB, 0}}, {1e6, 1e6, 1e6, 1e6, 1e6}, 0, 4},
        {"no free connection", {{0, 80 * MiB, 1e3}}, {}, std::nullopt, 0},
        {"nothing running", {}, {4e6}, std::nullopt, 0},
        {"a finished range is not shared", {{10 * MiB, 10 * MiB - 1, 0}, {0, 4 * MiB, 1e6}}, {1e6}, 1, 1},
    };
    for (const auto& c : cases) {
        const auto s = choose_split(c.running, c.free_speeds);
        ASSERT_EQ(s.has_value(), c.picked.has_value()) << c.name;
        if (!s) continue;
        EXPECT_EQ(s->range, *c.picked) << c.name;
        EXPECT_EQ(s->given.size(), c.pieces) << c.name;
        expect_covers_once(c.running[s->range], *s, c.name);
    }
}

// Shares follow the speeds, so that every connection is expected to end together; a stalled
// connection keeps nothing of what it has not taken.
TEST(RangeSplit, SharesFollowTheSpeeds) {
    const RunningRange slow{MiB, 9 * MiB - 1, 1e6};
    const auto s = choose_split({slow}, {3e6});
    ASSERT_TRUE(s);
    EXPECT_EQ(s->keep_end + 1 - slow.next, 2 * MiB);
    ASSERT_EQ(s->given.size(), 1u);
    EXPECT_EQ(s->given[0].size(), 6 * MiB);

    const RunningRange stalled{MiB, 8 * MiB - 1, 0};
    const auto h = choose_split({stalled}, {4e6, 4e6});
    ASSERT_TRUE(h);
    EXPECT_EQ(h->keep_end + 1, stalled.next);
    ASSERT_EQ(h->given.size(), 2u);
    expect_covers_once(stalled, *h, "stalled");
    EXPECT_LE(h->given[0].size() > h->given[1].size() ? h->given[0].size() - h->given[1].size()
                                                      : h->given[1].size() - h->given[0].size(),
              1u);
}

// Random ranges and speeds: a cut never overlaps and never leaves a byte out, and no range at or
// below the minimum is shared.
TEST(RangeSplit, CutsCoverEveryByteOnce) {
    std::uint64_t seed = 580;
    auto next_random = [&seed] {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return seed >> 33;
    };
    for (int round = 0; round < 2000; ++round) {
        std::vector<RunningRange> running;
        std::uint64_t at = 0;
        for (std::uint64_t i = 0, n = 1 + next_random() % 6; i < n; ++i) {
            const std::uint64_t size = 1 + next_random() % (12 * MiB);
            running.push_back({at, at + size - 1, static_cast<double>(next_random() % 5'000'000)});
            at += size + next_random() % MiB;
        }
        std::vector<double> free_speeds;
        for (std::uint64_t i = 0, n = next_random() % 5; i < n; ++i) {
            free_speeds.push_back(static_cast<double>(next_random() % 5'000'000));
        }
        const auto s = choose_split(running, free_speeds);
        if (!s) continue;
        const std::string name = "round " + std::to_string(round);
        ASSERT_LT(s->range, running.size()) << name;
        EXPECT_GT(running[s->range].remaining(), SPLIT_MIN_BYTES) << name;
        EXPECT_FALSE(s->given.empty()) << name;
        EXPECT_LE(s->given.size(), free_speeds.size()) << name;
        expect_covers_once(running[s->range], *s, name);
    }
}

}  // namespace
}  // namespace velmora
