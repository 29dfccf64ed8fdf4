// A rectangle of terminal cells: top-left corner and size, in absolute screen coordinates.
#pragma once

#include <algorithm>
#include <cstdint>

namespace velmora::tui {

// Treats a rectangle as half-open ranges, so the column at right() and the row at bottom() already
// lie outside. The sums behind those edges are widened and capped, because a wrapped edge would
// look smaller than the corner; contains and intersection both rely on this. A rectangle with
// either size at zero counts as empty, wherever its corner lies.
struct Rect {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;

    constexpr std::uint16_t left() const noexcept { return x; }
    constexpr std::uint16_t top() const noexcept { return y; }
    // One past the last column / row (saturating at 65535).
    constexpr std::uint16_t right() const noexcept {
        return static_cast<std::uint16_t>(std::min<unsigned>(0xFFFFu, unsigned{x} + width));
    }
    constexpr std::uint16_t bottom() const noexcept {
        return static_cast<std::uint16_t>(std::min<unsigned>(0xFFFFu, unsigned{y} + height));
    }
    constexpr std::uint32_t area() const noexcept { return std::uint32_t{width} * height; }
    constexpr bool empty() const noexcept { return width == 0 || height == 0; }
    constexpr bool contains(std::uint16_t cx, std::uint16_t cy) const noexcept {
        return cx >= x && cx < right() && cy >= y && cy < bottom();
    }

    // The area `margin` cells in from every side (empty when too small).
    constexpr Rect inner(std::uint16_t margin) const noexcept {
        // Computed as unsigned so that doubling a large margin cannot wrap. With width 5, a margin
        // of 2 leaves one column, while 3 needs six and gives the empty result.
        const unsigned twice = 2u * margin;
        if (width < twice || height < twice) return Rect{x, y, 0, 0};
        return Rect{static_cast<std::uint16_t>(x + margin), static_cast<std::uint16_t>(y + margin),
                    static_cast<std::uint16_t>(width - twice), static_cast<std::uint16_t>(height - twice)};
    }

    constexpr Rect intersection(const Rect& o) const noexcept {
        const auto x1 = std::max(x, o.x);
        const auto y1 = std::max(y, o.y);
        const auto x2 = std::min(right(), o.right());
        const auto y2 = std::min(bottom(), o.bottom());
        // Must come before the subtraction, which would wrap for disjoint rectangles. Columns 0-9
        // and 5-14 share 5-9, width 5; rectangles that merely touch give an empty result.
        if (x2 <= x1 || y2 <= y1) return Rect{x1, y1, 0, 0};
        return Rect{x1, y1, static_cast<std::uint16_t>(x2 - x1), static_cast<std::uint16_t>(y2 - y1)};
    }

    friend constexpr bool operator==(const Rect&, const Rect&) = default;
};

}  // namespace velmora::tui
