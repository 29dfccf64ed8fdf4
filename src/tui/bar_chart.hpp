// BarChart: vertical bars side by side, `bar_width` cells wide with `bar_gap` empty cells
// between them. The bottom row holds the labels (centred under each bar); the rows above are
// the bars. A bar's height in eighths of a cell is value * rows * 8 / max (max = the largest
// value, at least 1, unless given), drawn bottom-up with "█" and a partial top from
// "▇▆▅▄▃▂▁" (blank above). The value is printed in decimal, centred in the bar's bottom row.
//
//   BarChart{.bars = {{"C1", 40}, {"C2", 100}}, .bar_width = 6, .bar_gap = 1,
//            .bar_style = Style{.fg = info},
//            .value_style = Style{.fg = palette::BLACK, .bg = info, .bold = true},
//            .label_style = Style{.fg = text}}.render(inner, buf);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tui/block.hpp"
#include "tui/buffer.hpp"
#include "tui/style.hpp"

namespace velmora::tui {

struct Bar {
    std::string label{};
    std::uint64_t value = 0;
};

struct BarChart {
    std::vector<Bar> bars{};
    std::uint16_t bar_width = 1;
    std::uint16_t bar_gap = 1;
    Style bar_style{};
    Style value_style{};  // on top of bar_style
    Style label_style{};
    std::optional<std::uint64_t> max{};  // scale top; default the largest value (at least 1)
    Style style{};                       // the whole area first (block included)
    std::optional<Block> block{};

    // Height of a bar in eighths of a cell for a chart `rows` rows tall (saturates).
    static std::uint64_t bar_eighths(std::uint64_t value, std::uint64_t max, std::uint16_t rows) noexcept;

    void render(Rect area, Buffer& buf) const;
};

}  // namespace velmora::tui
