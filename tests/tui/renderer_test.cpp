// The diff renderer: its output replayed on a small terminal model must reproduce the frame;
// an unchanged frame writes nothing, one changed cell a few bytes, a resize everything.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tui/renderer.hpp"
#include "tui/text_width.hpp"

namespace velmora::tui {
namespace {

// Just enough of a terminal to replay the renderer's output: CUP, SGR (bold, 16/256/truecolour),
// clear screen, cursor visibility, and UTF-8 text with wide characters.
class ScreenModel {
public:
    ScreenModel(std::uint16_t w, std::uint16_t h) : w_(w), h_(h), cells_(std::size_t{w} * h) {}

    // Cursor, pen and cells carry over from one call to the next, so a frame that relies on the
    // state left by the frame before is replayed faithfully. The ASSERT macros only return from
    // the function they stand in: a failure inside csi() is recorded, but this loop goes on.
    void feed(std::string_view s) {
        std::size_t i = 0;
        while (i < s.size()) {
            if (s[i] == '\x1b') {
                ASSERT_LT(i + 1, s.size());
                ASSERT_EQ(s[i + 1], '[');
                // A sequence ends at its first byte in 0x40..0x7e. Digits, ";" and "?" lie below
                // that range, so they are collected as parameters.
                std::size_t j = i + 2;
                while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7e)) ++j;
                ASSERT_LT(j, s.size());
                csi(s.substr(i + 2, j - i - 2), s[j]);
                i = j + 1;
                continue;
            }
            char32_t cp = 0;
            const std::size_t n = decode_utf8(s.substr(i), cp);
            const int width = char_width(cp);
            ASSERT_GT(width, 0) << "control or zero-width byte written on its own";
            // The cursor may rest at x_ == w_ after the last column has been written. Text sent
            // from there without a new cursor position fails here, because the model does not wrap
            // lines.
            ASSERT_LT(x_, w_);
            ASSERT_LT(y_, h_);
            Cell& c = at(x_, y_);
            c.set_symbol(s.substr(i, n));
            // Combining marks written right after their base belong to the same cell.
            std::size_t k = i + n;
            // For "e" plus U+0301, the base takes one byte and the mark two, so k ends at i + 3
            // and the cell holds all three bytes. The escape test keeps a following sequence out
            // of the symbol, whatever width a control character is given.
            while (k < s.size()) {
                char32_t next = 0;
                const std::size_t m = decode_utf8(s.substr(k), next);
                if (s[k] == '\x1b' || char_width(next) != 0) break;
                k += m;
            }
            c.set_symbol(s.substr(i, k - i));
            c.fg = pen_.fg;
            c.bg = pen_.bg;
            c.bold = pen_.bold;
            // A wide character also claims the cell to its right. That cell gets the same colours,
            // and the continuation mark is what shows() looks for there.
            if (width == 2 && x_ + 1 < w_) {
                at(x_ + 1, y_).set_continuation();
                at(x_ + 1, y_).fg = pen_.fg;
                at(x_ + 1, y_).bg = pen_.bg;
                at(x_ + 1, y_).bold = pen_.bold;
            }
            x_ = static_cast<std::uint16_t>(x_ + width);
            i = k;
        }
    }

    // True when the model shows exactly what the buffer holds.
    ::testing::AssertionResult shows(const Buffer& buf) const {
        for (std::uint16_t y = 0; y < h_; ++y) {
            for (std::uint16_t x = 0; x < w_; ++x) {
                const Cell& have = cells_[std::size_t{y} * w_ + x];
                // If either side is a right half, only the continuation flags are compared;
                // otherwise the whole cells must be equal.
                const Cell& want = buf.at(x, y);
                // The right half of a wide character shows its left half's colours.
                const bool same = have.is_continuation() || want.is_continuation()
                                      ? have.is_continuation() == want.is_continuation()
                                      : have == want;
                if (!same)
                    return ::testing::AssertionFailure()
                           << "cell " << x << "," << y << ": screen '" << have.symbol() << "' fg " << int(have.fg.kind)
                           << "/" << int(have.fg.r) << " bg " << int(have.bg.kind) << "/" << int(have.bg.r) << " bold "
                           << have.bold << ", frame '" << want.symbol() << "' fg " << int(want.fg.kind) << "/"
                           << int(want.fg.r) << " bg " << int(want.bg.kind) << "/" << int(want.bg.r) << " bold "
                           << want.bold;
            }
        }
        return ::testing::AssertionSuccess();
    }

    bool cursor_hidden = false;
    int clears = 0;

private:
    Cell& at(std::uint16_t x, std::uint16_t y) { return cells_[std::size_t{y} * w_ + x]; }

