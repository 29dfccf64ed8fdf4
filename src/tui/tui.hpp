// The TUI toolkit in one include: cells and buffers, the diff renderer, the layout splitter and
// the widgets (Block, Paragraph, Tabs, Gauge, BarChart). Independent of the terminal layer.
#pragma once

#include "tui/bar_chart.hpp"
#include "tui/block.hpp"
#include "tui/buffer.hpp"
#include "tui/cell.hpp"
#include "tui/color.hpp"
#include "tui/gauge.hpp"
#include "tui/layout.hpp"
#include "tui/paragraph.hpp"
#include "tui/rect.hpp"
#include "tui/renderer.hpp"
#include "tui/style.hpp"
#include "tui/tabs.hpp"
#include "tui/text.hpp"
#include "tui/text_width.hpp"
