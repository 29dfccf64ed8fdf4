// Diff rendering: only cells that differ from the last shown frame reach the terminal, with
// cursor moves and colour changes emitted only when the previous cell left them wrong.
#include "tui/renderer.hpp"

#include <charconv>

namespace velmora::tui {
namespace {

// Turns two cell buffers into one string of terminal escapes and symbols. begin_frame hands out
// the buffer that is not on show, the caller draws into it, and end_frame diffs it against the
// shown one and then swaps their roles through shown_. Within a diff, a Pen and a cursor position
// model the terminal's state, so the helpers emit just what has to change. The two calls must
// alternate, since end_frame flips the index whether or not anything was drawn.
void append_number(std::string& out, unsigned n) {
    // Large enough for the biggest number passed in, a one-based coordinate of at most 131070.
    char digits[8];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
    (void)ec;
    out.append(digits, end);
}

// SGR parameters for one colour; `base` is 30 for foreground, 40 for background.
void append_color(std::string& out, const Color& c, unsigned base) {
    switch (c.kind) {
        case Color::Kind::Reset: append_number(out, base + 9); break;
        case Color::Kind::Indexed:
            if (c.r < 8) {
                append_number(out, base + c.r);
            } else if (c.r < 16) {
                // The bright half of the 16-colour palette has codes of its own: index 9 as
                // foreground gives 30 + 60 + 1 = 91.
                append_number(out, base + 60 + (c.r - 8u));
            } else {
                append_number(out, base + 8);
                out += ";5;";
                append_number(out, c.r);
            }
            break;
        case Color::Kind::Rgb:
            append_number(out, base + 8);
            out += ";2;";
            append_number(out, c.r);
            out += ';';
            append_number(out, c.g);
            out += ';';
            append_number(out, c.b);
            break;
    }
}

// The attributes the terminal holds after the bytes written so far. While known is false nothing
// can be assumed, so the first cell drawn states bold and both colours in full.
struct Pen {
    bool known = false;
    bool bold = false;
    Color fg{};
    Color bg{};
};

void append_style(std::string& out, Pen& pen, const Cell& cell) {
    if (pen.known && pen.bold == cell.bold && pen.fg == cell.fg && pen.bg == cell.bg) return;
    out += "\x1b[";
    bool first = true;
    // Puts semicolons between parameters but not before the first, whichever of the three parts
    // turn out to be needed.
    auto sep = [&] {
        if (!first) out += ';';
        first = false;
    };
    if (!pen.known || pen.bold != cell.bold) {
        sep();
        out += cell.bold ? "1" : "22";
    }
    if (!pen.known || pen.fg != cell.fg) {
        sep();
        append_color(out, cell.fg, 30);
    }
    if (!pen.known || pen.bg != cell.bg) {
        sep();
        append_color(out, cell.bg, 40);
    }
    out += 'm';
    pen = Pen{true, cell.bold, cell.fg, cell.bg};
}

}  // namespace

Buffer& Renderer::begin_frame(std::uint16_t cols, std::uint16_t rows) {
    Buffer& next = buffers_[1 - shown_];
    const Rect area{0, 0, cols, rows};
    if (next.area() != area) {
        next.resize(area);
    } else {
        next.reset();
    }
    return next;
}

std::string_view Renderer::end_frame() {
    out_.clear();
    Buffer& next = buffers_[1 - shown_];
    Buffer& previous = buffers_[shown_];
    if (full_repaint_ || previous.area() != next.area()) {
        // Reset attributes first so the cleared screen takes the default colours.
        out_ += "\x1b[0m\x1b[?25l\x1b[2J";
        // diff returns without output when the areas differ, so the old buffer has to take the new
        // size before the call.
        previous.resize(next.area());
        full_repaint_ = false;
    }
    diff(previous, next, out_, every_cell_);
    // Swapped after the diff, which needs the old roles; from here last_frame() returns the frame
    // just drawn.
    shown_ = 1 - shown_;
    return out_;
}

void Renderer::diff(const Buffer& previous, const Buffer& next, std::string& out, bool every_cell) {
    const Rect area = next.area();
    if (previous.area() != area) return;
    const std::size_t start = out.size();
    Pen pen;
    // No cell has negative coordinates, so the first changed cell is sure to get a cursor move.
    int cursor_x = -1;
    int cursor_y = -1;
    const auto& prev_cells = previous.cells();
    const auto& next_cells = next.cells();
    for (std::uint16_t row = 0; row < area.height; ++row) {
        const std::size_t base = std::size_t{row} * area.width;
        for (std::uint16_t col = 0; col < area.width; ++col) {
            const Cell& cell = next_cells[base + col];
            // The second half of a wide character has no symbol to print; the cell before it
            // covers both columns.
            if (cell == prev_cells[base + col] || cell.is_continuation()) continue;
            const int x = area.x + col;
            const int y = area.y + row;
            // If columns 3 and 4 of a row changed, the move for 3 also serves 4. A new row differs
            // in y and gets its own move, so line wrapping is never relied on.
            if (every_cell || x != cursor_x || y != cursor_y) {
                out += "\x1b[";
                // The escape takes the row first and counts from 1, while buffer coordinates start
                // at 0.
                append_number(out, static_cast<unsigned>(y + 1));
                out += ';';
                append_number(out, static_cast<unsigned>(x + 1));
                out += 'H';
            }
            append_style(out, pen, cell);
            out += cell.symbol();
            const bool wide = col + 1 < area.width && next_cells[base + col + 1].is_continuation();
            cursor_x = x + (wide ? 2 : 1);
            cursor_y = y;
        }
    }
    // Leave the terminal's attributes neutral between frames.
    if (out.size() != start) out += "\x1b[0m";
}

}  // namespace velmora::tui
