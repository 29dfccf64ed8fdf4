// Gauge: a horizontal completion bar. round(width * percent / 100) cells from the left are
// filled with "█" in the gauge colour; the label (percent + "%" unless given) is centred on the
// middle row, bold, in palette white below 50% and palette black from 50% on, and where it
// covers filled cells the gauge colour becomes its background.
//
//   Gauge{.percent = 42, .gauge_color = warning}.render(inner, buf);
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tui/block.hpp"
#include "tui/buffer.hpp"
#include "tui/color.hpp"

namespace velmora::tui {

struct Gauge {
    std::uint16_t percent = 0;  // 0 to 100; larger values count as 100
    Color gauge_color = palette::YELLOW;
    std::optional<std::string> label{};
    Style style{};  // the whole area first (block included)
    std::optional<Block> block{};

    // Number of filled cells for a gauge `width` cells wide (halves round up).
    static std::uint16_t filled_cells(std::uint16_t width, std::uint16_t percent) noexcept;

    void render(Rect area, Buffer& buf) const;
};

}  // namespace velmora::tui
