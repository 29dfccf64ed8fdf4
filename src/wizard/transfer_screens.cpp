// Bodies of the transfer screen and of the two result screens.
#include <algorithm>
#include <string>
#include <vector>

#include "common/printable_text.hpp"
#include "tui/bar_chart.hpp"
#include "tui/gauge.hpp"
#include "tui/layout.hpp"
#include "tui/paragraph.hpp"
#include "wizard/display_text.hpp"
#include "wizard/screens.hpp"
#include "wizard/theme.hpp"

namespace velmora {
namespace {

using tui::Line;
using tui::Style;
using Tag = DownloadStatus::Tag;

// At most this many chunk bars are shown, whatever the number of chunks.
constexpr std::size_t MAX_CHUNK_BARS = 8;
// With a body this tall the "Progress" panel gets a sixth inner row, so the line that the
// Assembling phase adds is visible; shorter bodies keep the five-row panel.
constexpr std::uint16_t ROOMY_TRANSFER_BODY_ROWS = 22;

tui::Color status_color(Tag tag, const ThemePalette& c) {
    switch (tag) {
        case Tag::Idle: return c.muted;
        case Tag::Downloading: return c.info;
        case Tag::Verifying:
        case Tag::Assembling: return FINISHING_STATUS_COLOR;
        case Tag::Done: return c.success;
        case Tag::Failed:
        case Tag::Cancelled: return c.danger;
        case Tag::Paused:
        case Tag::Retrying: return c.warning;
    }
    return c.muted;
}

tui::Color gauge_color(Tag tag, const ThemePalette& c) {
    if (tag == Tag::Failed || tag == Tag::Cancelled) return c.danger;
    if (tag == Tag::Done) return c.success;
    return c.warning;
}

std::string progress_line(const ProgressSnapshot& s) {
    const char* head = s.status == Tag::Verifying    ? "Verified: "
                       : s.status == Tag::Assembling ? "Combined: "
                                                     : "Downloaded: ";
    return head + std::to_string(s.bytes_done) + " / " + std::to_string(s.bytes_total) + " bytes";
}

void draw_progress(tui::Rect area, const WizardState& state, const ProgressSnapshot& s,
                   std::chrono::steady_clock::time_point now, tui::Buffer& buf) {
    const ThemePalette& c = colors(state);
    const tui::Color sc = status_color(s.status.tag, c);
    std::vector<Line> lines;
    lines.emplace_back("Status: " + status_label(s.status), style_fg_bold(sc));
    lines.emplace_back("Speed: " + speed_text(s.speed), style_fg(c.info));
    lines.emplace_back("Elapsed: " + elapsed_text(elapsed_seconds(state, now)), style_fg(c.text));
    lines.emplace_back("Remaining: " + remaining_text(s.eta_secs), style_fg(c.warning));
    lines.emplace_back(progress_line(s), style_fg(c.text));
    if (s.status == Tag::Assembling) {
        lines.emplace_back(std::string(1, spinner_char(state.tick)) + " Combining downloaded chunks" +
                               std::string(static_cast<std::size_t>((state.tick / 3) % 4), '.'),
                           style_fg_bold(c.info));
    }
    tui::Paragraph{.lines = std::move(lines), .block = panel("Progress", accent_color(state))}.render(area, buf);
}

void draw_completion(tui::Rect area, const ProgressSnapshot& s, const ThemePalette& c, tui::Buffer& buf) {
    tui::Gauge{.percent = static_cast<std::uint16_t>(percent_of(s.bytes_done, s.bytes_total)),
               .gauge_color = gauge_color(s.status.tag, c),
               .label = std::nullopt,
               .block = panel("Completion", std::nullopt)}
        .render(area, buf);
}

void draw_chunks(tui::Rect area, const WizardState& state, const ProgressSnapshot& s, tui::Buffer& buf) {
    const ThemePalette& c = colors(state);
    if (s.chunks.empty()) {
        tui::Paragraph{.lines = {Line("Chunk telemetry not available for this backend", style_fg(c.muted))},
                       .block = panel("Chunks", accent_color(state))}
            .render(area, buf);
        return;
    }
    std::vector<tui::Bar> bars;
    const std::size_t n = std::min(s.chunks.size(), MAX_CHUNK_BARS);
    bars.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const ChunkTelemetry& ch = s.chunks[i];
        bars.push_back({"C" + std::to_string(ch.index + 1), chunk_value(ch)});
    }
    tui::BarChart{.bars = std::move(bars),
                  .bar_width = 6,
                  .bar_gap = 1,
                  .bar_style = style_fg(c.info),
                  .value_style = style_fg_bg_bold(ON_HIGHLIGHT_TEXT, c.info),
                  .label_style = style_fg(c.text),
                  .max = std::nullopt,
                  .block = panel("Chunk Progress %", accent_color(state))}
        .render(area, buf);
}

void draw_result(tui::Rect area, std::string title, const std::string& text, tui::Color color, tui::Buffer& buf) {
    // The text style covers the whole panel, so border and title are bold as well. The text may
    // quote a server: its controls are shown as U+FFFD rather than silently dropped by the cells.
    tui::Paragraph{
        .lines = {Line(printable_text(text))}, .style = style_fg_bold(color), .block = panel(std::move(title), color)}
        .render(area, buf);
}

}  // namespace

void draw_transfer(tui::Rect area, const WizardState& state, const ProgressSnapshot& snapshot,
                   std::chrono::steady_clock::time_point now, tui::Buffer& buf) {
    using tui::Length;
    using tui::Min;
    const std::uint16_t progress_rows = area.height >= ROOMY_TRANSFER_BODY_ROWS ? 8 : 7;
    const auto [progress, completion, chunks, runtime] =
        tui::split_vertical(area, {Length(progress_rows), Length(3), Length(8), Min(3)});
    draw_progress(progress, state, snapshot, now, buf);
    draw_completion(completion, snapshot, colors(state), buf);
    draw_chunks(chunks, state, snapshot, buf);
    std::vector<Line> runtime_lines{Line(printable_text(state.status_message), style_fg(colors(state).info))};
    // The last change of mirror, like a retry notice, under the line that names the mirror now;
    // its reason (the long part) on a line of its own.
    if (!state.mirror.notice.empty()) {
        runtime_lines.emplace_back(printable_text(state.mirror.notice), style_fg(colors(state).warning));
        runtime_lines.emplace_back(printable_text(state.mirror.reason), style_fg(colors(state).warning));
    }
    tui::Paragraph{.lines = std::move(runtime_lines), .block = panel("Runtime", accent_color(state))}.render(runtime,
                                                                                                             buf);
}

void draw_completed(tui::Rect area, const WizardState& state, tui::Buffer& buf) {
    draw_result(area, "Finished", state.status_message, colors(state).success, buf);
}

void draw_attention(tui::Rect area, const WizardState& state, tui::Buffer& buf) {
    draw_result(area, "Error", state.error_message, colors(state).danger, buf);
}

}  // namespace velmora
