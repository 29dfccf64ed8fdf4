// The bytes of a window status update.
#include "terminal/window_status.hpp"

#include <algorithm>

#include "common/printable_text.hpp"
#include "terminal/escape_sequences.hpp"

namespace velmora::terminal {

std::string taskbar_sequence(TaskbarProgress progress) {
    const unsigned percent = std::min<unsigned>(progress.percent, 100u);
    return std::string(escape::TASKBAR_PROGRESS_PREFIX) + std::to_string(static_cast<unsigned>(progress.state)) + ';' +
           std::to_string(percent) + std::string(escape::BELL);
}

// A control in the title would end the sequence early and steer the terminal with the rest.
std::string title_sequence(std::string_view title) {
    return std::string(escape::TITLE_PREFIX) + printable_text(title) + std::string(escape::BELL);
}

std::string status_sequences(const WindowStatus& status) {
    std::string out;
    if (status.progress) out += taskbar_sequence(*status.progress);
    if (status.title) out += title_sequence(*status.title);
    if (status.bell) out += escape::BELL;
    return out;
}

}  // namespace velmora::terminal
