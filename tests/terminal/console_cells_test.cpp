// The renderer's output replayed onto console cells, as the Windows layer draws wine's console:
// frames from the real renderer must land cell for cell, with the 16-colour attributes.
#include <gtest/gtest.h>

#include "terminal/console_cells.hpp"
#include "tui/buffer.hpp"
#include "tui/renderer.hpp"

namespace velmora::terminal {
namespace {

using namespace console_attr;
constexpr std::uint16_t DEFAULT_COLOURS = FG_RED | FG_GREEN | FG_BLUE;  // grey on black

std::u16string row_text(const ConsoleCells& cells, std::uint16_t row) {
    std::u16string out;
    for (std::uint16_t c = 0; c < cells.size().cols; ++c) out += cells.at(c, row).ch;
    return out;
}

TEST(ConsoleCells, RendererFramesLandCellForCell) {
    tui::Renderer renderer;
    renderer.address_every_cell(true);
    ConsoleCells cells({12, 3}, DEFAULT_COLOURS);

    tui::Buffer& first = renderer.begin_frame(12, 3);
    first.set_string(0, 0, "\xe2\x94\x8c\xe2\x94\x80Head\xe2\x94\x80\xe2\x94\x90", tui::Style{});  // ┌─Head─┐
    first.set_string(2, 1, "caf\xc3\xa9", tui::Style{.fg = tui::Color::rgb(197, 15, 31), .bold = true});
    cells.apply(renderer.end_frame());
    EXPECT_EQ(row_text(cells, 0), u"\u250c\u2500Head\u2500\u2510    ");
    EXPECT_EQ(row_text(cells, 1), u"  caf\u00e9      ");
    EXPECT_EQ(cells.at(2, 1).attributes, FG_RED | FG_BRIGHT);  // red, bold shows bright
    EXPECT_EQ(cells.at(0, 1).attributes, DEFAULT_COLOURS);
    EXPECT_FALSE(cells.cursor_visible());
    auto changed = cells.take_changed();
    ASSERT_TRUE(changed);
    EXPECT_EQ(*changed, (CellRegion{0, 0, 11, 2}));  // the first frame clears everything

    // The next frame changes one cell: only that cell is reported.
    tui::Buffer& second = renderer.begin_frame(12, 3);
    second.set_string(0, 0, "\xe2\x94\x8c\xe2\x94\x80Head\xe2\x94\x80\xe2\x94\x90", tui::Style{});
    second.set_string(2, 1, "cafe", tui::Style{.fg = tui::Color::rgb(197, 15, 31), .bold = true});
    cells.apply(renderer.end_frame());
    EXPECT_EQ(row_text(cells, 1), u"  cafe      ");
    EXPECT_EQ(cells.take_changed(), (CellRegion{5, 1, 5, 1}));
    EXPECT_FALSE(cells.take_changed());
}

TEST(ConsoleCells, SequencesCutBetweenWritesAreJoined) {
    ConsoleCells cells({6, 2}, DEFAULT_COLOURS);
    const std::string bytes = "\x1b[2;3H\x1b[44;97mX\xe2\x94\x80";
    for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
        SCOPED_TRACE(cut);
        ConsoleCells c({6, 2}, DEFAULT_COLOURS);
        c.apply(std::string_view(bytes).substr(0, cut));
        c.apply(std::string_view(bytes).substr(cut));
        EXPECT_EQ(c.at(2, 1).ch, u'X');
        EXPECT_EQ(c.at(3, 1).ch, u'\u2500');
        EXPECT_EQ(c.at(2, 1).attributes, FG_RED | FG_GREEN | FG_BLUE | FG_BRIGHT | (FG_BLUE << BG_SHIFT));
    }
}

TEST(ConsoleCells, ColoursMapToTheNearestConsoleColour) {
    struct Case {
        std::string sgr;
        std::uint16_t attributes;
    };
    const Case cases[] = {
        {"\x1b[0m", DEFAULT_COLOURS},
        {"\x1b[31m", FG_RED},
        {"\x1b[92m", FG_GREEN | FG_BRIGHT},
        {"\x1b[1;34m", FG_BLUE | FG_BRIGHT},
        {"\x1b[38;2;250;250;250m", FG_RED | FG_GREEN | FG_BLUE | FG_BRIGHT},  // white
        {"\x1b[38;2;0;0;0;48;2;0;55;218m", static_cast<std::uint16_t>(FG_BLUE << BG_SHIFT)},
        {"\x1b[38;5;196m", FG_RED},  // xterm's pure red is nearest the console's red
        {"\x1b[38;5;15m", FG_RED | FG_GREEN | FG_BLUE | FG_BRIGHT},
        {"\x1b[31;39;49m", DEFAULT_COLOURS},
        {"\x1b[1m", DEFAULT_COLOURS | FG_BRIGHT},
    };
    for (const Case& c : cases) {
        ConsoleCells cells({2, 1}, DEFAULT_COLOURS);
        cells.apply(c.sgr + "A");
        EXPECT_EQ(cells.at(0, 0).attributes, c.attributes) << "SGR " << c.sgr.substr(1);
    }
}

TEST(ConsoleCells, WritesOutsideTheGridAreClipped) {
    ConsoleCells cells({3, 2}, DEFAULT_COLOURS);
    cells.apply("\x1b[1;2Habcdef\x1b[9;9Hz\x1b[2;1H\xf0\x9f\x98\x80");  // past the edge, off the grid, an emoji
    EXPECT_EQ(row_text(cells, 0), u" ab");
    EXPECT_EQ(cells.at(0, 1).ch, u'\uFFFD');  // beyond one UTF-16 unit
    cells.apply("\x1b[?25h\x1b[2J");
    EXPECT_TRUE(cells.cursor_visible());
    EXPECT_EQ(row_text(cells, 0), u"   ");
}

}  // namespace
}  // namespace velmora::terminal
