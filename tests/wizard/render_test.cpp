// Frames drawn into an in-memory buffer at fixed sizes, checked cell by cell where the layout,
// texts and colours matter.
#include <gtest/gtest.h>

#include "buffer_probe.hpp"
#include "fixtures.hpp"
#include "downloader/parts/paths.hpp"
#include "wizard/render_frame.hpp"
#include "wizard/theme.hpp"
#include "wizard/wizard_keys.hpp"

namespace velmora {
namespace {

using namespace wizard_test;
using tui::Color;
using Tag = DownloadStatus::Tag;
namespace pal = tui::palette;

// Draws whole frames with render_frame into an in-memory buffer and reads back symbols, colours
// and boldness at fixed cells. A frame is made from the state, a progress snapshot and a time, so
// each test sets those, calls draw and compares; no console, job or real clock takes part. The row
// and column numbers belong to the buffer size given to draw, and another size moves the panels.
// The fixed time makes elapsed times exact, and it lies far enough from the clock's zero for a
// test to subtract an hour from it.
const auto NOW = std::chrono::steady_clock::time_point{} + std::chrono::hours(1000);

// A new buffer for each frame, so nothing from an earlier draw can satisfy a check. Without a
// snapshot the default one is used, as before a job has reported.
tui::Buffer draw(const WizardState& state, std::uint16_t cols, std::uint16_t rows,
                 const ProgressSnapshot& snapshot = {}) {
    tui::Buffer buf(tui::Rect{0, 0, cols, rows});
    render_frame(buf, state, snapshot, NOW);
    return buf;
}

// A missing text is recorded as a failure, but the test goes on with the top left cell, so further
// failures at that position may follow from the first. Use find_text where absence is the expected
// result.
Pos at(const tui::Buffer& buf, std::string_view text) {
    auto p = find_text(buf, text);
    EXPECT_TRUE(p) << "not drawn: " << text;
    return p.value_or(Pos{});
}

// Holds a state with the full catalogue. Tests set the screen and the lists directly, so they must
// also fill in whatever that screen reads.
class RenderTest : public ::testing::Test {
protected:
    WizardState state_ = state_with(full_catalogue());
};

TEST_F(RenderTest, TabRowAt80ColumnsEndsAfterDone) {
    state_.screen = Screen::PickProduct;
    const auto buf = draw(state_, 80, 24);
    // The inner width is 78 cells, and the divider after Done takes the last of them, cell 78,
    // next to the border at 79. Error needs cells 79 to 87 plus a border, so 89 columns is the
    // narrowest console with room for it.
    EXPECT_EQ(row_slice(buf, 5, 0, 80),
              "│  Intro  │  Product  │  Source  │  Method  │  Confirm  │  Download  │  Done  ││");
    EXPECT_EQ(row_slice(buf, 4, 0, 6), "┌Flow─");

    // " Product " (cells 12 to 20) is the highlight; its padding and the rest are muted.
    const Color accent = Color::rgb(45, 212, 191);
    for (std::uint16_t x = 12; x <= 20; ++x) {
        const auto& c = buf.at(x, 5);
        EXPECT_EQ(c.fg, pal::BLACK) << x;
        EXPECT_EQ(c.bg, accent) << x;
        EXPECT_TRUE(c.bold) << x;
    }
    // A label letter, the dividers at 10, 22 and 78, and the outer blanks at 11 and 21 on both
    // sides of the highlight, which must not spread to them.
    for (const std::uint16_t x : std::initializer_list<std::uint16_t>{1, 5, 10, 11, 21, 22, 78}) {
        EXPECT_EQ(buf.at(x, 5).fg, Color::rgb(148, 163, 184)) << x;
        EXPECT_EQ(buf.at(x, 5).bg, Color::reset()) << x;
        EXPECT_FALSE(buf.at(x, 5).bold) << x;
    }
    // The panel border keeps the accent although the dividers inside it are muted.
    EXPECT_EQ(buf.at(0, 5).fg, accent);

    // 89 columns show every tab.
    const auto wide = draw(state_, 89, 24);
    EXPECT_EQ(row_slice(wide, 5, 79, 89), "  Error  │");
}

TEST_F(RenderTest, ErrorTabOnlyOnAttentionRequired) {
    for (const Screen s : {Screen::Completed, Screen::AttentionRequired}) {
        state_.screen = s;
        const auto buf = draw(state_, 100, 24);
        const Pos done = at(buf, " Done ");
        const Pos error = at(buf, " Error ");
        // Both tabs are drawn on both screens; what moves is the highlight, recognised by its
        // black text. The match begins with a padding blank, so one cell further is the first
        // letter.
        EXPECT_EQ(buf.at(static_cast<std::uint16_t>(error.x + 1), error.y).fg == pal::BLACK,
                  s == Screen::AttentionRequired);
        EXPECT_EQ(buf.at(static_cast<std::uint16_t>(done.x + 1), done.y).fg == pal::BLACK, s == Screen::Completed);
    }
}

TEST_F(RenderTest, HeaderAndFooterInBothThemes) {
    state_.screen = Screen::PickProduct;
    struct Expect {
        const char* theme_line;
        Color text, header_bg, accent, info, warning;
    };
    const Expect modern{"Pick Product  | Theme: Modern", Color::rgb(226, 232, 240), Color::rgb(18, 24, 31),
                        Color::rgb(45, 212, 191),        Color::rgb(56, 189, 248),  Color::rgb(251, 191, 36)};
    const Expect high{
        "Pick Product  | Theme: High Contrast", pal::WHITE, pal::BLACK, pal::CYAN, pal::CYAN, pal::YELLOW};
    for (const bool is_high : {false, true}) {
        const Expect& e = is_high ? high : modern;
        state_.theme = theme_of(is_high);
        const auto buf = draw(state_, 80, 24);
        const Pos name = at(buf, "Velmora 580 Downloader  v3.0.28");
        EXPECT_EQ(name.y, 1);
        // The two halves are rounded down separately: 39 - 15 = 24, so the text starts at column
        // 25. Halving the difference, (78 - 31) / 2 = 23, would put it one cell further left.
        EXPECT_EQ(name.x, 1 + (78 / 2 - 31 / 2));  // centred
        const Pos line2 = at(buf, e.theme_line);
        EXPECT_EQ(line2.y, 2);
        // Text colour on the header background across the inner area; border in the accent,
        // still on the header background.
        EXPECT_EQ(buf.at(name.x, 1).fg, e.text);
        EXPECT_EQ(buf.at(name.x, 1).bg, e.header_bg);
        // A cell away from the centred title, to show that the background fills the panel and not
        // just the text.
        EXPECT_EQ(buf.at(2, 2).bg, e.header_bg);
        EXPECT_EQ(buf.at(0, 0).symbol(), "┌");
        EXPECT_EQ(buf.at(0, 0).fg, e.accent);
        EXPECT_EQ(buf.at(0, 0).bg, e.header_bg);
        EXPECT_EQ(row_slice(buf, 0, 1, 7), "Header");
        EXPECT_EQ(buf.at(1, 0).fg, e.accent);
        // At 24 rows the header takes rows 0 to 3, which leaves two text rows. That is why the
        // breadcrumb is expected to be missing below.
        EXPECT_EQ(buf.at(79, 3).symbol(), "┘");
        EXPECT_EQ(buf.at(0, 4).bg, Color::reset());  // the tabs panel has no background

        // Footer: badge line, then key hints; the third (tip) line has no room at 24 rows.
        EXPECT_EQ(row_slice(buf, 20, 0, 13), "┌Keybindings─");
        EXPECT_EQ(row_slice(buf, 21, 1, 6), "READY");
        EXPECT_EQ(buf.at(1, 21).fg, e.info);
        EXPECT_TRUE(buf.at(1, 21).bold);
        const Pos keys = at(buf, "Keys: Up/Down move | Enter confirm | t theme | q quit");
        EXPECT_EQ(keys.y, 22);
        EXPECT_EQ(buf.at(keys.x, 22).fg, e.warning);
        EXPECT_FALSE(find_text(buf, "Use arrows and Enter to navigate"));
        EXPECT_FALSE(find_text(buf, "Path: Intro"));
    }
}

TEST_F(RenderTest, ThemeKeyRecoloursOnlyItsOwnWizard) {
    // A frame depends on its inputs alone: 't' pressed in another wizard leaves this one's
    // frames as they were, and recolours the other one's.
    state_.screen = Screen::PickProduct;
    WizardState other = state_with(full_catalogue());
    other.screen = Screen::PickProduct;
    const auto before = draw(state_, 80, 24);
    // Both wizards must draw the same cells to begin with; otherwise the comparison after the key
    // press would prove nothing.
    ASSERT_TRUE(draw(other, 80, 24).cells() == before.cells());

    handle_key(other, terminal::char_key(U't'));
    EXPECT_TRUE(draw(state_, 80, 24).cells() == before.cells());
    EXPECT_TRUE(find_text(draw(state_, 80, 24), "Theme: Modern"));
    const auto recoloured = draw(other, 80, 24);
    EXPECT_TRUE(find_text(recoloured, "Theme: High Contrast"));
    EXPECT_EQ(recoloured.at(0, 0).fg, pal::CYAN);
}

TEST_F(RenderTest, TallConsoleShowsBreadcrumbAndTip) {
    state_.screen = Screen::PickSource;
    state_.save_dir = "/opt/velmora";
    const auto buf = draw(state_, 100, 40);
    const Pos crumb = at(buf, "Path: Intro > Product > Source  | Save dir: /opt/velmora");
    EXPECT_EQ(crumb.y, 3);
    EXPECT_EQ(buf.at(crumb.x, 3).bg, Color::rgb(18, 24, 31));
    // The header has grown by the breadcrumb row, so the tabs start at row 5 instead of 4.
    EXPECT_EQ(at(buf, "┌Flow").y, 5);
    const Pos tip = at(buf, "Use arrows and Enter to navigate");
    // The last row inside the footer; row 39 is its border.
    EXPECT_EQ(tip.y, 38);
    EXPECT_EQ(buf.at(tip.x, 38).fg, Color::rgb(56, 189, 248));
}

TEST_F(RenderTest, AccentsAndFootersPerScreen) {
    struct Case {
        Screen screen;
        Color modern_accent, high_accent;
        const char* badge;
        const char* keys;
    };
    // The high contrast theme uses cyan for the screens listed here except the two results, which
    // stay green and red so that they can be told apart.
    const Case cases[] = {
        {Screen::Welcome, Color::rgb(14, 165, 233), pal::CYAN, "/ Boot sequence", "Keys: Enter skip | q quit"},
        {Screen::PickSource, Color::rgb(56, 189, 248), pal::CYAN, "READY",
         "Keys: Up/Down move | Enter confirm | b back | t theme | q quit"},
        {Screen::PickDownloadMethod, Color::rgb(167, 139, 250), pal::CYAN, "READY",
         "Keys: Up/Down move | Enter confirm | b back | t theme | q quit"},
        {Screen::ReviewSelection, Color::rgb(74, 222, 128), pal::CYAN, "READY",
         "Keys: Enter start | b back | t theme | q quit"},
        {Screen::DownloadInProgress, Color::rgb(34, 211, 238), pal::CYAN, "/ Active transfer",
         "Keys: p pause/resume | c cancel | t theme | q quit"},
        {Screen::Completed, Color::rgb(52, 211, 153), pal::GREEN, "OK Completed", "Keys: t theme | q quit"},
        {Screen::AttentionRequired, Color::rgb(248, 113, 113), pal::RED, "ERR Action needed", "Keys: t theme | q quit"},
    };
    // Fixes the spinner on "/", which the two badges that carry one are compared with.
    state_.tick = 1;
    for (const auto& c : cases) {
        state_.screen = c.screen;
        for (const bool high : {false, true}) {
            state_.theme = theme_of(high);
            const auto buf = draw(state_, 80, 32);
            EXPECT_EQ(buf.at(0, 0).fg, high ? c.high_accent : c.modern_accent);
            EXPECT_EQ(buf.at(0, 31).fg, high ? c.high_accent : c.modern_accent);
            // The badge starts at column 1. Its length is counted in cells, since the slice is
            // measured in cells and not in bytes.
            EXPECT_EQ(row_slice(buf, 29, 1, static_cast<std::uint16_t>(1 + cells_of(c.badge).size())), c.badge);
            EXPECT_TRUE(find_text(buf, c.keys)) << c.keys;
        }
    }
    // The spinner in the badge turns one step per tick.
    state_.screen = Screen::DownloadInProgress;
    state_.theme = Theme::Modern;
    std::string turn;
    // The spinner has four steps chosen by the tick modulo 4. Ticks 4 to 8 give remainders 0, 1,
    // 2, 3, 0, so the string shows one full turn and the return to its start.
    for (std::uint64_t t = 4; t < 9; ++t) {
        state_.tick = t;
        turn += draw(state_, 80, 32).at(1, 29).symbol();
    }
    EXPECT_EQ(turn, "|/-\\|");
}

TEST_F(RenderTest, ChoiceListHighlightsOneFullWidthRow) {
    state_.screen = Screen::PickProduct;
    state_.products = Choice(state_.products.items(), 1);
    const auto buf = draw(state_, 80, 24);
    EXPECT_EQ(row_slice(buf, 7, 0, 16), "┌Select Product─");
    // Rows without the marker are indented by two blanks, so names line up with the highlighted
    // one.
    EXPECT_EQ(row_slice(buf, 8, 1, 26), "  Velmora 580 Workstation");
    EXPECT_EQ(row_slice(buf, 9, 1, 23), "> Velmora 580 Server  ");
    EXPECT_EQ(row_slice(buf, 10, 1, 26), "  Velmora 580 Client Only");
    EXPECT_EQ(row_slice(buf, 11, 1, 23), "  Velmora 580 Database");
    EXPECT_EQ(buf.at(1, 8).fg, Color::rgb(226, 232, 240));
    EXPECT_EQ(buf.at(1, 8).bg, Color::reset());
    // The bar covers the 78 inner cells whatever the length of the name, and the borders at 0 and
    // 79 stay out of it.
    for (std::uint16_t x = 1; x <= 78; ++x) {
        EXPECT_EQ(buf.at(x, 9).bg, Color::rgb(125, 211, 252)) << x;
    }
    EXPECT_EQ(buf.at(3, 9).fg, pal::BLACK);
    EXPECT_TRUE(buf.at(3, 9).bold);
    EXPECT_EQ(buf.at(0, 9).bg, Color::reset());
    EXPECT_EQ(buf.at(79, 9).symbol(), "│");

    state_.theme = Theme::HighContrast;
    // Column 40 is well past the end of the name, so this too checks the full width.
    EXPECT_EQ(draw(state_, 80, 24).at(40, 9).bg, pal::WHITE);
}

TEST_F(RenderTest, ChoiceListEdgeCases) {
    // No products: an empty panel.
    auto empty = state_with({});
    empty.screen = Screen::PickProduct;
    const auto none = draw(empty, 80, 24);
    // Rows 8 to 18 are the inside of the body panel, and row 19 is its lower border.
    for (std::uint16_t y = 8; y < 19; ++y) EXPECT_EQ(row_slice(none, y, 1, 79), std::string(78, ' '));

    // A console so short that the list has fewer inner rows than products: the highlighted
    // fourth row is not drawn, and nothing spills over the border.
    state_.screen = Screen::PickProduct;
    state_.products = Choice(state_.products.items(), 3);
    const auto tiny = draw(state_, 80, 15);
    EXPECT_FALSE(find_text(tiny, "Database"));
    // The search for the text alone would miss a bar drawn without its name, so the whole frame is
    // checked for the highlight colour.
    for (const auto& cell : tiny.cells()) EXPECT_NE(cell.bg, Color::rgb(125, 211, 252));
}

TEST_F(RenderTest, SourceAndMethodScreensShowTheCurrentSelection) {
    // Highlight, selected record and source list are set to agree with each other, as they would
    // after walking here with Enter.
    state_.products = Choice(state_.products.items(), 3);
    state_.selected_download = state_.downloads[3];
    state_.sources = sources_for(state_.downloads[3], 1);
    state_.screen = Screen::PickSource;
    auto buf = draw(state_, 80, 24);
    EXPECT_EQ(row_slice(buf, 7, 0, 19), "┌Current Selection─");
    EXPECT_EQ(row_slice(buf, 8, 1, 30), "Product: Velmora 580 Database");
    // One line of selection makes this panel four rows high. The method screen adds the source
    // line, which pushes its list down from row 11 to 12.
    EXPECT_EQ(row_slice(buf, 11, 0, 24), "┌Select Download Source─");
    EXPECT_EQ(row_slice(buf, 12, 1, 23), "  Microsoft Azure Blob");
    EXPECT_EQ(row_slice(buf, 13, 1, 17), "> Talvane Server");

    state_.screen = Screen::PickDownloadMethod;
    state_.methods = Choice(std::vector{DownloadMethod::Http, DownloadMethod::AzureBlobSdk}, 1);
    buf = draw(state_, 80, 24);
    EXPECT_EQ(row_slice(buf, 9, 1, 23), "Source: Talvane Server");
    EXPECT_EQ(buf.at(1, 9).fg, Color::rgb(251, 191, 36));
    EXPECT_EQ(row_slice(buf, 12, 0, 24), "┌Select Download Method─");
    EXPECT_EQ(row_slice(buf, 14, 1, 17), "> Azure Blob SDK");

    // The record is still selected at this point. The product line follows the highlighted row of
    // the list, so an empty list is enough to read as not selected.
    state_.products = {};  // no product to highlight
    EXPECT_TRUE(find_text(draw(state_, 80, 24), "Product: Not selected"));
}

TEST_F(RenderTest, ReviewLinesAndColours) {
    state_.screen = Screen::ReviewSelection;
    // 1572864 is 1.5 * 1024 * 1024, which gives the exact "1.5 MB" expected below.
    auto rec = record("V580W", "Velmora580_Workstation.exe", 1572864);
    state_.selected_download = rec;
    state_.methods = Choice(std::vector{DownloadMethod::Http, DownloadMethod::AzureBlobSdk}, 1);
    state_.save_dir = "/srv/downloads";
    const auto buf = draw(state_, 80, 24);
    struct Line {
        const char* text;
        Color fg;
        bool bold;
    };
    const Line lines[] = {
        {"File: Velmora580_Workstation.exe", Color::rgb(226, 232, 240), false},
        {"Version: 3.0.28.1", Color::rgb(56, 189, 248), false},
        {"Size: 1572864 bytes  (1.5 MB)", Color::rgb(52, 211, 153), false},
        {"Source: Microsoft Azure Blob", Color::rgb(251, 191, 36), false},
        {"Method: Azure Blob SDK", Color::rgb(196, 181, 253), false},
        {"Save dir: /srv/downloads", Color::rgb(148, 163, 184), false},
        {"Press Enter to start this download", Color::rgb(52, 211, 153), true},
    };
    EXPECT_EQ(row_slice(buf, 7, 0, 18), "┌Confirm Download─");
    // The lines follow each other without gaps from row 8, in the order of the table, so adding
    // one to the screen shifts those after it.
    for (std::size_t i = 0; i < 7; ++i) {
        const auto y = static_cast<std::uint16_t>(8 + i);
        const std::string& want = lines[i].text;
        EXPECT_EQ(row_slice(buf, y, 1, static_cast<std::uint16_t>(1 + want.size())), want);
        EXPECT_EQ(buf.at(1, y).fg, lines[i].fg) << want;
        EXPECT_EQ(buf.at(1, y).bold, lines[i].bold) << want;
    }
    state_.theme = Theme::HighContrast;
    // Row 12 is the method line (8 + 4). Its violet is the same in both themes, unlike the
    // accents.
    EXPECT_EQ(draw(state_, 80, 24).at(1, 12).fg, Color::rgb(196, 181, 253));

    // A long file name is cut at the border.
    state_.selected_download->filename = std::string(200, 'x');
    const auto cut = draw(state_, 80, 24);
    EXPECT_EQ(cut.at(79, 8).symbol(), "│");
    // The last inner cell still holds the name, so the text runs up to the border and is cut
    // there, not wrapped or shortened earlier.
    EXPECT_EQ(cut.at(78, 8).symbol(), "x");

    // Without a record the screen must still draw, just without the lines that would read from it.
    state_.selected_download.reset();
    const auto empty = draw(state_, 80, 24);
    EXPECT_FALSE(find_text(empty, "File:"));
}

TEST_F(RenderTest, ReviewNamesTheFileAsItWillBeSaved) {
    state_.screen = Screen::ReviewSelection;
    state_.methods = Choice(std::vector{DownloadMethod::Http});
    // The running program's own file name counts as taken. The third case spells it in capitals,
    // so the comparison has to ignore case.
    state_.program_name = "velmora580-downloader.exe";
    struct Case {
        const char* filename;
        std::string line;
    };
    // A plain name is shown alone. A DLL name, the program's own name and the device name CON get
    // a fallback, while a name with a folder is reduced to its last part. The expected fallback
    // comes from fallback_file_name itself, so this test ties the screen to that function and does
    // not fix how the name is formed.
    const Case cases[] = {
        {"Velmora580_Workstation.exe", "File: Velmora580_Workstation.exe"},
        {"winhttp.dll", "File: winhttp.dll (saved as " + fallback_file_name("winhttp.dll") + ")"},
        {"VELMORA580-DOWNLOADER.EXE",
         "File: VELMORA580-DOWNLOADER.EXE (saved as " + fallback_file_name("VELMORA580-DOWNLOADER.EXE") + ")"},
        {"CON", "File: CON (saved as " + fallback_file_name("CON") + ")"},
        {"setup/Velmora.exe", "File: setup/Velmora.exe (saved as Velmora.exe)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filename);
        state_.selected_download = record("V580W", c.filename, 1572864);
        const auto buf = draw(state_, 100, 24);
        EXPECT_EQ(row_slice(buf, 8, 1, static_cast<std::uint16_t>(1 + c.line.size())), c.line);
        EXPECT_EQ(row_slice(buf, 9, 1, 10), "Version: ");  // the line after stays where it was
    }
}

// The transfer screen at 80x32: body rows 7 to 27, progress panel 7 to 13, completion 14 to 16,
// chunks 17 to 24, runtime 25 to 27.
class TransferRenderTest : public RenderTest {
protected:
    // No job is created: the figures come from the snapshot passed to draw, and the status text
    // set here is what the runtime panel shows.
    TransferRenderTest() {
        state_.screen = Screen::DownloadInProgress;
        state_.status_message = "Downloading with HTTP from Microsoft Azure Blob";
    }
};

TEST_F(TransferRenderTest, BeforeTheFirstSnapshot) {
    // Started at the very moment of drawing, so the elapsed time is exactly zero.
    state_.started_at = NOW;
    const auto buf = draw(state_, 80, 32);
    EXPECT_EQ(row_slice(buf, 7, 0, 10), "┌Progress─");
    EXPECT_EQ(row_slice(buf, 8, 1, 13), "Status: Idle");
    EXPECT_EQ(buf.at(1, 8).fg, Color::rgb(148, 163, 184));
    EXPECT_TRUE(buf.at(1, 8).bold);
    EXPECT_EQ(row_slice(buf, 9, 1, 14), "Speed: 0 KB/s");
    EXPECT_EQ(buf.at(1, 9).fg, Color::rgb(56, 189, 248));
    EXPECT_EQ(row_slice(buf, 10, 1, 15), "Elapsed: 00:00");
    EXPECT_EQ(buf.at(1, 10).fg, Color::rgb(226, 232, 240));
    // With no estimate yet, dashes appear in place of a time that would read as finished.
    EXPECT_EQ(row_slice(buf, 11, 1, 17), "Remaining: --:--");
    EXPECT_EQ(buf.at(1, 11).fg, Color::rgb(251, 191, 36));
    EXPECT_EQ(row_slice(buf, 12, 1, 24), "Downloaded: 0 / 0 bytes");
    // Completion: no colour of its own; a 0% gauge with its white label.
    EXPECT_EQ(row_slice(buf, 14, 0, 12), "┌Completion─");
    EXPECT_EQ(buf.at(0, 14).fg, Color::reset());
    // The label is centred over the 78 cells: 1 + (78 - 2) / 2 = 39.
    EXPECT_EQ(row_slice(buf, 15, 39, 41), "0%");
    EXPECT_EQ(buf.at(39, 15).fg, pal::WHITE);
    // At 0% no cell is filled, not even a first partial one.
    EXPECT_EQ(buf.at(1, 15).symbol(), " ");
    // The placeholder instead of the chart; then the runtime line.
    EXPECT_EQ(row_slice(buf, 17, 0, 8), "┌Chunks─");
    EXPECT_EQ(row_slice(buf, 18, 1, 47), "Chunk telemetry not available for this backend");
    EXPECT_EQ(buf.at(1, 18).fg, Color::rgb(148, 163, 184));
    EXPECT_EQ(row_slice(buf, 25, 0, 9), "┌Runtime─");
    EXPECT_EQ(row_slice(buf, 26, 1, 48), "Downloading with HTTP from Microsoft Azure Blob");
    EXPECT_EQ(buf.at(1, 26).fg, Color::rgb(56, 189, 248));
}

TEST_F(TransferRenderTest, DownloadingWithChunkBars) {
    // 3725 seconds are 1 hour, 2 minutes and 5 seconds. The elapsed time pads the hour to two
    // digits, the remaining time does not, and the .9 in the estimate is dropped and not rounded
    // up.
    state_.started_at = NOW - std::chrono::seconds(3725);
    ProgressSnapshot s;
    s.status = {Tag::Downloading};
    s.bytes_done = 500;
    s.bytes_total = 1000;
    s.speed = 1.5 * 1024 * 1024;
    s.eta_secs = 3725.9;
    // Index, bytes done, size and finished flag. The fourth chunk has size 0, which must not lead
    // to a division by zero; the fifth has 150 of 100 bytes and must not rise above the chart.
    s.chunks = {{0, 200, 200, true}, {1, 100, 200, false}, {2, 50, 200, false}, {3, 0, 0, false}, {4, 150, 100, true}};
    const auto buf = draw(state_, 80, 32, s);
    EXPECT_EQ(row_slice(buf, 8, 1, 20), "Status: Downloading");
    EXPECT_EQ(row_slice(buf, 9, 1, 16), "Speed: 1.5 MB/s");
    EXPECT_EQ(row_slice(buf, 10, 1, 18), "Elapsed: 01:02:05");
    EXPECT_EQ(row_slice(buf, 11, 1, 19), "Remaining: 1:02:05");
    EXPECT_EQ(row_slice(buf, 12, 1, 29), "Downloaded: 500 / 1000 bytes");

    // Gauge: 39 of 78 cells filled in the running colour; the label is black from 50% on and
    // takes the gauge colour as background where it covers filled cells.
    const Color warning = Color::rgb(251, 191, 36);
    EXPECT_EQ(buf.at(1, 15).symbol(), "█");
    EXPECT_EQ(buf.at(1, 15).fg, warning);
    // The last filled cell before the label. The label is three cells wide and starts at 1 + (78 -
    // 3) / 2 = 38, so it covers filled cells 38 and 39 and the empty cell 40.
    EXPECT_EQ(buf.at(37, 15).symbol(), "█");
    EXPECT_EQ(row_slice(buf, 15, 38, 41), "50%");
    EXPECT_EQ(buf.at(38, 15).fg, pal::BLACK);
    EXPECT_TRUE(buf.at(38, 15).bold);
    EXPECT_EQ(buf.at(39, 15).bg, warning);  // over the 39th filled cell
    EXPECT_EQ(buf.at(40, 15).bg, Color::reset());
    EXPECT_EQ(buf.at(41, 15).symbol(), " ");

    // Chart: inner rows 18 to 23, bars on rows 18 to 22 (40 eighths), labels on row 23.
    EXPECT_EQ(row_slice(buf, 17, 0, 18), "┌Chunk Progress %─");
    // Bars are six cells wide with one blank between them, so they start at columns 1, 8, 15, 22
    // and 29, with each label centred below its bar.
    EXPECT_EQ(row_slice(buf, 23, 1, 36), "  C1     C2     C3     C4     C5   ");
    EXPECT_EQ(buf.at(3, 23).fg, Color::rgb(226, 232, 240));
    const Color info = Color::rgb(56, 189, 248);
    // Reads one column of the chart from top to bottom, so a bar grows from the end of the string
    // towards its start.
    auto column = [&](std::uint16_t x) {
        std::string col;
        for (std::uint16_t y = 18; y <= 22; ++y) col += buf.at(x, y).symbol();
        return col;
    };
    // Values 100, 50, 25, 0, 100 (the 0-size chunk reads 0; the overfull one is capped).
    EXPECT_EQ(column(1), "█████");
    // 50 of 100 is 20 of the 40 eighths: two full cells and a half one on top. In the next column
    // 25 gives 10 eighths, one full cell and two eighths.
    EXPECT_EQ(column(8), "  ▄██");
    EXPECT_EQ(column(15), "   ▂█");
    EXPECT_EQ(column(22), "     ");
    EXPECT_EQ(column(29), "█████");
    EXPECT_EQ(buf.at(8, 20).fg, info);
    // The number replaces part of the lowest bar row, centred in the six cells. The empty bar
    // shows its 0 on blanks.
    EXPECT_EQ(row_slice(buf, 22, 1, 35), "█100██ ██50██ ██25██   0    █100██");
    EXPECT_EQ(buf.at(2, 22).fg, pal::BLACK);
    EXPECT_EQ(buf.at(2, 22).bg, info);
    EXPECT_TRUE(buf.at(2, 22).bold);
}

TEST_F(TransferRenderTest, BarsScaleToTheLargestValueAndStopAtEight) {
    ProgressSnapshot s;
    s.status = {Tag::Downloading};
    // Twelve chunks with the same share: more than the chart shows, and a largest value below 100,
    // which the bars are scaled to.
    for (std::uint64_t i = 0; i < 12; ++i) s.chunks.push_back({i, 30, 100, false});
    const auto buf = draw(state_, 100, 32, s);
    EXPECT_TRUE(find_text(buf, "C8"));
    EXPECT_FALSE(find_text(buf, "C9"));
    // All at 30%: all full height.
    for (const std::uint16_t x : std::initializer_list<std::uint16_t>{1, 50})
        EXPECT_EQ(buf.at(x, 18).symbol(), "█") << x;
}

TEST_F(TransferRenderTest, StatusLabelsAndColours) {
    struct Case {
        DownloadStatus status;
        const char* label;
        Color colour;
        const char* progress;
        Color gauge;
    };
    const Color warning = Color::rgb(251, 191, 36);
    const Color danger = Color::rgb(248, 113, 113);
    const Color success = Color::rgb(52, 211, 153);
    // Verifying and assembling change the colour of the status line and the word before the byte
    // counts, but the gauge keeps the running colour. It changes for done, failed and cancelled.
    const Case cases[] = {
        {DownloadStatus::retrying(2, 4), "Status: Retrying attempt 2 in 4s", warning, "Downloaded: ", warning},
        {{Tag::Paused}, "Status: Paused", warning, "Downloaded: ", warning},
        {{Tag::Verifying}, "Status: Verifying", Color::rgb(129, 140, 248), "Verified: ", warning},
        {{Tag::Assembling}, "Status: Assembling", Color::rgb(129, 140, 248), "Combined: ", warning},
        {{Tag::Done}, "Status: Done", success, "Downloaded: ", success},
        {{Tag::Failed}, "Status: Failed", danger, "Downloaded: ", danger},
        {{Tag::Cancelled}, "Status: Cancelled", danger, "Downloaded: ", danger},
    };
    for (const auto& c : cases) {
        ProgressSnapshot s;
        s.status = c.status;
        // Done equals total, so the gauge is full and its first cell carries the gauge colour to
        // compare.
        s.bytes_done = 1000;
        s.bytes_total = 1000;
        const auto buf = draw(state_, 80, 32, s);
        EXPECT_TRUE(find_text(buf, c.label)) << c.label;
        EXPECT_EQ(buf.at(1, 8).fg, c.colour) << c.label;
        EXPECT_TRUE(find_text(buf, std::string(c.progress) + "1000 / 1000 bytes")) << c.label;
        EXPECT_EQ(buf.at(1, 15).fg, c.gauge) << c.label;
        EXPECT_TRUE(find_text(buf, "100%")) << c.label;
    }
}

TEST_F(TransferRenderTest, AssemblingLineHasRoomOnlyInATallBody) {
    ProgressSnapshot s;
    s.status = {Tag::Assembling};
    state_.tick = 6;  // spinner "-", 6 / 3 % 4 = 2 dots
    EXPECT_FALSE(find_text(draw(state_, 80, 32, s), "Combining"));
    // One more console row goes to the progress panel: its sixth text row is 13 and its border
    // moves to 14. At 32 rows there are five text rows and the line is left out.
    const auto buf = draw(state_, 80, 33, s);
    const Pos line = at(buf, "- Combining downloaded chunks..");
    EXPECT_EQ(line.y, 13);
    EXPECT_EQ(buf.at(line.x, 13).fg, Color::rgb(56, 189, 248));
    EXPECT_TRUE(buf.at(line.x, 13).bold);
    EXPECT_EQ(buf.at(0, 14).symbol(), "└");
    // Other statuses leave the sixth row empty.
    s.status = {Tag::Downloading};
    EXPECT_EQ(row_slice(draw(state_, 80, 33, s), 13, 1, 79), std::string(78, ' '));
}

TEST_F(TransferRenderTest, FrozenClockAndThemeMessage) {
    // No start time is set here, so the clock has to come from the frozen value: 65 seconds read
    // as 01:05.
    state_.frozen_elapsed = std::chrono::seconds(65);
    state_.status_message = "Theme set to High Contrast";
    const auto buf = draw(state_, 80, 32);
    EXPECT_TRUE(find_text(buf, "Elapsed: 01:05"));
    EXPECT_TRUE(find_text(buf, "Theme set to High Contrast"));
}

TEST_F(RenderTest, ResultScreensAreBoldInTheirColour) {
    state_.screen = Screen::Completed;
    state_.status_message = "Download finished. Press q to quit.";
    auto buf = draw(state_, 80, 24);
    EXPECT_EQ(row_slice(buf, 7, 0, 10), "┌Finished─");
    EXPECT_EQ(row_slice(buf, 8, 1, 36), "Download finished. Press q to quit.");
    // Corner, title, text and the opposite corner at (79, 19): colour and boldness apply to the
    // whole panel, border included.
    for (const Pos p : {Pos{0, 7}, Pos{1, 7}, Pos{1, 8}, Pos{79, 19}}) {
        EXPECT_EQ(buf.at(p.x, p.y).fg, Color::rgb(52, 211, 153));
        EXPECT_TRUE(buf.at(p.x, p.y).bold);
    }

    state_.screen = Screen::AttentionRequired;
    state_.error_message = "Network error: connection refused";
    state_.theme = Theme::HighContrast;
    buf = draw(state_, 80, 24);
    EXPECT_EQ(row_slice(buf, 7, 0, 7), "┌Error─");
    EXPECT_EQ(row_slice(buf, 8, 1, 34), "Network error: connection refused");
    for (const Pos p : {Pos{0, 7}, Pos{1, 8}}) {
        EXPECT_EQ(buf.at(p.x, p.y).fg, pal::RED);
        EXPECT_TRUE(buf.at(p.x, p.y).bold);
    }
}

TEST_F(RenderTest, ServerTextShowsItsControlsAsReplacementCharacters) {
    // The cells never pass a control on; the screens also mark where the server put one, so
    // "Gone]0;pwned" cannot pass for what the server said.
    state_.screen = Screen::AttentionRequired;
    // Holds an escape character and a bell. Each becomes one replacement character, and the
    // printable text between them stays readable.
    state_.error_message = "Network error: HTTP status client error (410 Gone\x1B]0;pwned\x07)";
    auto buf = draw(state_, 80, 24);
    EXPECT_TRUE(find_text(buf, "(410 Gone\uFFFD]0;pwned\uFFFD)")) << row_slice(buf, 8, 1, 79);

    state_.screen = Screen::Completed;
    // Split in two because a hex escape takes in as many hex digits as follow, so the 2 would
    // become part of \x9B. The bytes C2 9B are a single control character in UTF-8, so one
    // replacement character is expected and not two.
    state_.status_message =
        "Already\xC2\x9B"
        "2J there";
    buf = draw(state_, 80, 24);
    EXPECT_TRUE(find_text(buf, "Already\uFFFD2J there")) << row_slice(buf, 8, 1, 79);

    state_.screen = Screen::DownloadInProgress;
    state_.status_message = "Downloading\x1B[2J";
    buf = draw(state_, 80, 32);
    EXPECT_TRUE(find_text(buf, "Downloading\uFFFD[2J"));
}

TEST_F(RenderTest, SplashFrames) {
    // Body at 80x24: "Starting" rows 7-11, "Pulse" 12-15, "Animation" 16-19.
    struct Case {
        std::uint64_t tick;
        const char* title;
        const char* dots;
        const char* pulse;
        std::size_t star;
    };
    // The dots grow by one every four ticks and start over after three: tick 15 gives 15 / 4 = 3,
    // tick 33 gives 8 % 4 = 0. The star moves one cell per tick, stands on the last cell, 33, for
    // ticks 33 and 34 while it turns, and is back at 0 at tick 68.
    const Case cases[] = {
        {1, "/ Velmora 580 Downloader", "Preparing download engines", "/ [  ..  ]", 1},
        {4, "| Velmora 580 Downloader", "Preparing download engines.", "| [ .... ]", 4},
        {15, "\\ Velmora 580 Downloader", "Preparing download engines...", "\\ [..  ..]", 15},
        {33, "/ Velmora 580 Downloader", "Preparing download engines", "/ [..  ..]", 33},
        {34, "- Velmora 580 Downloader", "Preparing download engines", "- [ .... ]", 33},
        {68, "| Velmora 580 Downloader", "Preparing download engines.", "| [ .... ]", 0},
    };
    state_.screen = Screen::Welcome;
    for (const auto& c : cases) {
        state_.tick = c.tick;
        const auto buf = draw(state_, 80, 24);
        EXPECT_EQ(row_slice(buf, 7, 0, 10), "┌Starting─");
        EXPECT_EQ(at(buf, c.title).y, 8) << c.tick;
        const Pos dots = at(buf, c.dots);
        EXPECT_EQ(dots.y, 9);
        // The text before the dots is 26 cells long. Searching for it would also match a line with
        // dots after it, so the next cell is checked to be a dot or a blank as the case demands.
        EXPECT_EQ(buf.at(static_cast<std::uint16_t>(dots.x + 26), 9).symbol(),
                  std::string_view(c.dots).size() > 26 ? "." : " ");
        EXPECT_EQ(at(buf, "Press Enter to skip splash").y, 10);
        EXPECT_EQ(row_slice(buf, 12, 0, 7), "┌Pulse─");
        const Pos pulse = at(buf, c.pulse);
        EXPECT_EQ(pulse.y, 13) << c.tick;
        EXPECT_EQ(at(buf, "initializing components").y, 14);

        // Builds the expected bar: a star with a dash on each side, except at either end, where
        // one neighbour would lie outside the 34 cells. Star 0 gives "*-" at the start, and star
        // 33 gives "-*" at the end.
        std::string bar(34, '.');
        bar[c.star] = '*';
        if (c.star > 0) bar[c.star - 1] = '-';
        if (c.star < 33) bar[c.star + 1] = '-';
        const Pos b = at(buf, bar);
        EXPECT_EQ(b.y, 17) << c.tick;
        // 1 + 39 - 17 = 23. The bar keeps its length, so it stays in place while the star moves
        // within it.
        EXPECT_EQ(b.x, 1 + (78 / 2 - 34 / 2));
        EXPECT_EQ(buf.at(b.x, 17).fg, Color::rgb(125, 211, 252));
        EXPECT_EQ(at(buf, "loading modules").y, 18);
    }
    // Colours of the first frame.
    state_.tick = 1;
    const auto buf = draw(state_, 80, 24);
    const Pos title = at(buf, "/ Velmora 580 Downloader");
    EXPECT_EQ(buf.at(title.x, 8).fg, Color::rgb(226, 232, 240));
    EXPECT_TRUE(buf.at(title.x, 8).bold);
    EXPECT_EQ(buf.at(at(buf, "Preparing").x, 9).fg, Color::rgb(56, 189, 248));
    EXPECT_EQ(buf.at(at(buf, "Press Enter").x, 10).fg, Color::rgb(251, 191, 36));
    EXPECT_EQ(buf.at(at(buf, "[  ..  ]").x, 13).fg, Color::rgb(56, 189, 248));
    EXPECT_EQ(buf.at(at(buf, "initializing").x, 14).fg, Color::rgb(148, 163, 184));
    // The border has the splash accent, while the bar inside this panel is drawn in a lighter
    // blue.
    EXPECT_EQ(buf.at(0, 16).fg, Color::rgb(14, 165, 233));
    EXPECT_EQ(row_slice(buf, 16, 0, 11), "┌Animation─");
}

}  // namespace
}  // namespace velmora
