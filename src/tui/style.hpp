// Style: foreground, background and bold. Unset colours leave the cell's colour as it is, so
// styles layer: a panel's base style, then a border colour, then a span's colour on top.
//
//   Style s{.fg = Color::rgb(226, 232, 240), .bg = palette::BLACK, .bold = true};
//   Style merged = base.patched(s);   // s's set fields win, bold accumulates
#pragma once

#include <optional>

#include "tui/color.hpp"

namespace velmora::tui {

struct Style {
    std::optional<Color> fg{};
    std::optional<Color> bg{};
    bool bold = false;

    constexpr Style patched(const Style& over) const noexcept {
        return Style{over.fg ? over.fg : fg, over.bg ? over.bg : bg, bold || over.bold};
    }

    friend constexpr bool operator==(const Style&, const Style&) = default;
};

}  // namespace velmora::tui
