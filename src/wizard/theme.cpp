// Theme palettes and accents.
#include "wizard/theme.hpp"

namespace velmora {
namespace {

using tui::Color;
namespace pal = tui::palette;

constexpr ThemePalette MODERN{
    .text = Color::rgb(226, 232, 240),
    .header_bg = Color::rgb(18, 24, 31),
    .muted = Color::rgb(148, 163, 184),
    .info = Color::rgb(56, 189, 248),
    .warning = Color::rgb(251, 191, 36),
    .success = Color::rgb(52, 211, 153),
    .danger = Color::rgb(248, 113, 113),
    .selection_bg = Color::rgb(125, 211, 252),
};

// The selection background equals the text colour here, so a highlighted row needs the black
// ON_HIGHLIGHT_TEXT to be readable.
constexpr ThemePalette HIGH_CONTRAST{
    .text = pal::WHITE,
    .header_bg = pal::BLACK,
    .muted = pal::GRAY,
    .info = pal::CYAN,
    .warning = pal::YELLOW,
    .success = pal::GREEN,
    .danger = pal::RED,
    .selection_bg = pal::WHITE,
};

}  // namespace

// The reference is to a namespace-scope constant, so callers may keep it. Any theme other than
// HighContrast gets MODERN.
const ThemePalette& theme_palette(Theme theme) { return theme == Theme::HighContrast ? HIGH_CONTRAST : MODERN; }

tui::Color accent_color(Theme theme, Screen screen) {
    const bool high = theme == Theme::HighContrast;
    // High contrast uses one accent for the working screens and sets apart only the two results,
    // green and red. There is no default case, so a compiler can warn when a new Screen value has
    // no accent.
    switch (screen) {
        case Screen::Welcome: return high ? pal::CYAN : Color::rgb(14, 165, 233);
        case Screen::PickProduct: return high ? pal::CYAN : Color::rgb(45, 212, 191);
        case Screen::PickSource: return high ? pal::CYAN : Color::rgb(56, 189, 248);
        case Screen::PickDownloadMethod: return high ? pal::CYAN : Color::rgb(167, 139, 250);
        case Screen::ReviewSelection: return high ? pal::CYAN : Color::rgb(74, 222, 128);
        case Screen::DownloadInProgress: return high ? pal::CYAN : Color::rgb(34, 211, 238);
        case Screen::Completed: return high ? pal::GREEN : Color::rgb(52, 211, 153);
        case Screen::AttentionRequired: return high ? pal::RED : Color::rgb(248, 113, 113);
    }
    // Reached only by a value that matches none of the cases above.
    return pal::CYAN;
}

char spinner_char(std::uint64_t tick) {
    static constexpr char frames[4] = {'|', '/', '-', '\\'};
    // The modulo keeps the index within the four frames for any tick: tick 6 gives frame 2, '-'.
    return frames[tick % 4];
}

tui::Block panel(std::string title, std::optional<tui::Color> border) {
    tui::Block b;
    b.title = std::move(title);
    // Without a border colour the block keeps the style it was constructed with.
    if (border) b.border_style.fg = *border;
    return b;
}

}  // namespace velmora
