// Text measurement and placement in the cell buffer: widths, cutting at edges, wide characters,
// combining marks, control bytes and style layering.
#include <gtest/gtest.h>

#include "tui/buffer.hpp"
#include "tui/text_width.hpp"

namespace velmora::tui {
namespace {

TEST(TextWidth, CountsTerminalCells) {
    struct Case {
        const char* text;
        std::size_t width;
    };
    const Case cases[] = {
        {"", 0},           {"Velmora 580", 11}, {"┌─┐│└┘", 6}, {"a — b", 5},  // em dash is one cell
        {"█▇▆▅▄▃▂▁", 8},                                                      // block elements
        {"漢字", 4},                                                          // East Asian wide
        {"ｘ", 2},                                                            // full-width Latin
        {"e\xcc\x81", 1},                                                     // e + combining acute
        {"a\x1b[31mb", 6},                                                    // ESC draws nothing, the rest is text
        {"\xff", 1},      // invalid byte shows as one replacement cell
        {"\xe6\xbc", 2},  // truncated sequence: one cell per byte
    };
    for (const auto& c : cases) EXPECT_EQ(text_width(c.text), c.width) << c.text;
}

TEST(Buffer, SetStringCutsAtTheRightEdgeAndReturnsTheNextColumn) {
    Buffer buf(Rect{2, 1, 5, 2});
    EXPECT_EQ(buf.set_string(3, 1, "abcdefgh", Style{}), 7);
    EXPECT_EQ(buf.row_text(1), " abcd");
    EXPECT_EQ(buf.set_string(2, 2, "abcdef", Style{}, 2), 4);  // max_width
    EXPECT_EQ(buf.row_text(2), "ab   ");
    // Outside the area nothing is written.
    EXPECT_EQ(buf.set_string(0, 1, "zz", Style{}), 0);
    EXPECT_EQ(buf.set_string(2, 3, "zz", Style{}), 2);
    EXPECT_EQ(buf.row_text(1), " abcd");
}

TEST(Buffer, WideCharactersTakeTwoCellsAndAreNeverSplit) {
    Buffer buf(Rect{0, 0, 5, 1});
    EXPECT_EQ(buf.set_string(0, 0, "漢字漢", Style{}), 4);  // the third would need columns 4 and 5
    EXPECT_EQ(buf.at(0, 0).symbol(), "漢");
    EXPECT_TRUE(buf.at(1, 0).is_continuation());
    EXPECT_EQ(buf.at(2, 0).symbol(), "字");
    EXPECT_EQ(buf.at(4, 0).symbol(), " ");
    // Overwriting either half of a wide character blanks the other half.
    buf.set_string(1, 0, "x", Style{});
    EXPECT_EQ(buf.row_text(0), " x字 ");
    buf.set_string(2, 0, "y", Style{});
    EXPECT_EQ(buf.row_text(0), " xy  ");
}

TEST(Buffer, CombiningMarksJoinTheirBaseAndControlBytesAreDropped) {
    Buffer buf(Rect{0, 0, 6, 1});
    EXPECT_EQ(buf.set_string(0, 0, "e\xcc\x81x\x1b\x07y\x7f", Style{}), 3);
    EXPECT_EQ(buf.at(0, 0).symbol(), "e\xcc\x81");
    EXPECT_EQ(buf.at(1, 0).symbol(), "x");
    EXPECT_EQ(buf.at(2, 0).symbol(), "y");
    // Invalid UTF-8 shows as U+FFFD, never as raw bytes.
    buf.set_string(3, 0, "\xc3(", Style{});
    EXPECT_EQ(buf.at(3, 0).symbol(), "\xEF\xBF\xBD");
    EXPECT_EQ(buf.at(4, 0).symbol(), "(");
}

TEST(Buffer, StylesLayerFieldByField) {
    Buffer buf(Rect{0, 0, 4, 2});
    const Color bg = Color::rgb(18, 24, 31);
    const Color text = Color::rgb(226, 232, 240);
    buf.set_style(Rect{0, 0, 4, 2}, Style{.fg = text, .bg = bg});
    buf.set_string(1, 0, "ab", Style{.fg = palette::CYAN, .bold = true});
    const Cell& a = buf.at(1, 0);
    EXPECT_EQ(a.fg, palette::CYAN);
    EXPECT_EQ(a.bg, bg);  // kept: the span sets no background
    EXPECT_TRUE(a.bold);
    EXPECT_EQ(buf.at(0, 0).fg, text);
    EXPECT_FALSE(buf.at(0, 0).bold);
    // set_style is clipped to the buffer.
    buf.set_style(Rect{3, 1, 10, 10}, Style{.bg = palette::RED});
    EXPECT_EQ(buf.at(3, 1).bg, palette::RED);
    EXPECT_EQ(buf.at(2, 1).bg, bg);
}

TEST(Cell, LongClustersAreCutAtACodePointBoundary) {
    Cell c;
    c.set_symbol("a\xcc\x81\xcc\x81\xcc\x81\xcc\x81\xcc\x81\xcc\x81\xcc\x81");  // 15 bytes
    EXPECT_EQ(c.symbol().size(), 13u);
    EXPECT_EQ(text_width(c.symbol()), 1u);
}

}  // namespace
}  // namespace velmora::tui
