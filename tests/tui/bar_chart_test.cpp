// The chunk bar chart: proportional heights in eighths, partial tops, values in the bottom row
// of each bar, labels under the bars, and bars cut at the edge.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/bar_chart.hpp"

namespace velmora::tui {
namespace {

const Color INFO = Color::rgb(56, 189, 248);
const Color TEXT = Color::rgb(226, 232, 240);

BarChart chunk_chart(std::vector<Bar> bars) {
    return BarChart{.bars = std::move(bars),
                    .bar_width = 6,
                    .bar_gap = 1,
                    .bar_style = Style{.fg = INFO},
                    .value_style = Style{.fg = palette::BLACK, .bg = INFO, .bold = true},
                    .label_style = Style{.fg = TEXT}};
}

// Symbol of column `x` on every row, top to bottom.
std::vector<std::string> column(const Buffer& buf, std::uint16_t x) {
    std::vector<std::string> out;
    for (std::uint16_t y = buf.area().top(); y < buf.area().bottom(); ++y) out.emplace_back(buf.at(x, y).symbol());
    return out;
}

TEST(BarChart, HeightsAreProportionalToTheLargestValue) {
    Buffer buf(Rect{0, 0, 28, 6});  // 5 bar rows + labels
    chunk_chart({{"C1", 100}, {"C2", 50}, {"C3", 0}, {"C4", 37}}).render(buf.area(), buf);
    using V = std::vector<std::string>;
    // 100 -> 40 eighths: full; 50 -> 20: two full + half; 37 -> 14 (14.8 truncated): one full + 6/8.
    EXPECT_EQ(column(buf, 0), (V{"█", "█", "█", "█", "█", " "}));
    EXPECT_EQ(column(buf, 2), (V{"█", "█", "█", "█", "0", "C"}));
    EXPECT_EQ(column(buf, 7), (V{" ", " ", "▄", "█", "█", " "}));
    EXPECT_EQ(column(buf, 14), (V{" ", " ", " ", " ", " ", " "}));
    EXPECT_EQ(column(buf, 21), (V{" ", " ", " ", "▆", "█", " "}));
    EXPECT_EQ(buf.row_text(4), "█100██ ██50██   0    ██37██ ");
    EXPECT_EQ(buf.row_text(5), "  C1     C2     C3     C4   ");
    EXPECT_EQ(buf.at(6, 4).fg, Color::reset());  // gap between bars untouched
}

TEST(BarChart, ValuesAndLabelsCarryTheirStyles) {
    Buffer buf(Rect{0, 0, 13, 4});
    chunk_chart({{"C1", 0}, {"C2", 8}}).render(buf.area(), buf);
    const Cell& zero = buf.at(2, 2);  // "0" centred in the first bar, which has no height
    EXPECT_EQ(zero.symbol(), "0");
    EXPECT_EQ(zero.fg, palette::BLACK);
    EXPECT_EQ(zero.bg, INFO);
    EXPECT_TRUE(zero.bold);
    EXPECT_EQ(buf.at(1, 2).fg, INFO);  // bar cells beside the value
    EXPECT_EQ(buf.at(1, 2).bg, Color::reset());
    EXPECT_EQ(buf.at(2, 3).symbol(), "C");
    EXPECT_EQ(buf.at(2, 3).fg, TEXT);
    EXPECT_FALSE(buf.at(2, 3).bold);
    EXPECT_EQ(buf.row_text(0), "       ██████");  // 8 is the largest value: full height
}

TEST(BarChart, EqualValuesGiveFullBarsAndAllZerosGiveNone) {
    Buffer buf(Rect{0, 0, 13, 3});
    chunk_chart({{"C1", 30}, {"C2", 30}}).render(buf.area(), buf);
    EXPECT_EQ(buf.row_text(0), "██████ ██████");
    EXPECT_EQ(buf.row_text(1), "██30██ ██30██");

    Buffer zeros(Rect{0, 0, 13, 3});
    chunk_chart({{"C1", 0}, {"C2", 0}}).render(zeros.area(), zeros);
    EXPECT_EQ(zeros.row_text(0), "             ");
    EXPECT_EQ(zeros.row_text(1), "  0      0   ");
}

TEST(BarChart, EveryPartialLevelAppears) {
    // One bar row of 8 eighths: values 0..8 of max 8 map to the nine levels.
    const char* levels[] = {" ", "▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
    for (std::uint64_t v = 0; v <= 8; ++v) {
        Buffer buf(Rect{0, 0, 3, 3});
        BarChart{.bars = {{"", v}}, .bar_width = 3, .max = 16}.render(buf.area(), buf);  // two bar rows
        EXPECT_EQ(buf.at(0, 1).symbol(), levels[v]) << v;
        EXPECT_EQ(buf.at(0, 0).symbol(), " ") << v;
    }
    EXPECT_EQ(BarChart::bar_eighths(UINT64_MAX - 1, UINT64_MAX, 5), 39u);  // no overflow
    EXPECT_EQ(BarChart::bar_eighths(7, 0, 5), 40u);
}

TEST(BarChart, BarsAreCutAtTheRightEdge) {
    Buffer buf(Rect{0, 0, 10, 3});
    chunk_chart({{"C1", 100}, {"C2", 100}}).render(buf.area(), buf);
    EXPECT_EQ(buf.row_text(0), "██████ ███");
    EXPECT_EQ(buf.row_text(1), "█100██ █10");  // value cut with its bar
    EXPECT_EQ(buf.row_text(2), "  C1     C");
}

}  // namespace
}  // namespace velmora::tui
