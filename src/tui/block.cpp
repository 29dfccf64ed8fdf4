// Bordered box with a title on its top border.
#include "tui/block.hpp"

namespace velmora::tui {

// Draws a box in layers on the part of the area that lies inside the buffer: base style, edge
// lines, corners, then the title, each overwriting or restyling what came before. begin_widget is
// the shared entry for widgets, which draw their content only in the rectangle it returns. Borders
// follow the clipped rectangle, so a box partly outside the buffer is closed at the visible edge.
void Block::render(Rect area, Buffer& buf) const {
    const Rect r = area.intersection(buf.area());
    if (r.empty()) return;
    buf.set_style(r, style);
    if (!borders) return;
    const std::uint16_t left = r.left();
    const std::uint16_t top = r.top();
    const auto right = static_cast<std::uint16_t>(r.right() - 1);
    const auto bottom = static_cast<std::uint16_t>(r.bottom() - 1);
    auto put = [&](std::uint16_t x, std::uint16_t y, std::string_view symbol) {
        Cell& c = buf.at(x, y);
        c.set_symbol(symbol);
        c.apply(border_style);
    };
    for (std::uint16_t x = left; x <= right; ++x) {
        put(x, top, "─");
        put(x, bottom, "─");
    }
    for (std::uint16_t y = top; y <= bottom; ++y) {
        put(left, y, "│");
        put(right, y, "│");
    }
    // A box one cell wide or high has no distinct corners, so it keeps the plain lines.
    if (r.width >= 2 && r.height >= 2) {
        put(left, top, "┌");
        put(right, top, "┐");
        put(left, bottom, "└");
        put(right, bottom, "┘");
    }
    // Both corners stay free: a box 12 wide gives the title 10 cells.
    if (!title.empty() && r.width > 2)
        buf.set_string(static_cast<std::uint16_t>(left + 1), top, title, border_style.patched(title_style),
                       static_cast<std::size_t>(r.width - 2));
}

Rect begin_widget(Rect area, Buffer& buf, const Style& style, const std::optional<Block>& block) {
    const Rect whole = area.intersection(buf.area());
    if (whole.empty()) return whole;
    buf.set_style(whole, style);
    if (!block) return whole;
    block->render(whole, buf);
    return block->inner(whole);
}

}  // namespace velmora::tui
