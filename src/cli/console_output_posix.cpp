// Standard output and error on POSIX systems: isatty, TIOCGWINSZ, write(2). Terminals take escape
// sequences as they are, so the report console changes nothing.
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "cli/console_output.hpp"

namespace velmora::cli {
namespace {

int fd_of(Stream s) { return s == Stream::Out ? STDOUT_FILENO : STDERR_FILENO; }

// Read by restore_console_now in a signal handler: a plain buffer, published by its size.
char g_last_words[LAST_WORDS_LIMIT];
std::atomic<std::size_t> g_last_words_size{0};

void write_all(int fd, const char* data, std::size_t size) noexcept {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a closed pipe or a full disk: nothing more can be said there
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

}  // namespace

bool is_terminal(Stream stream) { return ::isatty(fd_of(stream)) == 1; }

std::uint16_t terminal_columns(Stream stream) {
    winsize ws{};
    if (::ioctl(fd_of(stream), TIOCGWINSZ, &ws) != 0) return 0;
    return ws.ws_col;
}

void write_text(Stream stream, std::string_view utf8) { write_all(fd_of(stream), utf8.data(), utf8.size()); }

ReportConsole::ReportConsole() : terminal_(is_terminal(Stream::Err)), taskbar_(terminal_) {}

ReportConsole::~ReportConsole() { g_last_words_size = 0; }

void ReportConsole::set_last_words(std::string_view bytes) {
    g_last_words_size = 0;
    const std::size_t n = bytes.size() < LAST_WORDS_LIMIT ? bytes.size() : LAST_WORDS_LIMIT;
    std::memcpy(g_last_words, bytes.data(), n);
    g_last_words_size = n;
}

void restore_console_now() noexcept {
    const int saved = errno;
    write_all(STDERR_FILENO, g_last_words, g_last_words_size.load());
    errno = saved;
}

}  // namespace velmora::cli
