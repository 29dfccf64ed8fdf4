// A grid of cells covering an area of the screen; widgets draw into it and the Renderer turns
// the difference between two buffers into terminal output. Coordinates are absolute (the area's
// own x and y are the first column and row). Writes outside the area are cut off, never wrap.
//
//   Buffer buf(Rect{0, 0, cols, rows});
//   buf.set_string(2, 1, "File: setup.exe", Style{.fg = text});   // cut at the right edge
//   buf.set_style(Rect{0, 0, cols, 7}, Style{.bg = header_bg});    // restyle an area
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "tui/cell.hpp"
#include "tui/rect.hpp"
#include "tui/style.hpp"
#include "tui/text.hpp"

namespace velmora::tui {

class Buffer {
public:
    Buffer() = default;
    explicit Buffer(Rect area);

    const Rect& area() const noexcept { return area_; }

    // Changes the area; every cell becomes blank. Keeps the allocation when it is big enough.
    void resize(Rect area);
    // Every cell back to a blank space in the default colours.
    void reset() noexcept;

    // Cell at absolute position (x, y); must be inside the area.
    Cell& at(std::uint16_t x, std::uint16_t y) noexcept { return cells_[index_of(x, y)]; }
    const Cell& at(std::uint16_t x, std::uint16_t y) const noexcept { return cells_[index_of(x, y)]; }
    const std::vector<Cell>& cells() const noexcept { return cells_; }

    // Writes text from (x, y) to the right, at most `max_width` cells and never past the area's
    // right edge; a wide character that would not fit whole is left out. Each written cell gets
    // `style` applied on top of what it had. Returns the column after the last written cell.
    std::uint16_t set_string(std::uint16_t x, std::uint16_t y, std::string_view text, Style style,
                             std::size_t max_width = SIZE_MAX);
    std::uint16_t set_span(std::uint16_t x, std::uint16_t y, const Span& span, std::size_t max_width = SIZE_MAX);
    // Spans in order, each with the line's style under its own.
    std::uint16_t set_line(std::uint16_t x, std::uint16_t y, const Line& line, std::size_t max_width = SIZE_MAX);

    // Applies `style` to every cell of `area` (clipped to the buffer).
    void set_style(Rect area, Style style) noexcept;

    // The row's symbols concatenated (continuation cells add nothing); handy in tests.
    std::string row_text(std::uint16_t y) const;

private:
    std::size_t index_of(std::uint16_t x, std::uint16_t y) const noexcept {
        return std::size_t{static_cast<std::uint16_t>(y - area_.y)} * area_.width +
               static_cast<std::uint16_t>(x - area_.x);
    }

    Rect area_{};
    std::vector<Cell> cells_;
};

}  // namespace velmora::tui
