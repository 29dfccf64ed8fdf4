// Body of the Welcome screen: the start-up animation, a pure function of the tick.
#include <array>
#include <string>

#include "tui/layout.hpp"
#include "tui/paragraph.hpp"
#include "wizard/screens.hpp"
#include "wizard/theme.hpp"

namespace velmora {
namespace {

using tui::Line;
using tui::Style;

// Also sets the period of the animation: the marker needs 2 * 34 = 68 ticks to go across and come
// back.
constexpr std::size_t BAR_LENGTH = 34;

// The second half of the table mirrors the first, so the pulse widens and narrows without a jump
// when the index wraps. Tick 9 gives 9 % 6 = 3, the widest frame.
std::string pulse_frame(std::uint64_t tick) {
    static constexpr std::array<const char*, 6> frames{"[      ]", "[  ..  ]", "[ .... ]",
                                                       "[..  ..]", "[ .... ]", "[  ..  ]"};
    return frames[tick % 6];
}

std::string moving_bar(std::uint64_t tick) {
    const std::uint64_t m = tick % (2 * BAR_LENGTH);
    // Folds the tick into a position that runs up and then down. m = 33 gives 33, m = 34 gives 67
    // - 34 = 33 and m = 67 gives 0, so the star rests for two ticks at each end and never leaves
    // the bar.
    const std::uint64_t p = m < BAR_LENGTH ? m : (2 * BAR_LENGTH - 1) - m;
    std::string bar(BAR_LENGTH, '.');
    bar[p] = '*';
    // At either end one neighbour does not exist: p = 0 has no left cell and p = 33 no right one.
    // Without these checks the index would fall outside the bar.
    if (p > 0) bar[p - 1] = '-';
    if (p + 1 < BAR_LENGTH) bar[p + 1] = '-';
    return bar;
}

void draw_centered(tui::Rect area, std::string title, std::vector<Line> lines, Theme theme, tui::Buffer& buf) {
    tui::Paragraph{.lines = std::move(lines),
                   .alignment = tui::Alignment::Center,
                   .block = panel(std::move(title), accent_color(theme, Screen::Welcome))}
        .render(area, buf);
}

}  // namespace

void draw_splash(tui::Rect area, const WizardState& state, tui::Buffer& buf) {
    const ThemePalette& c = colors(state);
    const std::uint64_t tick = state.tick;
    // Made once per frame, so the two panels that use it turn in step.
    const std::string spin(1, spinner_char(tick));
    const auto [top, middle, bottom] = tui::split_vertical(area, {tui::Length(5), tui::Length(4), tui::Min(3)});

    // The dots grow by one every four ticks from none to three and then start again: tick 13 gives
    // (13 / 4) % 4 = 3 dots.
    draw_centered(top, "Starting",
                  {Line(spin + " Velmora 580 Downloader", style_fg_bold(c.text)),
                   Line("Preparing download engines" + std::string(static_cast<std::size_t>((tick / 4) % 4), '.'),
                        style_fg(c.info)),
                   Line("Press Enter to skip splash", style_fg(c.warning))},
                  state.theme, buf);
    draw_centered(middle, "Pulse",
                  {Line(spin + " " + pulse_frame(tick), style_fg_bold(c.info)),
                   Line("initializing components", style_fg(c.muted))},
                  state.theme, buf);
    draw_centered(bottom, "Animation",
                  {Line(moving_bar(tick), style_fg(SPLASH_BAR_COLOR)), Line("loading modules", style_fg(c.muted))},
                  state.theme, buf);
}

}  // namespace velmora
