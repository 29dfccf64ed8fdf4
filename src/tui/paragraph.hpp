// Paragraph: lines of styled spans, one per row from the top, aligned left, centred or right,
// never wrapped and cut at the area's edges. `style` is applied to the whole area first (the
// block's border too), so a panel and its text can share one colour or bold.
//
//   Paragraph{.lines = {Line{"Ready", info}}, .alignment = Alignment::Center,
//             .block = Block{.title = "Header"}}.render(area, buf);
#pragma once

#include <optional>
#include <vector>

#include "tui/block.hpp"
#include "tui/buffer.hpp"
#include "tui/text.hpp"

namespace velmora::tui {

struct Paragraph {
    std::vector<Line> lines{};
    Style style{};
    Alignment alignment = Alignment::Left;
    std::optional<Block> block{};

    void render(Rect area, Buffer& buf) const;
};

}  // namespace velmora::tui