    // The list starts with one zero, so an empty parameter string reads as {0}, which turns a bare
    // "m" into a reset. "5;21" gives {5, 21}; characters other than digits and ";" are skipped.
    static std::vector<unsigned> numbers(std::string_view p) {
        std::vector<unsigned> out{0};
        for (char c : p) {
            if (c == ';') {
                out.push_back(0);
            } else if (c >= '0' && c <= '9') {
                out.back() = out.back() * 10 + static_cast<unsigned>(c - '0');
            }
        }
        return out;
    }

    // On entry i is at the 38 or 48, and on return it is at the last number used, so the caller's
    // ++i moves to the next attribute. For 38;2;251;191;36, i goes from 0 to 4 and the colour is
    // read from n[2] to n[4]; for 48;5;200 it goes from 0 to 2.
    static Color sgr_color(const std::vector<unsigned>& n, std::size_t& i) {
        if (n[i + 1] == 5) {
            i += 2;
            return Color::indexed(static_cast<std::uint8_t>(n[i]));
        }
        i += 4;
        return Color::rgb(static_cast<std::uint8_t>(n[i - 2]), static_cast<std::uint8_t>(n[i - 1]),
                          static_cast<std::uint8_t>(n[i]));
    }

    void csi(std::string_view p, char final) {
        if (final == 'H') {
            const auto n = numbers(p);
            // Cursor positions count from 1 on the wire and from 0 here: "5;21" becomes y_ 4, x_
            // 20. at() throws if the column is missing, which fails the test.
            y_ = static_cast<std::uint16_t>(n.at(0) - 1);
            x_ = static_cast<std::uint16_t>(n.at(1) - 1);
        } else if (final == 'J') {
            ASSERT_EQ(p, "2");
            // Clearing paints with the colours of the current pen, so a clear sent before the pen
            // is reset leaves coloured cells that shows() reports. The cursor stays where it was.
            for (auto& c : cells_) {
                c = Cell{};
                c.fg = pen_.fg;
                c.bg = pen_.bg;
            }
            ++clears;
        } else if (final == 'l' || final == 'h') {
            ASSERT_EQ(p, "?25");
            cursor_hidden = final == 'l';
        } else if (final == 'm') {
            const auto n = numbers(p);
            for (std::size_t i = 0; i < n.size(); ++i) {
                const unsigned v = n[i];
                if (v == 0) {
                    pen_ = Cell{};
                } else if (v == 1) {
                    pen_.bold = true;
                } else if (v == 22) {
                    pen_.bold = false;
                } else if (v >= 30 && v <= 37) {
                    pen_.fg = Color::indexed(static_cast<std::uint8_t>(v - 30));
                } else if (v >= 90 && v <= 97) {
                    // The bright codes continue the index after the eight plain ones: 91 becomes
                    // index 9, the same value that 38;5;9 gives, so either spelling of the colour
                    // compares equal.
                    pen_.fg = Color::indexed(static_cast<std::uint8_t>(v - 90 + 8));
                } else if (v >= 40 && v <= 47) {
                    pen_.bg = Color::indexed(static_cast<std::uint8_t>(v - 40));
                } else if (v >= 100 && v <= 107) {
                    pen_.bg = Color::indexed(static_cast<std::uint8_t>(v - 100 + 8));
                } else if (v == 39) {
                    pen_.fg = Color::reset();
                } else if (v == 49) {
                    pen_.bg = Color::reset();
                } else if (v == 38) {
                    pen_.fg = sgr_color(n, i);
                } else if (v == 48) {
                    pen_.bg = sgr_color(n, i);
                } else {
                    ADD_FAILURE() << "unexpected SGR " << v;
                }
            }
        } else {
            ADD_FAILURE() << "unexpected CSI final " << final;
        }
    }

    std::uint16_t w_, h_;
    std::vector<Cell> cells_;
    std::uint16_t x_ = 0, y_ = 0;
    // Only the colours and the bold flag of this cell are used; its symbol is never written to the
    // screen.
    Cell pen_{};
};

// Odd variants put wide characters on row 2, even ones a combining mark. The text needs four rows,
// so the smallest buffer used is 20 by 4.
void draw_sample(Buffer& buf, int variant) {
    buf.set_string(0, 0, "┌Progress──┐", Style{.fg = Color::rgb(34, 211, 238)});
    buf.set_string(1, 1, "Status: Downloading", Style{.fg = Color::rgb(56, 189, 248), .bold = true});
    buf.set_string(1, 2, variant % 2 ? "漢字 wide" : "e\xcc\x81 plain",
                   Style{.fg = palette::WHITE, .bg = palette::RED});
    buf.set_string(1, 3, std::to_string(variant) + "%", Style{.fg = palette::BLACK, .bg = Color::indexed(200)});
}

