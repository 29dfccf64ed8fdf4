// The two colour themes, the per-screen accent colour, the spinner and the standard bordered
// box (panel) that every screen draws with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tui/block.hpp"
#include "tui/color.hpp"
#include "tui/style.hpp"
#include "wizard/wizard_state.hpp"

namespace velmora {

struct ThemePalette {
    tui::Color text;
    tui::Color header_bg;
    tui::Color muted;
    tui::Color info;
    tui::Color warning;
    tui::Color success;
    tui::Color danger;
    tui::Color selection_bg;
};

// Colours that do not change with the theme.
inline constexpr tui::Color METHOD_LINE_COLOR = tui::Color::rgb(196, 181, 253);
inline constexpr tui::Color FINISHING_STATUS_COLOR = tui::Color::rgb(129, 140, 248);
inline constexpr tui::Color SPLASH_BAR_COLOR = tui::Color::rgb(125, 211, 252);
inline constexpr tui::Color ON_HIGHLIGHT_TEXT = tui::palette::BLACK;

const ThemePalette& theme_palette(Theme theme);
// The palette of the state's theme.
inline const ThemePalette& colors(const WizardState& state) { return theme_palette(state.theme); }

tui::Color accent_color(Theme theme, Screen screen);
// The accent of the state's screen in its theme.
inline tui::Color accent_color(const WizardState& state) { return accent_color(state.theme, state.screen); }
char spinner_char(std::uint64_t tick);

// Styles by colour (GCC 12 warns about designated initialisers that skip std::optional members).
inline tui::Style style_fg(tui::Color fg) {
    tui::Style s;
    s.fg = fg;
    return s;
}
inline tui::Style style_fg_bold(tui::Color fg) {
    tui::Style s = style_fg(fg);
    s.bold = true;
    return s;
}
inline tui::Style style_fg_bg_bold(tui::Color fg, tui::Color bg) {
    tui::Style s = style_fg_bold(fg);
    s.bg = bg;
    return s;
}

// A bordered box with its title on the top border, border and title in `border` (the terminal's
// default colours when absent).
tui::Block panel(std::string title, std::optional<tui::Color> border);

}  // namespace velmora
