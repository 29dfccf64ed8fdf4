// What --get writes on standard error while a download runs, decided from the job's snapshots.
// On a terminal: one line redrawn in place (carriage return, the text cut to the width, blanks
// over what the longer line before left), and the taskbar progress sequence when the console
// takes it. Otherwise: plain lines only, at each change of status and at most every
// PLAIN_LINE_INTERVAL or PLAIN_LINE_PERCENT_STEP percent in between. Messages (a change of
// mirror, why an attempt is retried) get a line of their own either way. Pure: the caller writes
// what it returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "downloader/progress/progress.hpp"
#include "terminal/window_status.hpp"

namespace velmora::cli {

inline constexpr std::chrono::seconds PLAIN_LINE_INTERVAL{10};
inline constexpr unsigned PLAIN_LINE_PERCENT_STEP = 10;
// The width used when a terminal does not tell its own.
inline constexpr std::uint16_t FALLBACK_COLUMNS = 80;

// "Downloading  42%  44040192 / 104857600 bytes  11.8 MB/s  00:05 left"; the speed and the time
// left only while downloading, "Starting" before the first figures.
std::string progress_text(const ProgressSnapshot& snapshot);

struct ReportStyle {
    bool in_place = false;  // standard error is a terminal
    bool taskbar = false;   // ... that takes the taskbar progress sequence
};

class ProgressReport {
public:
    using Clock = std::chrono::steady_clock;

    explicit ProgressReport(ReportStyle style) : style_(style) {}

    // For a snapshot that is not final, read at `now` from a terminal `columns` wide (0: unknown).
    std::string update(const ProgressSnapshot& snapshot, Clock::time_point now, std::uint16_t columns);
    // A line of its own, above the line in place when there is one.
    std::string line(std::string_view text);
    // The last line: the line in place makes way for it, and the taskbar progress is cleared.
    std::string finish(std::string_view text);
    // What ends the output when the process must stop at once (a second Ctrl+C): the line in
    // place ended, the taskbar progress cleared, and `text` on a line of its own.
    std::string last_words(std::string_view text) const;

private:
    std::string draw_in_place(const std::string& text, std::uint16_t columns);
    std::string plain(const ProgressSnapshot& snapshot, Clock::time_point now);
    std::string taskbar(const ProgressSnapshot& snapshot);

    ReportStyle style_;
    // On a terminal: the line shown in place, and its width in columns; nothing shown when empty.
    std::string shown_;
    std::size_t shown_width_ = 0;
    // Plain lines: the status of the last one, when it was written and its tenth of the way.
    std::optional<DownloadStatus> last_status_;
    Clock::time_point last_line_at_{};
    unsigned last_step_ = 0;
    std::optional<std::string> last_message_;
    terminal::TaskbarProgress sent_{};
};

}  // namespace velmora::cli
