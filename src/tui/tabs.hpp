// Tabs: one row of titles, each with padding before and after, separated by a divider; the
// selected title gets the highlight style. Titles that do not fit are cut at the right edge.
//
//   Tabs{.titles = {" Intro ", " Product "}, .selected = 1, .style = Style{.fg = muted},
//        .highlight_style = Style{.fg = palette::BLACK, .bg = accent, .bold = true}}.render(r, buf);
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "tui/block.hpp"
#include "tui/buffer.hpp"
#include "tui/style.hpp"

namespace velmora::tui {

struct Tabs {
    std::vector<std::string> titles{};
    std::size_t selected = 0;
    Style style{};            // the whole row: titles, padding and dividers
    Style highlight_style{};  // the selected title (not its padding), on top of `style`
    std::string divider = "│";
    std::string padding_left = " ";
    std::string padding_right = " ";
    std::optional<Block> block{};

    void render(Rect area, Buffer& buf) const;
};

}  // namespace velmora::tui
