// Unwrapped, aligned lines of styled text.
#include "tui/paragraph.hpp"

#include <algorithm>

namespace velmora::tui {

void Paragraph::render(Rect area, Buffer& buf) const {
    const Rect inner = begin_widget(area, buf, style, block);
    if (inner.empty()) return;
    const std::size_t rows = std::min<std::size_t>(lines.size(), inner.height);
    for (std::size_t i = 0; i < rows; ++i) {
        const Line& line = lines[i];
        const std::size_t width = line.width();
        const std::uint16_t w = inner.width;
        std::size_t offset = 0;
        // Lines wider than the area start at its left edge and are cut at the right one.
        if (width < w) {
            switch (line.alignment.value_or(alignment)) {
                case Alignment::Left: break;
                case Alignment::Center: offset = w / 2u - width / 2u; break;
                case Alignment::Right: offset = w - width; break;
            }
        }
        buf.set_line(static_cast<std::uint16_t>(inner.x + offset), static_cast<std::uint16_t>(inner.y + i), line,
                     w - offset);
    }
}

}  // namespace velmora::tui
