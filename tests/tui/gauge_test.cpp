// The completion gauge: filled cells, label position, and the label colours on either side of
// 50% and over filled and empty cells.
#include <gtest/gtest.h>

#include "tui/gauge.hpp"

namespace velmora::tui {
namespace {

const Color WARNING = Color::rgb(251, 191, 36);

TEST(Gauge, FilledCellsRoundToNearestWithHalvesUp) {
    struct Case {
        std::uint16_t width, percent, filled;
    };
    // The exact share is width * percent / 100: 20 at 49% is 9.8 and gives 10, 10 at 5% is 0.5 and
    // gives 1, 10 at 4% is 0.4 and gives 0. A percent above 100 must not run past the width, so
    // 250 still gives 20.
    const Case cases[] = {{20, 0, 0}, {20, 49, 10}, {20, 50, 10}, {20, 100, 20}, {10, 5, 1},
                          {10, 4, 0}, {3, 50, 2},   {7, 99, 7},   {78, 33, 26},  {20, 250, 20}};
    for (const auto& c : cases)
        EXPECT_EQ(Gauge::filled_cells(c.width, c.percent), c.filled) << c.width << " " << c.percent;
}

struct Drawn {
    Buffer buf{Rect{0, 0, 20, 1}};
};

// Renders over the whole one-row buffer with no block, so buffer columns in the tests are gauge
// columns.
Drawn draw(std::uint16_t percent) {
    Drawn d;
    Gauge{.percent = percent, .gauge_color = WARNING}.render(d.buf.area(), d.buf);
    return d;
}

TEST(Gauge, LabelBelowFiftyIsWhiteAndTakesTheGaugeColourOverFilledCells) {
    const Drawn d = draw(49);  // 10 filled cells, label "49%" in columns 8..10
    EXPECT_EQ(d.buf.row_text(0), "████████49%         ");
    for (std::uint16_t x = 0; x < 8; ++x) {
        EXPECT_EQ(d.buf.at(x, 0).fg, WARNING);
        EXPECT_EQ(d.buf.at(x, 0).bg, Color::reset());
    }
    for (std::uint16_t x = 8; x < 11; ++x) {
        EXPECT_EQ(d.buf.at(x, 0).fg, palette::WHITE) << x;
        EXPECT_TRUE(d.buf.at(x, 0).bold) << x;
    }
    // The fill ends after column 9, inside the label, so a single label has both backgrounds.
    EXPECT_EQ(d.buf.at(8, 0).bg, WARNING);
    EXPECT_EQ(d.buf.at(9, 0).bg, WARNING);
    EXPECT_EQ(d.buf.at(10, 0).bg, Color::reset());  // the "%" is past the filled part
    EXPECT_EQ(d.buf.at(11, 0).fg, Color::reset());  // empty part untouched
}

TEST(Gauge, LabelFromFiftyOnIsBlack) {
    const Drawn d = draw(50);
    EXPECT_EQ(d.buf.row_text(0), "████████50%         ");
    // 49% and 50% both fill 10 of the 20 cells, so the change of label colour comes from the
    // percent and not from the fill.
    EXPECT_EQ(d.buf.at(8, 0).fg, palette::BLACK);
    EXPECT_EQ(d.buf.at(8, 0).bg, WARNING);
    EXPECT_EQ(d.buf.at(10, 0).fg, palette::BLACK);
    EXPECT_EQ(d.buf.at(10, 0).bg, Color::reset());

    const Drawn full = draw(100);
    // The label is now four cells wide: it starts at (20 - 4) / 2 = 8 and ends at column 11.
    EXPECT_EQ(full.buf.row_text(0), "████████100%████████");
    for (std::uint16_t x = 8; x < 12; ++x) EXPECT_EQ(full.buf.at(x, 0).bg, WARNING);

    const Drawn empty = draw(0);
    // Two cells of label start at (20 - 2) / 2 = 9.
    EXPECT_EQ(empty.buf.row_text(0), "         0%         ");
    EXPECT_EQ(empty.buf.at(9, 0).fg, palette::WHITE);
    EXPECT_EQ(empty.buf.at(9, 0).bg, Color::reset());
}

TEST(Gauge, LabelSitsOnTheMiddleRowAndFillCoversEveryRow) {
    Buffer buf(Rect{0, 0, 12, 5});
    // The border takes one cell on each side and leaves 10 by 3 for the gauge. The ten letters of
    // the title just fit between the corners.
    Gauge{.percent = 75, .gauge_color = palette::GREEN, .block = Block{.title = "Completion"}}.render(buf.area(), buf);
    EXPECT_EQ(buf.row_text(0), "┌Completion┐");
    EXPECT_EQ(buf.row_text(1), "│████████  │");  // 10 * 0.75 = 7.5 -> 8 cells
    EXPECT_EQ(buf.row_text(2), "│███75%██  │");  // middle of 3 inner rows, label at 1 + (10-3)/2
    EXPECT_EQ(buf.row_text(3), "│████████  │");
    EXPECT_EQ(buf.at(0, 0).fg, Color::reset());  // the panel has no colour of its own
}

}  // namespace
}  // namespace velmora::tui
