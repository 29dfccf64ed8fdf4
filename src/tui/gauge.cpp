// Completion gauge with a centred percentage label.
#include "tui/gauge.hpp"

#include <algorithm>
#include <string>

#include "tui/text_width.hpp"

namespace velmora::tui {

// Paints the bar first and the label over it, with the percentage capped at 100 in both steps so
// the fill cannot pass the inner width. filled_cells rounds in integers by adding 50 before
// dividing by 100: width 25 at 42 percent gives 1100 / 100, so 11 cells for 10.5. render fills
// every row that far, then writes the label on one row.
std::uint16_t Gauge::filled_cells(std::uint16_t width, std::uint16_t percent) noexcept {
    const std::uint32_t p = std::min<std::uint16_t>(percent, 100);
    return static_cast<std::uint16_t>((std::uint32_t{width} * p + 50u) / 100u);
}

void Gauge::render(Rect area, Buffer& buf) const {
    const Rect inner = begin_widget(area, buf, style, block);
    if (inner.empty()) return;
    const std::uint16_t p = std::min<std::uint16_t>(percent, 100);
    const auto filled_end = static_cast<std::uint16_t>(inner.left() + filled_cells(inner.width, p));
    // Sets only the foreground, as a full block hides the background.
    const Style fill{gauge_color, std::nullopt, false};
    for (std::uint16_t y = inner.top(); y < inner.bottom(); ++y) {
        for (std::uint16_t x = inner.left(); x < filled_end; ++x) {
            Cell& c = buf.at(x, y);
            c.set_symbol("█");
            c.apply(fill);
        }
    }
    const std::string text = label ? *label : std::to_string(p) + "%";
    // Capping at the inner width keeps the subtraction in the next line from going negative; a
    // longer label starts at the left edge and is cut.
    const auto label_width = static_cast<std::uint16_t>(std::min<std::size_t>(text_width(text), inner.width));
    const auto label_x = static_cast<std::uint16_t>(inner.left() + (inner.width - label_width) / 2);
    const auto label_y = static_cast<std::uint16_t>(inner.top() + inner.height / 2);
    const Style label_style{p < 50 ? palette::WHITE : palette::BLACK, std::nullopt, true};
    const std::uint16_t label_end = buf.set_string(label_x, label_y, text, label_style, label_width);
    // Where the label covers the filled part it sits on the gauge colour.
    for (std::uint16_t x = label_x; x < label_end && x < filled_end; ++x) buf.at(x, label_y).bg = gauge_color;
}

}  // namespace velmora::tui
