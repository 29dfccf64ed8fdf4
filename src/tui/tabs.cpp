// A row of tab titles with padding and dividers, cut at the right edge.
#include "tui/tabs.hpp"

namespace velmora::tui {

// Draws the titles from left to right on the top row of the inner area, with x as the running
// position that each set_string call returns. Drawing stops as soon as no columns remain.
void Tabs::render(Rect area, Buffer& buf) const {
    const Rect inner = begin_widget(area, buf, style, block);
    if (inner.empty()) return;
    const std::uint16_t y = inner.top();
    const std::uint16_t right = inner.right();
    std::uint16_t x = inner.left();
    // Without the comparison, an x past the edge would turn into a huge count.
    auto room = [&] { return static_cast<std::size_t>(right > x ? right - x : 0); };
    for (std::size_t i = 0; i < titles.size(); ++i) {
        if (room() == 0) break;
        x = buf.set_string(x, y, padding_left, style, room());
        if (room() == 0) break;
        const std::uint16_t start = x;
        x = buf.set_string(x, y, titles[i], style, room());
        // Applied after the text, over just the columns it took, so the padding keeps the row's
        // style.
        if (i == selected) buf.set_style(Rect{start, y, static_cast<std::uint16_t>(x - start), 1}, highlight_style);
        if (room() == 0) break;
        x = buf.set_string(x, y, padding_right, style, room());
        if (room() == 0 || i + 1 == titles.size()) break;
        x = buf.set_string(x, y, divider, style, room());
    }
}

}  // namespace velmora::tui
