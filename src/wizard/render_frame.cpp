// The frame around every screen: header, tabs, body, footer.
#include "wizard/render_frame.hpp"

#include <string>
#include <vector>

#include "tui/layout.hpp"
#include "tui/paragraph.hpp"
#include "tui/tabs.hpp"
#include "wizard/screens.hpp"
#include "wizard/theme.hpp"

namespace velmora {
namespace {

using tui::Alignment;
using tui::Line;
using tui::Style;

// Draws one complete frame by cutting the buffer into header, body and footer and filling each
// from the wizard's state, which it only reads. The current screen drives everything: it picks the
// breadcrumb, the highlighted tab, the body's drawing function and the footer's texts, so a new
// screen needs an entry in each of these places. render_frame decides once whether the console is
// tall and uses that answer both for the panel heights and for the number of lines put in them,
// and the two must stay in step. Colors are looked up from the state on each draw, so a theme
// change shows in the next frame.
std::string_view breadcrumb(Screen s) {
    switch (s) {
        case Screen::Welcome: return "Path: Intro";
        case Screen::PickProduct: return "Path: Intro > Product";
        case Screen::PickSource: return "Path: Intro > Product > Source";
        case Screen::PickDownloadMethod: return "Path: Intro > Product > Source > Method";
        case Screen::ReviewSelection: return "Path: Intro > Product > Source > Method > Confirm";
        case Screen::DownloadInProgress: return "Path: Intro > Product > Source > Method > Confirm > Download";
        case Screen::Completed: return "Path: Intro > Product > Source > Method > Confirm > Download > Done";
        case Screen::AttentionRequired: return "Path: Intro > Product > Source > Method > Confirm > Download > Error";
    }
    return "";
}

// The badge owns its text because two screens build it with a spinner character on each frame. The
// keys and the tip are views, which stay valid after footer_text returns because they point at
// string literals. footer_text fills the fields by position, so their order matters.
struct FooterText {
    std::string badge;
    tui::Color badge_color;
    std::string_view keys;
    std::string_view tip;
};

FooterText footer_text(const WizardState& state) {
    const ThemePalette& c = colors(state);
    // A one-character string picked by the tick, so the badge moves as the tick advances; only the
    // Welcome and transfer badges use it.
    const std::string spin(1, spinner_char(state.tick));
    constexpr std::string_view nav_tip = "Use arrows and Enter to navigate";
    switch (state.screen) {
        case Screen::Welcome:
            return {spin + " Boot sequence", c.info, "Keys: Enter skip | q quit", "Launching downloader UI"};
        case Screen::PickProduct:
            return {"READY", c.info, "Keys: Up/Down move | Enter confirm | t theme | q quit", nav_tip};
        case Screen::PickSource:
        case Screen::PickDownloadMethod:
            return {"READY", c.info, "Keys: Up/Down move | Enter confirm | b back | t theme | q quit", nav_tip};
        case Screen::ReviewSelection:
            return {"READY", c.info, "Keys: Enter start | b back | t theme | q quit", nav_tip};
        case Screen::DownloadInProgress:
            return {spin + " Active transfer", c.success, "Keys: p pause/resume | c cancel | t theme | q quit",
                    "Tip: Pause/resume keeps partial progress"};
        case Screen::Completed:
            return {"OK Completed", c.success, "Keys: t theme | q quit", "All done. You can close safely"};
        case Screen::AttentionRequired:
            return {"ERR Action needed", c.danger, "Keys: t theme | q quit", "Check network/source and retry"};
    }
    return {};
}

// The number of lines has to match the height render_frame reserves: three lines in 5 rows when
// tall, two in 4 otherwise, which leaves two rows for the panel around them.
void draw_header(tui::Rect area, const WizardState& state, bool tall, tui::Buffer& buf) {
    const ThemePalette& c = colors(state);
    Style header_style = style_fg(c.text);
    header_style.bg = c.header_bg;
    std::vector<Line> lines;
    lines.emplace_back("Velmora 580 Downloader  v" + std::string(PROGRAM_VERSION));
    lines.emplace_back(std::string(screen_title(state.screen)) + "  | Theme: " + std::string(theme_name(state.theme)));
    if (tall) {
        lines.emplace_back(std::string(breadcrumb(state.screen)) + "  | Save dir: " + state.save_dir.string());
    }
    tui::Paragraph{.lines = std::move(lines),
                   .style = header_style,
                   .alignment = Alignment::Center,
                   .block = panel("Header", accent_color(state))}
        .render(area, buf);
}

void draw_tabs(tui::Rect area, const WizardState& state, tui::Buffer& buf) {
    const ThemePalette& c = colors(state);
    tui::Tabs{
        .titles = {" Intro ", " Product ", " Source ", " Method ", " Confirm ", " Download ", " Done ", " Error "},
        .selected = static_cast<std::size_t>(state.screen),
        .style = style_fg(c.muted),
        .highlight_style = style_fg_bg_bold(ON_HIGHLIGHT_TEXT, accent_color(state)),
        .block = panel("Flow", accent_color(state))}
        .render(area, buf);
}

void draw_footer(tui::Rect area, const WizardState& state, bool tall, tui::Buffer& buf) {
    const ThemePalette& c = colors(state);
    // Not const, so that the badge can be moved into its line below; the color is a separate field
    // and is unaffected by that move.
    FooterText f = footer_text(state);
    std::vector<Line> lines;
    lines.emplace_back(std::move(f.badge), style_fg_bold(f.badge_color));
    lines.emplace_back(std::string(f.keys), style_fg(c.warning));
    // As in the header, the third line exists only when tall, since the compact footer has 4 rows
    // and room for just the badge and the keys.
    if (tall) lines.emplace_back(std::string(f.tip), style_fg(c.info));
    tui::Paragraph{
        .lines = std::move(lines), .alignment = Alignment::Left, .block = panel("Keybindings", accent_color(state))}
        .render(area, buf);
}

// Hands the whole body area to one drawing function. Only the transfer screen receives the
// snapshot and the clock; the others draw from the state alone, so a default snapshot is enough
// for them.
void draw_body(tui::Rect area, const WizardState& state, const ProgressSnapshot& snapshot,
               std::chrono::steady_clock::time_point now, tui::Buffer& buf) {
    switch (state.screen) {
        case Screen::Welcome: draw_splash(area, state, buf); break;
        case Screen::PickProduct: draw_pick_product(area, state, buf); break;
        case Screen::PickSource: draw_pick_source(area, state, buf); break;
        case Screen::PickDownloadMethod: draw_pick_method(area, state, buf); break;
        case Screen::ReviewSelection: draw_review(area, state, buf); break;
        case Screen::DownloadInProgress: draw_transfer(area, state, snapshot, now, buf); break;
        case Screen::Completed: draw_completed(area, state, buf); break;
        case Screen::AttentionRequired: draw_attention(area, state, buf); break;
    }
}

}  // namespace

void render_frame(tui::Buffer& buf, const WizardState& state, const ProgressSnapshot& snapshot,
                  std::chrono::steady_clock::time_point now) {
    using tui::Length;
    using tui::Min;
    const tui::Rect area = buf.area();
    // Taken from the buffer on each frame, so resizing the console across the threshold switches
    // the layout with the next frame.
    const bool tall = area.height >= TALL_CONSOLE_ROWS;
    const std::uint16_t title_rows = tall ? 5 : 4;
    const std::uint16_t footer_rows = tall ? 5 : 4;
    // Header and footer have fixed heights and the body gets what is left, with 5 rows asked for
    // as its minimum. With 30 rows the split is 7, 19 and 4; with 40 it is 8, 27 and 5. The sum
    // needs the cast because adding to a 16-bit value yields an int.
    const auto [header, body, footer] =
        tui::split_vertical(area, {Length(static_cast<std::uint16_t>(title_rows + 3)), Min(5), Length(footer_rows)});
    // The 3 rows for the tabs are the same 3 added to the header's height above, so the two parts
    // fill it exactly; change both together.
    const auto [title, tabs] = tui::split_vertical(header, {Length(title_rows), Length(3)});
    draw_header(title, state, tall, buf);
    draw_tabs(tabs, state, buf);
    draw_body(body, state, snapshot, now, buf);
    draw_footer(footer, state, tall, buf);
}

}  // namespace velmora
