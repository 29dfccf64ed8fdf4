// Block, Paragraph and Tabs drawn into buffers and checked cell by cell where it matters.
#include <gtest/gtest.h>

#include <string>

#include "tui/block.hpp"
#include "tui/paragraph.hpp"
#include "tui/tabs.hpp"
#include "tui/text_width.hpp"

namespace velmora::tui {
namespace {

const Color ACCENT = Color::rgb(45, 212, 191);
const Color TEXT = Color::rgb(226, 232, 240);
const Color HEADER_BG = Color::rgb(18, 24, 31);
const Color MUTED = Color::rgb(148, 163, 184);

TEST(Block, DrawsBordersAndTitleInTheBorderStyle) {
    Buffer buf(Rect{0, 0, 12, 4});
    const Block block{.title = "Header", .border_style = Style{.fg = ACCENT}};
    block.render(buf.area(), buf);
    EXPECT_EQ(buf.row_text(0), "┌Header────┐");
    EXPECT_EQ(buf.row_text(1), "│          │");
    EXPECT_EQ(buf.row_text(3), "└──────────┘");
    EXPECT_EQ(buf.at(1, 0).fg, ACCENT);          // title in the border colour
    EXPECT_EQ(buf.at(11, 2).fg, ACCENT);         // right border
    EXPECT_EQ(buf.at(5, 1).fg, Color::reset());  // inside untouched
    // One cell goes to the border on each side: 12 by 4 becomes 10 by 2, starting at (1, 1).
    EXPECT_EQ(block.inner(buf.area()), (Rect{1, 1, 10, 2}));
}

TEST(Block, LongTitleStopsBeforeTheCornerAndBaseStyleCoversTheBorder) {
    Buffer buf(Rect{0, 0, 8, 3});
    // A width of 8 leaves 6 cells between the corners, so only "Select" remains of the title and
    // the right corner is still drawn.
    Block{.title = "Select Download Source",
          .style = Style{.fg = TEXT, .bg = HEADER_BG},
          .border_style = Style{.fg = ACCENT}}
        .render(buf.area(), buf);
    EXPECT_EQ(buf.row_text(0), "┌Select┐");
    // The border style sets only a foreground. It is laid over the base style, so the accent
    // replaces the text colour while the background shows through.
    EXPECT_EQ(buf.at(0, 1).fg, ACCENT);
    EXPECT_EQ(buf.at(0, 1).bg, HEADER_BG);  // border keeps the base background
    EXPECT_EQ(buf.at(3, 1).fg, TEXT);
    EXPECT_EQ(buf.at(3, 1).bg, HEADER_BG);
}

TEST(Paragraph, AlignsCutsAndLayersStyles) {
    Buffer buf(Rect{0, 0, 12, 5});
    // Each width is halved on its own, rounding down: "abc" gives 5 - 1 = 4, where halving the
    // difference, (10 - 3) / 2, would give 3. The gauge label uses the second form, so the two
    // must not be swapped.
    Paragraph{.lines = {Line{"abc"}, Line{"abcd", Style{.fg = palette::CYAN}}, Line{"xy"},
                        Line{"this line is far too long"}, Line{"not shown"}},
              .style = Style{.fg = TEXT, .bold = true},
              .alignment = Alignment::Center,
              .block = Block{.border_style = Style{.fg = ACCENT}}}
        .render(Rect{0, 0, 12, 5}, buf);
    // Inner width 10: "abc" starts at 10/2 - 3/2 = 4, "abcd" at 3, "xy" at 4.
    EXPECT_EQ(buf.row_text(1), "│    abc   │");
    EXPECT_EQ(buf.row_text(2), "│   abcd   │");
    EXPECT_EQ(buf.row_text(3), "│    xy    │");
    EXPECT_EQ(buf.row_text(4), "└──────────┘");  // fourth line has no row
    EXPECT_TRUE(buf.at(0, 0).bold);              // base style covers the border
    EXPECT_EQ(buf.at(0, 0).fg, ACCENT);
    // "abcd" starts at inner column 3, which is buffer column 4. Its line style replaces the
    // foreground only, so bold from the paragraph's style survives.
    EXPECT_EQ(buf.at(4, 2).fg, palette::CYAN);
    EXPECT_TRUE(buf.at(4, 2).bold);

    Buffer wide(Rect{0, 0, 10, 2});
    Paragraph{.lines = {Line{"this line is far too long"}, Line{{Span{"ab"}, Span{"cd", Style{.bold = true}}}}},
              .alignment = Alignment::Right}
        .render(wide.area(), wide);
    EXPECT_EQ(wide.row_text(0), "this line ");  // too wide: from the left, cut at the edge
    // The two spans are placed as one line of 4 cells, starting at 10 - 4 = 6. The second span
    // begins at column 8, and its bold must not reach back to column 7.
    EXPECT_EQ(wide.row_text(1), "      abcd");
    EXPECT_FALSE(wide.at(7, 1).bold);
    EXPECT_TRUE(wide.at(8, 1).bold);
}

TEST(Paragraph, LineAlignmentOverridesTheParagraph) {
    Buffer buf(Rect{0, 0, 6, 2});
    Line right{"ab"};
    right.alignment = Alignment::Right;
    // The second line sets no alignment and falls back to the paragraph's, which is left when not
    // given.
    Paragraph{.lines = {right, Line{"ab"}}}.render(buf.area(), buf);
    EXPECT_EQ(buf.row_text(0), "    ab");
    EXPECT_EQ(buf.row_text(1), "ab    ");
}

// The titles bring their own spaces. The widget adds one more cell of padding on each side, and
// these two kinds of space differ: the highlight covers the first but not the second.
Tabs flow_tabs(std::size_t selected) {
    return Tabs{
        .titles = {" Intro ", " Product ", " Source ", " Method ", " Confirm ", " Download ", " Done ", " Error "},
        .selected = selected,
        .style = Style{.fg = MUTED},
        .highlight_style = Style{.fg = palette::BLACK, .bg = ACCENT, .bold = true},
        .block = Block{.title = "Flow", .border_style = Style{.fg = ACCENT}}};
}

TEST(Tabs, EightyColumnsEndWithTheSeparatorAfterDone) {
    Buffer buf(Rect{0, 0, 80, 3});
    flow_tabs(1).render(buf.area(), buf);
    const std::string row = buf.row_text(1);
    // A tab takes its title, two cells of padding and a separator. The first seven titles have 57
    // cells, so 57 + 14 + 7 = 78 fills the inner width exactly, and the last separator stands
    // right beside the border.
    EXPECT_EQ(row, "│  Intro  │  Product  │  Source  │  Method  │  Confirm  │  Download  │  Done  ││");
    // Highlight covers the selected title only, not its padding.
    EXPECT_EQ(buf.at(11, 1).bg, Color::reset());  // padding before " Product "
    // The first tab covers columns 1 to 9, its separator is 10 and the padding 11, so the nine
    // cells of " Product " are columns 12 to 20.
    for (std::uint16_t x = 12; x < 21; ++x) {
        EXPECT_EQ(buf.at(x, 1).bg, ACCENT) << x;
        EXPECT_EQ(buf.at(x, 1).fg, palette::BLACK) << x;
        EXPECT_TRUE(buf.at(x, 1).bold) << x;
    }
    EXPECT_EQ(buf.at(21, 1).bg, Color::reset());
    EXPECT_EQ(buf.at(22, 1).fg, MUTED);  // separator
}

TEST(Tabs, AllTabsNeedEightySevenInnerCells) {
    // All eight titles have 64 cells; with 16 of padding and 7 separators that makes 87, and the
    // border adds 2.
    Buffer buf(Rect{0, 0, 89, 3});
    flow_tabs(7).render(buf.area(), buf);
    const std::string row = buf.row_text(1);
    // The width is counted in cells, because the line characters take three bytes each in UTF-8.
    EXPECT_EQ(text_width(row), 89u);
    EXPECT_TRUE(row.ends_with("│  Error  │")) << row;  // ends right at the border
    EXPECT_EQ(buf.at(80, 1).bg, ACCENT);               // " Error " starts after 78 cells + "│" + " "
    EXPECT_EQ(buf.at(87, 1).bg, Color::reset());

    // With 86 inner cells just one is missing. The padding after the last title goes, and the
    // space before the border is the title's own.
    Buffer narrow(Rect{0, 0, 88, 3});
    flow_tabs(0).render(narrow.area(), narrow);
    EXPECT_TRUE(narrow.row_text(1).ends_with("│  Error │")) << narrow.row_text(1);  // padding cut
}

}  // namespace
}  // namespace velmora::tui
