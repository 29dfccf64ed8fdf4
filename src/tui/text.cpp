// Widths of styled text.
#include "tui/text.hpp"

#include "tui/text_width.hpp"

namespace velmora::tui {

// Measures text in terminal cells rather than bytes; a line's width is its spans' sum, zero
// without spans.
std::size_t Span::width() const noexcept { return text_width(content); }

std::size_t Line::width() const noexcept {
    std::size_t w = 0;
    for (const auto& s : spans) w += s.width();
    return w;
}

}  // namespace velmora::tui
