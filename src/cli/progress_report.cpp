// The report's decisions and its texts; the figures are formatted as the transfer screen formats
// them.
#include "cli/progress_report.hpp"

#include "common/printable_text.hpp"
#include "terminal/escape_sequences.hpp"
#include "tui/text_width.hpp"
#include "wizard/display_text.hpp"

namespace velmora::cli {
namespace {

using Tag = DownloadStatus::Tag;

// Turns successive job snapshots into the exact bytes to write on the terminal or into a log.
// update puts a new message first, then either redraws the line in place or decides whether a
// plain line is due, and adds the taskbar sequence last. The members remember what was written
// before, so unchanged figures produce no output; the strings have to be written in the order they
// are returned, or that memory no longer matches the screen.
unsigned percent(const ProgressSnapshot& s) { return percent_of(s.bytes_done, s.bytes_total); }

// `text` cut to at most `columns` cells.
std::string cut_to(std::string_view text, std::size_t columns, std::size_t& width) {
    std::string out;
    width = 0;
    while (!text.empty()) {
        char32_t cp = 0;
        const std::size_t n = tui::decode_utf8(text, cp);
        const auto w = static_cast<std::size_t>(tui::char_width(cp));
        // Stops before a character that would not fit whole: with 79 columns and 78 used, one that
        // is two cells wide is left out and width stays 78.
        if (width + w > columns) break;
        out.append(text.substr(0, n));
        width += w;
        text.remove_prefix(n);
    }
    return out;
}

}  // namespace

std::string progress_text(const ProgressSnapshot& s) {
    if (s.status == Tag::Idle) return "Starting";
    std::string text = status_label(s.status) + "  " + std::to_string(percent(s)) + "%  " +
                       std::to_string(s.bytes_done) + " / " + std::to_string(s.bytes_total) + " bytes";
    if (s.status == Tag::Downloading) text += "  " + speed_text(s.speed) + "  " + remaining_text(s.eta_secs) + " left";
    return text;
}

std::string ProgressReport::update(const ProgressSnapshot& snapshot, Clock::time_point now, std::uint16_t columns) {
    std::string out;
    if (snapshot.message && snapshot.message != last_message_ && !snapshot.message->empty()) {
        out += line(*snapshot.message);
    }
    // Stored even when the snapshot has no message, so the same message is reported again if it
    // returns after a gap, but not at each poll while it stays.
    last_message_ = snapshot.message;
    if (style_.in_place) {
        out += draw_in_place(progress_text(snapshot), columns);
    } else {
        out += plain(snapshot, now);
    }
    if (style_.taskbar) out += taskbar(snapshot);
    return out;
}

std::string ProgressReport::plain(const ProgressSnapshot& s, Clock::time_point now) {
    if (s.status == Tag::Idle) return {};
    const unsigned step = percent(s) / PLAIN_LINE_PERCENT_STEP;
    const bool changed = s.status != last_status_;
    // Silent only when all three tests hold. After a line at 39 % (step 3), 40 % (step 4) writes
    // one at once; 41 % then waits for 50 %, a new status or the interval. The first call has no
    // last status, so it counts as changed and the initial last_line_at_ does not matter.
    if (!changed && now - last_line_at_ < PLAIN_LINE_INTERVAL && step <= last_step_) return {};
    last_status_ = s.status;
    last_line_at_ = now;
    last_step_ = step;
    return line(progress_text(s));
}

std::string ProgressReport::draw_in_place(const std::string& text, std::uint16_t columns) {
    // One column is left free: a line that fills the last one makes some terminals wrap.
    const std::size_t room = (columns == 0 ? FALLBACK_COLUMNS : columns) - 1u;
    std::size_t width = 0;
    std::string cut = cut_to(text, room, width);
    if (cut == shown_ && !shown_.empty()) return {};
    std::string out = "\r" + cut;
    // Widths are in columns, not bytes: going from 60 to 45 adds 15 blanks, which wipe the old
    // tail.
    if (shown_width_ > width) out += std::string(shown_width_ - width, ' ');
    shown_ = std::move(cut);
    shown_width_ = width;
    return out;
}

std::string ProgressReport::taskbar(const ProgressSnapshot& s) {
    const terminal::TaskbarProgress now{
        s.status == Tag::Paused ? terminal::TaskbarState::Paused : terminal::TaskbarState::Normal,
        static_cast<std::uint8_t>(percent(s))};
    if (now == sent_) return {};
    sent_ = now;
    return terminal::taskbar_sequence(now);
}

std::string ProgressReport::line(std::string_view text) {
    const std::string printable = printable_text(text);
    if (!style_.in_place || shown_.empty()) return printable + "\n";
    // Over the line in place, which is drawn again by the next update.
    std::string out = "\r" + printable;
    const std::size_t width = tui::text_width(printable);
    if (shown_width_ > width) out += std::string(shown_width_ - width, ' ');
    // The line in place is gone from the screen; were it still remembered, draw_in_place would
    // take the same text as already shown and skip it.
    shown_.clear();
    shown_width_ = 0;
    return out + "\n";
}

std::string ProgressReport::finish(std::string_view text) {
    std::string out = line(text);
    // A default sent_ means there is nothing to clear; the reset below keeps a second finish from
    // clearing again.
    if (style_.taskbar && sent_ != terminal::TaskbarProgress{}) {
        out += terminal::escape::CLEAR_TASKBAR_PROGRESS;
        sent_ = {};
    }
    return out;
}

// Depends on style_ and text alone and changes no member, so the result can be prepared long
// before it is needed.
std::string ProgressReport::last_words(std::string_view text) const {
    std::string out = style_.in_place ? "\n" : "";
    out += printable_text(text) + "\n";
    if (style_.taskbar) out += terminal::escape::CLEAR_TASKBAR_PROGRESS;
    return out;
}

}  // namespace velmora::cli
