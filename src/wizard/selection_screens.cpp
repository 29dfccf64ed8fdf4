// Bodies of the product, source and method lists and of the review screen.
#include <string>
#include <vector>

#include "downloader/parts/paths.hpp"
#include "tui/layout.hpp"
#include "tui/paragraph.hpp"
#include "wizard/display_text.hpp"
#include "wizard/screens.hpp"
#include "wizard/theme.hpp"

namespace velmora {
namespace {

using tui::Line;
using tui::Style;

// One row per name from the panel's first inner row; the highlighted row is a full-width bar.
// Rows below the panel's last inner row are not drawn (there is no scrolling).
void draw_choice_list(tui::Rect area, std::string title, const std::vector<std::string>& names, std::size_t selected,
                      const WizardState& state, tui::Buffer& buf) {
    const ThemePalette& c = colors(state);
    // The border takes the accent of the current screen, so the same list looks different on the
    // product, source and method screens.
    const tui::Block block = panel(std::move(title), accent_color(state));
    block.render(area, buf);
    const tui::Rect inner = block.inner(area);
    // An empty list, or a panel with no inner rows, leaves just the box.
    for (std::size_t i = 0; i < names.size() && i < inner.height; ++i) {
        // The sum is computed as std::size_t and narrowed back to a row number. As i stays below
        // inner.height, an inner area at y 3 with height 5 uses rows 3 to 7.
        const auto y = static_cast<std::uint16_t>(inner.y + i);
        if (i == selected) {
            const Style bar = style_fg_bg_bold(ON_HIGHLIGHT_TEXT, c.selection_bg);
            // The style is laid over the whole row before the text, so the bar does not end where
            // the name does.
            buf.set_style(tui::Rect{inner.x, y, inner.width, 1}, bar);
            buf.set_string(inner.x, y, "> " + names[i], bar, inner.width);
        } else {
            // Two spaces take the place of the "> " marker, so names stay in one column as the
            // highlight moves.
            buf.set_string(inner.x, y, "  " + names[i], style_fg(c.text), inner.width);
        }
    }
}

// Falls back to "Not selected" when selected_product has nothing to give, so the panel keeps its
// line.
std::string product_line(const WizardState& state) {
    const auto p = selected_product(state);
    return "Product: " + (p ? std::string(display_name(*p)) : std::string("Not selected"));
}

// The catalogue's name, and the name the file will really get when that is another one.
std::string file_line(const std::string& filename, std::string_view program_name) {
    // The comparison is exact, so a difference of one character is enough to show both names:
    // "a.zip" with the target "b.zip" reads "File: a.zip (saved as b.zip)".
    const std::string target = target_file_name(filename, program_name);
    if (target == filename) return "File: " + filename;
    return "File: " + filename + " (saved as " + target + ")";
}

// Used by both the method screen and the review, so the two word the source alike.
std::string source_line(const WizardState& state) {
    return "Source: " + std::string(source_name(selected_source(state)));
}

// Draws one line, or two when with_source is set. The callers reserve the height to match: 4 rows
// for one line and 5 for two, which after the two border rows leaves one spare row in each case.
void draw_current_selection(tui::Rect area, const WizardState& state, bool with_source, tui::Buffer& buf) {
    const ThemePalette& c = colors(state);
    std::vector<Line> lines;
    lines.emplace_back(product_line(state), style_fg(c.text));
    if (with_source) lines.emplace_back(source_line(state), style_fg(c.warning));
    tui::Paragraph{.lines = std::move(lines), .block = panel("Current Selection", accent_color(state))}.render(area,
                                                                                                               buf);
}

}  // namespace

void draw_pick_product(tui::Rect area, const WizardState& state, tui::Buffer& buf) {
    std::vector<std::string> names;
    // Names are collected in the order of items(), because draw_choice_list compares their index
    // with row() to find the highlighted one.
    for (const Product p : state.products.items()) names.emplace_back(display_name(p));
    draw_choice_list(area, "Select Product", names, state.products.row(), state, buf);
}

void draw_pick_source(tui::Rect area, const WizardState& state, tui::Buffer& buf) {
    const auto [top, bottom] = tui::split_vertical(area, {tui::Length(4), tui::Min(4)});
    // The source is left out here, since it is what the user is choosing on this screen.
    draw_current_selection(top, state, false, buf);
    std::vector<std::string> names;
    for (const SourcePlan& s : state.sources.items()) names.emplace_back(source_name(s.source));
    draw_choice_list(bottom, "Select Download Source", names, state.sources.row(), state, buf);
}

void draw_pick_method(tui::Rect area, const WizardState& state, tui::Buffer& buf) {
    // One row more than on the source screen, for the source line that is now shown as well.
    const auto [top, bottom] = tui::split_vertical(area, {tui::Length(5), tui::Min(4)});
    draw_current_selection(top, state, true, buf);
    std::vector<std::string> names;
    for (const DownloadMethod m : state.methods.items()) names.emplace_back(method_name(m));
    draw_choice_list(bottom, "Select Download Method", names, state.methods.row(), state, buf);
}

void draw_review(tui::Rect area, const WizardState& state, tui::Buffer& buf) {
    const ThemePalette& c = colors(state);
    std::vector<Line> lines;
    // Without a selected download the panel is drawn empty, and the prompt to press Enter is
    // missing too. Enter on the product list sets this field before the later screens can be
    // reached.
    if (const auto& d = state.selected_download) {
        lines.emplace_back(file_line(d->filename, state.program_name), style_fg(c.text));
        lines.emplace_back("Version: " + d->version, style_fg(c.info));
        lines.emplace_back(size_line(d->size), style_fg(c.success));
        lines.emplace_back(source_line(state), style_fg(c.warning));
        lines.emplace_back("Method: " + std::string(method_name(selected_method(state))), style_fg(METHOD_LINE_COLOR));
        lines.emplace_back("Save dir: " + state.save_dir.string(), style_fg(c.muted));
        lines.emplace_back("Press Enter to start this download", style_fg_bold(c.success));
    }
    tui::Paragraph{.lines = std::move(lines), .block = panel("Confirm Download", accent_color(state))}.render(area,
                                                                                                              buf);
}

}  // namespace velmora
