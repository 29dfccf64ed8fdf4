// Vertical bar chart with eighth-cell resolution, values inside the bars and labels below.
#include "tui/bar_chart.hpp"

#include <algorithm>
#include <string>

#include "tui/text_width.hpp"

namespace velmora::tui {
namespace {

// Index = eighths left for this row (0 to 8).
constexpr std::string_view LEVELS[9] = {" ", "▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};

__extension__ using u128 = unsigned __int128;

}  // namespace

// The header's height formula in integer arithmetic, rounded down. With value 40, max 100 and 4
// rows the scale is 32 eighths and 40 * 32 / 100 gives 12: one full cell and a half block above
// it.
std::uint64_t BarChart::bar_eighths(std::uint64_t value, std::uint64_t max, std::uint16_t rows) noexcept {
    const std::uint64_t top = std::uint64_t{rows} * 8u;
    // Keeps the division defined for a zero scale: value 0 then gives no bar and any other value a
    // full one.
    if (max == 0) max = 1;
    if (value >= max) return top;
    // The product can exceed 64 bits for large values, so it is formed in 128. The quotient fits
    // again, since value is below max here and the result cannot exceed top.
    return static_cast<std::uint64_t>(u128{value} * top / max);
}

void BarChart::render(Rect area, Buffer& buf) const {
    const Rect inner = begin_widget(area, buf, style, block);
    if (inner.empty() || bar_width == 0) return;
    std::uint64_t top = 1;
    if (max) {
        top = std::max<std::uint64_t>(*max, 1);
    } else {
        for (const auto& b : bars) top = std::max(top, b.value);
    }
    // The bottom row is for the labels; the rows above are the bars.
    const auto bar_rows = static_cast<std::uint16_t>(inner.height - 1);
    const std::uint16_t label_y = static_cast<std::uint16_t>(inner.bottom() - 1);
    const Style value_on_bar = bar_style.patched(value_style);
    // Kept in 32 bits so that adding widths and gaps cannot wrap past 65535 and bring a later bar
    // back to the left edge.
    std::uint32_t x = inner.left();
    for (const auto& bar : bars) {
        if (x >= inner.right()) break;
        const auto bx = static_cast<std::uint16_t>(x);
        const auto visible = static_cast<std::uint16_t>(std::min<std::uint32_t>(bar_width, inner.right() - x));
        std::uint64_t eighths = bar_eighths(bar.value, top, bar_rows);
        for (std::uint16_t j = 0; j < bar_rows; ++j) {  // bottom-up
            const std::string_view symbol = LEVELS[std::min<std::uint64_t>(eighths, 8)];
            // Each row takes up to 8 eighths, so 12 draws a full block, then level 4, then blanks.
            // The blanks are written too, replacing whatever symbols were above the bar.
            eighths -= std::min<std::uint64_t>(eighths, 8);
            const auto y = static_cast<std::uint16_t>(label_y - 1 - j);
            for (std::uint16_t dx = 0; dx < visible; ++dx) {
                Cell& c = buf.at(static_cast<std::uint16_t>(bx + dx), y);
                c.set_symbol(symbol);
                c.apply(bar_style);
            }
        }
        // Centres on the full bar_width even when the bar is cut at the right edge, so the text is
        // cut with its bar instead of moving. Text of 3 cells in a bar of 6 starts at offset 1;
        // text wider than the bar starts at its left edge.
        auto centred = [&](const std::string& text, std::uint16_t y, Style s) {
            const std::size_t w = text_width(text);
            const auto offset = static_cast<std::uint16_t>(w < bar_width ? (bar_width - w) / 2 : 0);
            if (offset >= visible) return;
            buf.set_string(static_cast<std::uint16_t>(bx + offset), y, text, s, visible - offset);
        };
        // Must follow the bar loop, because the digits replace block symbols in the bottom bar
        // row. A chart one row high has no such row and shows labels only.
        if (bar_rows > 0) centred(std::to_string(bar.value), static_cast<std::uint16_t>(label_y - 1), value_on_bar);
        centred(bar.label, label_y, label_style);
        x += std::uint32_t{bar_width} + bar_gap;
    }
}

}  // namespace velmora::tui
