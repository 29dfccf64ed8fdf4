// Standard output and standard error as the command line uses them: whether one is a terminal
// (a console on Windows), its width, and writing UTF-8 text to it (through the console's own
// wide-character output on Windows, so that names show whatever the code page; as bytes when
// the stream is redirected). One implementation per platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velmora::cli {

enum class Stream : std::uint8_t { Out, Err };

bool is_terminal(Stream stream);
// Columns of the terminal the stream shows on; 0 when it is none or does not tell.
std::uint16_t terminal_columns(Stream stream);
// Writes all of `utf8` (as far as the stream takes it).
void write_text(Stream stream, std::string_view utf8);

// Standard error while --get reports on it: whether it is a terminal, and whether the taskbar
// progress sequence may be sent there. A Windows console takes escape sequences only with
// virtual-terminal output on, which this switches on (not under wine, whose console counts the
// bytes of a sequence as text) and off again when it goes. One at a time.
class ReportConsole {
public:
    ReportConsole();
    ~ReportConsole();
    ReportConsole(const ReportConsole&) = delete;
    ReportConsole& operator=(const ReportConsole&) = delete;

    bool terminal() const { return terminal_; }
    bool taskbar() const { return taskbar_; }

    // What restore_console_now writes (at most LAST_WORDS_LIMIT bytes are kept).
    void set_last_words(std::string_view bytes);

private:
    bool terminal_ = false;
    bool taskbar_ = false;
};

inline constexpr std::size_t LAST_WORDS_LIMIT = 512;

// Writes the last words set on the ReportConsole there is, and undoes its change to the console.
// Safe in a signal handler and in a console control handler; does nothing without a ReportConsole.
void restore_console_now() noexcept;

}  // namespace velmora::cli
