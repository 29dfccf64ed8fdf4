// Cell grid with text placement measured in terminal cells and cut at the area's edge.
#include "tui/buffer.hpp"

#include <algorithm>
#include <string>

#include "tui/text_width.hpp"

namespace velmora::tui {

// Stores the cells row by row and writes text into them by display width instead of by byte or
// code point. set_string does the text work, and set_span and set_line pass their styled pieces to
// it. A wide character takes two cells, a symbol and an empty continuation, and set_string keeps
// such pairs whole when it overwrites one. Cell access through at() is unchecked, so the methods
// here clip coordinates before they use it.
Buffer::Buffer(Rect area) { resize(area); }

void Buffer::resize(Rect area) {
    area_ = area;
    cells_.assign(area.area(), Cell{});
}

void Buffer::reset() noexcept { std::fill(cells_.begin(), cells_.end(), Cell{}); }

std::uint16_t Buffer::set_string(std::uint16_t x, std::uint16_t y, std::string_view text, Style style,
                                 std::size_t max_width) {
    if (y < area_.top() || y >= area_.bottom() || x < area_.left() || x >= area_.right()) return x;
    // max_width is capped before the addition because its default is SIZE_MAX, and adding x to
    // that would wrap to a small limit.
    const std::size_t limit =
        std::min<std::size_t>(area_.right(), std::size_t{x} + std::min<std::size_t>(max_width, 0xFFFF));
    std::size_t cur = x;
    Cell* last = nullptr;
    while (!text.empty()) {
        char32_t cp = 0;
        std::size_t n = decode_utf8(text, cp);
        std::string_view bytes = text.substr(0, n);
        text.remove_prefix(n);
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) continue;  // never pass control bytes to the terminal
        // A replacement character that was not spelled that way in the input stands for bytes that
        // failed to decode; its proper encoding is stored in their place, so the cell holds valid
        // UTF-8.
        if (cp == 0xFFFD && bytes != "\xEF\xBF\xBD") bytes = "\xEF\xBF\xBD";
        const int w = char_width(cp);
        if (w == 0) {
            // A combining mark joins the cell before it when there is room.
            if (last != nullptr && last->len + bytes.size() <= Cell::SYMBOL_CAPACITY) {
                std::copy(bytes.begin(), bytes.end(), last->bytes.begin() + last->len);
                last->len = static_cast<std::uint8_t>(last->len + bytes.size());
            }
            // A mark with no cell before it, or no room in that cell, is dropped; either way the
            // column does not move.
            continue;
        }
        // Stops at the first character that does not fit instead of trying narrower ones after it.
        // With the limit at 80, a wide character at column 79 ends the text there.
        if (cur + static_cast<std::size_t>(w) > limit) break;
        const auto cx = static_cast<std::uint16_t>(cur);
        Cell& cell = at(cx, y);
        // Overwriting half of a wide character leaves the other half blank.
        if (cell.is_continuation() && cx > area_.left()) at(static_cast<std::uint16_t>(cx - 1), y).set_symbol(" ");
        // The new character may end on the left half of an old wide one; its orphaned right half
        // is then blanked.
        const std::size_t after = cur + static_cast<std::size_t>(w);
        if (after < area_.right() && at(static_cast<std::uint16_t>(after), y).is_continuation())
            at(static_cast<std::uint16_t>(after), y).set_symbol(" ");
        cell.set_symbol(bytes);
        cell.apply(style);
        if (w == 2) {
            // In range because the limit check above already counted both cells.
            Cell& right = at(static_cast<std::uint16_t>(cx + 1), y);
            right.set_continuation();
            right.fg = cell.fg;  // the terminal shows both halves in the left half's colours
            right.bg = cell.bg;
            right.bold = cell.bold;
        }
        // For a wide character this is the left half, so a following mark joins the symbol and the
        // continuation stays empty. The pointer stays valid because nothing resizes the cells
        // during the loop.
        last = &cell;
        cur = after;
    }
    return static_cast<std::uint16_t>(cur);
}

std::uint16_t Buffer::set_span(std::uint16_t x, std::uint16_t y, const Span& span, std::size_t max_width) {
    return set_string(x, y, span.content, span.style, max_width);
}

std::uint16_t Buffer::set_line(std::uint16_t x, std::uint16_t y, const Line& line, std::size_t max_width) {
    std::uint16_t cur = x;
    std::size_t left = max_width;
    for (const auto& span : line.spans) {
        if (left == 0) break;
        const std::uint16_t end = set_string(cur, y, span.content, line.style.patched(span.style), left);
        // The width used is taken from the returned column, so marks and skipped controls cost
        // nothing. A span that starts at or past the right edge returns its own column and uses
        // none.
        left -= std::min<std::size_t>(left, static_cast<std::size_t>(end - cur));
        cur = end;
    }
    return cur;
}

void Buffer::set_style(Rect area, Style style) noexcept {
    const Rect r = area.intersection(area_);
    for (std::uint16_t y = r.top(); y < r.bottom(); ++y)
        for (std::uint16_t x = r.left(); x < r.right(); ++x) at(x, y).apply(style);
}

std::string Buffer::row_text(std::uint16_t y) const {
    std::string out;
    if (y < area_.top() || y >= area_.bottom()) return out;
    for (std::uint16_t x = area_.left(); x < area_.right(); ++x) out += at(x, y).symbol();
    return out;
}

}  // namespace velmora::tui
