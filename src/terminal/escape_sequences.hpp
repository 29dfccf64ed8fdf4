// The xterm sequences the terminal layers write around the full-screen mode: the POSIX layer
// always, the Windows one when its console takes virtual-terminal output.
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

}  // namespace velmora::terminal::escape
