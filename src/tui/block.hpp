// Block: a box with single-line borders ("┌┐└┘│─") and a title on the top border, starting in
// the cell right after the top-left corner. Content goes into inner(), one cell in from each side.
//
//   Block b{.title = "Progress", .border_style = Style{.fg = accent}};
//   b.render(area, buf);
//   Paragraph{...}.render(b.inner(area), buf);
#pragma once

#include <optional>

#include <string>

#include "tui/buffer.hpp"
#include "tui/rect.hpp"
#include "tui/style.hpp"

namespace velmora::tui {

struct Block {
    std::string title{};
    Style style{};         // the whole area, border included, drawn first
    Style border_style{};  // border lines and title, on top of `style`
    Style title_style{};   // title only, on top of `border_style`
    bool borders = true;   // false: no border, no title; inner() is the whole area

    Rect inner(Rect area) const noexcept { return borders ? area.inner(1) : area; }
    void render(Rect area, Buffer& buf) const;
};

// What every widget does first: clip to the buffer, paint `style` over the whole area, draw the
// optional block around it. Returns the area left for the widget's content (may be empty).
Rect begin_widget(Rect area, Buffer& buf, const Style& style, const std::optional<Block>& block);

}  // namespace velmora::tui
