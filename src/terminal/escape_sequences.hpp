// The xterm sequences the terminal layers write around the full-screen mode and for the window's
// title and taskbar: the POSIX layer always, the Windows one when its console takes
// virtual-terminal output.
#pragma once

#include <string_view>

namespace velmora::terminal::escape {

inline constexpr std::string_view ENTER_ALT_SCREEN = "\x1b[?1049h";
// Colours are reset first: the main screen is not to keep the wizard's.
inline constexpr std::string_view LEAVE_ALT_SCREEN = "\x1b[0m\x1b[?1049l";
inline constexpr std::string_view HIDE_CURSOR = "\x1b[?25l";
inline constexpr std::string_view SHOW_CURSOR = "\x1b[?25h";
// Bracketed paste and focus reports.
inline constexpr std::string_view START_REPORTS = "\x1b[?2004h\x1b[?1004h";
inline constexpr std::string_view END_REPORTS = "\x1b[?1004l\x1b[?2004l";
// The window title is saved on the terminal's title stack on entering and taken back from it on
// leaving, so whatever title the wizard set goes with it.
inline constexpr std::string_view SAVE_TITLE = "\x1b[22;0t";
inline constexpr std::string_view RESTORE_TITLE = "\x1b[23;0t";
inline constexpr std::string_view TITLE_PREFIX = "\x1b]2;";
// Taskbar progress: TASKBAR_PROGRESS_PREFIX, state, ';', percent, BELL. Cleared on every way out.
inline constexpr std::string_view TASKBAR_PROGRESS_PREFIX = "\x1b]9;4;";
inline constexpr std::string_view CLEAR_TASKBAR_PROGRESS = "\x1b]9;4;0;0\x07";
inline constexpr std::string_view BELL = "\x07";

}  // namespace velmora::terminal::escape
