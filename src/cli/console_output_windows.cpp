// Standard output and error on Windows: a console gets UTF-16 through WriteConsoleW, anything
// else (a file, a pipe) the UTF-8 bytes through WriteFile. The report console switches
// virtual-terminal output on for the taskbar progress sequence where the console takes it.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "cli/console_output.hpp"
#include "common/windows_text.hpp"

namespace velmora::cli {
namespace {

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
constexpr DWORD ENABLE_VIRTUAL_TERMINAL_PROCESSING = 0x0004;
#endif

HANDLE handle_of(Stream s) { return ::GetStdHandle(s == Stream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE); }

bool is_console(HANDLE h) {
    DWORD mode = 0;
    return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode) != 0;
}

// wine's ntdll exports its version; Windows' does not.
bool running_under_wine() {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

void write_bytes(HANDLE h, const char* data, std::size_t size) noexcept {
    while (size > 0) {
        DWORD written = 0;
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 20));
        if (!::WriteFile(h, data, chunk, &written, nullptr) || written == 0) return;
        data += written;
        size -= written;
    }
}

void write_console(HANDLE h, const std::wstring& text) {
    const wchar_t* data = text.data();
    std::size_t size = text.size();
    while (size > 0) {
        DWORD written = 0;
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 14));
        if (!::WriteConsoleW(h, data, chunk, &written, nullptr) || written == 0) return;
        data += written;
        size -= written;
    }
}

// Read by restore_console_now on the console control handler's thread.
char g_last_words[LAST_WORDS_LIMIT];
std::atomic<std::size_t> g_last_words_size{0};
// The error stream's console mode before virtual-terminal output was switched on; set only while
// it is on.
std::atomic<bool> g_mode_changed{false};
DWORD g_saved_mode = 0;

void put_mode_back() noexcept {
    if (g_mode_changed.exchange(false)) ::SetConsoleMode(handle_of(Stream::Err), g_saved_mode);
}

}  // namespace

bool is_terminal(Stream stream) { return is_console(handle_of(stream)); }

std::uint16_t terminal_columns(Stream stream) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!::GetConsoleScreenBufferInfo(handle_of(stream), &info)) return 0;
    const int cols = info.srWindow.Right - info.srWindow.Left + 1;
    return cols > 0 ? static_cast<std::uint16_t>(std::min(cols, 1000)) : 0;
}

void write_text(Stream stream, std::string_view utf8) {
    HANDLE h = handle_of(stream);
    if (h == nullptr || h == INVALID_HANDLE_VALUE || utf8.empty()) return;
    if (is_console(h)) {
        write_console(h, windows::widen(utf8));
    } else {
        write_bytes(h, utf8.data(), utf8.size());
    }
}

ReportConsole::ReportConsole() {
    HANDLE err = handle_of(Stream::Err);
    DWORD mode = 0;
    terminal_ = err != nullptr && err != INVALID_HANDLE_VALUE && ::GetConsoleMode(err, &mode) != 0;
    if (!terminal_ || running_under_wine()) return;
    if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) {
        taskbar_ = true;
        return;
    }
    g_saved_mode = mode;
    if (::SetConsoleMode(err, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
        g_mode_changed = true;
        taskbar_ = true;
    }
}

ReportConsole::~ReportConsole() {
    g_last_words_size = 0;
    put_mode_back();
}

void ReportConsole::set_last_words(std::string_view bytes) {
    g_last_words_size = 0;
    const std::size_t n = std::min(bytes.size(), LAST_WORDS_LIMIT);
    std::memcpy(g_last_words, bytes.data(), n);
    g_last_words_size = n;
}

// The last words are ASCII apart from what the report quotes; WriteFile gives a console the
// bytes in its code page, which is good enough for a process that ends at once.
void restore_console_now() noexcept {
    write_bytes(handle_of(Stream::Err), g_last_words, g_last_words_size.load());
    put_mode_back();
}

}  // namespace velmora::cli