TEST(Renderer, IdleFrameWritesNothingAndOneCellWritesAFewBytes) {
    Renderer r;
    ScreenModel screen(30, 5);
    // The first round paints everything. The second repeats the same picture, so the renderer has
    // a finished frame to compare with before the idle check below.
    for (int i = 0; i < 2; ++i) {
        draw_sample(r.begin_frame(30, 5), 7);
        screen.feed(r.end_frame());
    }
    draw_sample(r.begin_frame(30, 5), 7);
    EXPECT_TRUE(r.end_frame().empty());

    Buffer& frame = r.begin_frame(30, 5);
    draw_sample(frame, 7);
    frame.set_string(20, 4, "x", Style{});
    const std::string out(r.end_frame());
    // Cell (20, 4) is row 5, column 21 on the wire. The cursor move takes 7 bytes and the "x" one,
    // which leaves at most 15 for anything else, such as a colour change.
    EXPECT_LT(out.size(), 24u) << out;
    EXPECT_NE(out.find("\x1b[5;21H"), std::string::npos);
    screen.feed(out);
    // The frame is read after end_frame(), so the buffer must still hold what was drawn; the other
    // tests rely on this too.
    EXPECT_TRUE(screen.shows(frame));
    EXPECT_TRUE(screen.cursor_hidden);
}

TEST(Renderer, FirstFrameResizeAndInvalidateRepaintEverything) {
    Renderer r;
    ScreenModel small(20, 4);
    Buffer& first = r.begin_frame(20, 4);
    draw_sample(first, 1);
    small.feed(r.end_frame());
    EXPECT_EQ(small.clears, 1);
    EXPECT_TRUE(small.cursor_hidden);
    EXPECT_TRUE(small.shows(first));

    // The console grew: a fresh screen (as after a resize) gets the whole frame.
    ScreenModel big(26, 6);
    // Nothing but the new size tells the renderer to start over. The model is blank, so any cell
    // left out as unchanged would show up as a difference.
    Buffer& second = r.begin_frame(26, 6);
    draw_sample(second, 1);
    big.feed(r.end_frame());
    EXPECT_EQ(big.clears, 1);
    EXPECT_TRUE(big.shows(second));

    // Size and content stay the same from here, so without this call the frame would count as idle
    // and the blank model would receive nothing.
    r.invalidate();
    ScreenModel again(26, 6);
    Buffer& third = r.begin_frame(26, 6);
    draw_sample(third, 1);
    again.feed(r.end_frame());
    EXPECT_EQ(again.clears, 1);
    EXPECT_TRUE(again.shows(third));
}

TEST(Renderer, RandomFrameSequencesReplayExactly) {
    // The fixed seed makes a failing frame number repeatable with the same build.
    std::mt19937 rng(580);
    // The mix covers one-cell, two-cell and combining symbols, so a write can land on either half
    // of a wide character drawn earlier in the frame.
    const char* symbols[] = {"a", "Z", " ", "─", "█", "▄", "漢", "—", "e\xcc\x81"};
    const Color colors[] = {Color::reset(),     palette::BLACK,      palette::WHITE,
                            Color::indexed(9),  Color::rgb(1, 2, 3), Color::rgb(248, 113, 113),
                            Color::indexed(123)};
    Renderer r;
    ScreenModel screen(17, 6);
    for (int frame = 0; frame < 300; ++frame) {
        Buffer& buf = r.begin_frame(17, 6);
        const int writes = static_cast<int>(rng() % 30);
        for (int i = 0; i < writes; ++i) {
            const Style s{.fg = colors[rng() % 7], .bg = colors[rng() % 7], .bold = rng() % 2 == 0};
            std::string text;
            // Text is 0 to 5 symbols long and may start in the last column, so many writes run
            // past the right edge and have to be cut there.
            for (auto k = 0u, n = static_cast<unsigned>(rng() % 6); k < n; ++k) text += symbols[rng() % 9];
            buf.set_string(static_cast<std::uint16_t>(rng() % 17), static_cast<std::uint16_t>(rng() % 6), text, s);
        }
        screen.feed(r.end_frame());
        // One model follows all 300 frames. Stopping at the first mismatch matters, since each
        // later frame is sent as changes to a screen that is already wrong.
        ASSERT_TRUE(screen.shows(buf)) << "frame " << frame;
    }
}

}  // namespace
}  // namespace velmora::tui
