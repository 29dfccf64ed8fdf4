// The terminal layer on the Windows console: console modes for raw input and virtual-terminal
// output, the UTF-8 code page, Quick Edit off while running, the console title kept and given
// back, taskbar progress and a taskbar flash, key/resize/mouse/focus records from
// ReadConsoleInputW with a timed wait. Every step of entering pushes its undo on one stack, popped
// on the way out, also when the console is closed or Ctrl+Break arrives (a console control
// handler) and when the program crashes (an unhandled exception filter, a std::terminate handler).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/printable_text.hpp"
#include "common/windows_text.hpp"
#include "terminal/console_keys.hpp"
#include "terminal/console_cells.hpp"
#include "terminal/ctrl_c_presses.hpp"
#include "terminal/escape_sequences.hpp"
#include "terminal/terminal.hpp"
#include "terminal/undo_stack.hpp"

namespace velmora::terminal {
namespace {

// Console input mode flags that make up "cooked" input; raw mode clears them.
constexpr DWORD COOKED_INPUT_FLAGS = ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT;  // 1 | 2 | 4
#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
constexpr DWORD ENABLE_VIRTUAL_TERMINAL_PROCESSING = 0x0004;
#endif
#ifndef ENABLE_QUICK_EDIT_MODE
constexpr DWORD ENABLE_QUICK_EDIT_MODE = 0x0040;
#endif
#ifndef ENABLE_EXTENDED_FLAGS
constexpr DWORD ENABLE_EXTENDED_FLAGS = 0x0080;
#endif

std::string last_error_text(const char* what) {
    return std::string(what) + ": " + windows::error_text(::GetLastError());
}

HANDLE handle_of(std::uintptr_t value) { return reinterpret_cast<HANDLE>(value); }
std::uintptr_t value_of(HANDLE handle) { return reinterpret_cast<std::uintptr_t>(handle); }

// The undo records of entering; also popped by the console control handler (on its own thread)
// and the crash handlers. Input mode, two code pages, output mode, screen, cursor, title, taskbar
// progress.
constexpr std::size_t MAX_UNDO_STEPS = 8;
UndoStack<MAX_UNDO_STEPS> g_undo;

std::uint32_t error_or_ok(BOOL done) noexcept { return done ? 0 : static_cast<std::uint32_t>(::GetLastError()); }

std::uint32_t restore_mode(const UndoRecord& r) noexcept {
    return error_or_ok(::SetConsoleMode(handle_of(r.target), static_cast<DWORD>(r.saved)));
}
std::uint32_t restore_input_code_page(const UndoRecord& r) noexcept {
    return error_or_ok(::SetConsoleCP(static_cast<UINT>(r.saved)));
}
std::uint32_t restore_output_code_page(const UndoRecord& r) noexcept {
    return error_or_ok(::SetConsoleOutputCP(static_cast<UINT>(r.saved)));
}

std::uint32_t write_sequence(const UndoRecord& r) noexcept {
    DWORD written = 0;
    return error_or_ok(
        ::WriteFile(handle_of(r.target), r.bytes.data(), static_cast<DWORD>(r.bytes.size()), &written, nullptr));
}

// The user's own screen buffer made active again (cursor and all); ours is closed.
std::uint32_t restore_screen(const UndoRecord& r) noexcept {
    const std::uint32_t err = error_or_ok(::SetConsoleActiveScreenBuffer(handle_of(r.target)));
    ::CloseHandle(handle_of(r.saved));
    return err;
}

std::uint32_t show_cursor(const UndoRecord& r) noexcept {
    CONSOLE_CURSOR_INFO info{};
    if (!::GetConsoleCursorInfo(handle_of(r.target), &info)) return error_or_ok(FALSE);
    info.bVisible = TRUE;
    return error_or_ok(::SetConsoleCursorInfo(handle_of(r.target), &info));
}

// The user's window title, read on entering and put back by its undo record; a plain array, since
// the control handler and the crash handlers restore it too. A longer title comes back cut short.
constexpr std::size_t MAX_SAVED_TITLE_CHARS = 4096;
wchar_t g_saved_title[MAX_SAVED_TITLE_CHARS] = {};

std::uint32_t restore_title(const UndoRecord&) noexcept { return error_or_ok(::SetConsoleTitleW(g_saved_title)); }

// The taskbar button flashes until the window comes to the front; a console without a window of
// its own (a pseudo-console without one, a detached one) shows nothing.
void flash_window() noexcept {
    HWND window = ::GetConsoleWindow();
    if (window == nullptr) return;
    FLASHWINFO info{};
    info.cbSize = sizeof info;
    info.hwnd = window;
    info.dwFlags = FLASHW_TRAY | FLASHW_TIMERNOFG;
    (void)::FlashWindowEx(&info);
}

std::string describe_undo_failure(const char* what, std::uint32_t code) {
    return std::string(what) + ": " + windows::error_text(static_cast<DWORD>(code));
}

void restore_saved_console() noexcept { g_undo.unwind_quietly(); }

// Set by the control handler when a Ctrl+C event comes in while the wizard runs; poll_event
// waits on it beside the input and reports Ctrl+C as a key. wine's console, fed by a terminal,
// passes the terminal's Ctrl+C on as such an event even in raw mode, not as a key record; so
// does GenerateConsoleCtrlEvent from another process.
std::atomic<HANDLE> g_ctrl_c_event{nullptr};
// Every Ctrl+C that arrives, as a key record or as a control event, is counted here first: one
// press handed on twice is one press (wine has been seen to do it, and the second arrival then
// took the console back in the middle of the quit the first one had started).
CtrlCPresses g_ctrl_c_presses;
// A second Ctrl+C press means the first did not end the program: the console goes back and the
// default handler ends the process, as without raw mode.
std::atomic<bool> g_ctrl_c_seen{false};
// Set while leave() gives the console back: a press then has nothing left to do, and taking
// the console back from the handler's thread would interleave with that thread's own steps.
std::atomic<bool> g_handing_back{false};

BOOL WINAPI on_console_control(DWORD type) {
    switch (type) {
        case CTRL_C_EVENT:
            if (g_handing_back.load() || !g_ctrl_c_presses.arrive(CtrlCPresses::Clock::now())) return TRUE;
            if (HANDLE event = g_ctrl_c_event.load();
                event != nullptr && !g_ctrl_c_seen.exchange(true) && ::SetEvent(event))
                return TRUE;
            restore_saved_console();
            return FALSE;
        case CTRL_CLOSE_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT: restore_saved_console(); return FALSE;  // let the default handler end the process
        default: return FALSE;
    }
}

// An event handle, closed when it goes.
class EventHandle {
public:
    EventHandle() = default;
    explicit EventHandle(HANDLE h) noexcept : h_(h) {}
    EventHandle(const EventHandle&) = delete;
    EventHandle& operator=(const EventHandle&) = delete;
    ~EventHandle() { reset(); }
    EventHandle& operator=(EventHandle&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = std::exchange(o.h_, nullptr);
        }
        return *this;
    }
    HANDLE get() const noexcept { return h_; }
    void reset() noexcept {
        if (h_ != nullptr) ::CloseHandle(h_);
        h_ = nullptr;
    }

private:
    HANDLE h_ = nullptr;
};

// A crash (an access violation, any exception no one handles): the console's modes go back
// before whatever was there before (the system's error reporting) ends the process.
LPTOP_LEVEL_EXCEPTION_FILTER g_previous_filter = nullptr;

LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS* info) {
    restore_saved_console();
    return g_previous_filter != nullptr ? g_previous_filter(info) : EXCEPTION_CONTINUE_SEARCH;
}

// A C++ exception that escaped a thread ends in std::terminate, not in the filter above.
std::terminate_handler g_previous_terminate = nullptr;

[[noreturn]] void on_terminate() {
    restore_saved_console();
    if (g_previous_terminate != nullptr) g_previous_terminate();
    std::abort();
}

// abort() raises the runtime library's SIGABRT, which is no structured exception either; the
// default action afterwards keeps its exit status.
extern "C" void on_abort_signal(int sig) {
    restore_saved_console();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// Once per process; they do nothing while no console is changed.
void install_crash_handlers() {
    static const bool installed = [] {
        g_previous_filter = ::SetUnhandledExceptionFilter(on_unhandled_exception);
        g_previous_terminate = std::set_terminate(on_terminate);
        std::signal(SIGABRT, on_abort_signal);
        return true;
    }();
    (void)installed;
}

// The portable translator spells the console's constants out; they must match the SDK's.
static_assert(console::CON_VK_BACK == VK_BACK && console::CON_VK_TAB == VK_TAB && console::CON_VK_RETURN == VK_RETURN &&
              console::CON_VK_ESCAPE == VK_ESCAPE && console::CON_VK_PRIOR == VK_PRIOR &&
              console::CON_VK_NEXT == VK_NEXT && console::CON_VK_END == VK_END && console::CON_VK_HOME == VK_HOME &&
              console::CON_VK_LEFT == VK_LEFT && console::CON_VK_UP == VK_UP && console::CON_VK_RIGHT == VK_RIGHT &&
              console::CON_VK_DOWN == VK_DOWN && console::CON_VK_INSERT == VK_INSERT &&
              console::CON_VK_DELETE == VK_DELETE && console::CON_VK_F1 == VK_F1 && console::CON_VK_F12 == VK_F12);
static_assert(console::CON_RIGHT_ALT_PRESSED == RIGHT_ALT_PRESSED &&
              console::CON_LEFT_ALT_PRESSED == LEFT_ALT_PRESSED &&
              console::CON_RIGHT_CTRL_PRESSED == RIGHT_CTRL_PRESSED &&
              console::CON_LEFT_CTRL_PRESSED == LEFT_CTRL_PRESSED && console::CON_SHIFT_PRESSED == SHIFT_PRESSED);

// wine's ntdll exports its version; Windows' does not.
bool running_under_wine() {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

KeyModifiers modifiers_of(DWORD state) {
    return KeyModifiers{(state & SHIFT_PRESSED) != 0, (state & (LEFT_CTRL_PRESSED | RIGHT_CTRL_PRESSED)) != 0,
                        (state & (LEFT_ALT_PRESSED | RIGHT_ALT_PRESSED)) != 0};
}

class WindowsTerminal final : public Terminal {
public:
    WindowsTerminal() = default;
    WindowsTerminal(const WindowsTerminal&) = delete;
    WindowsTerminal& operator=(const WindowsTerminal&) = delete;
    ~WindowsTerminal() override { (void)leave(); }

    Result<void, std::string> leave() override;
    TerminalSize size() const override;
    Result<std::optional<Event>, std::string> poll_event(std::chrono::milliseconds timeout) override;
    Result<void, std::string> write(std::string_view bytes) override;
    Result<void, std::string> show_status(const WindowStatus& status) override;
    // Cells drawn through the console API are placed by their own cursor moves: the grid does not
    // know how wide a character is.
    bool needs_every_cell_addressed() const override { return cells_.has_value(); }

private:
    Result<void, std::string> enter_modes() override;
    Result<void, std::string> take_steps();
    void save_title_and_progress();
    Result<void, std::string> read_records();
    void translate_key(const KEY_EVENT_RECORD& k);
    void translate_mouse(const MOUSE_EVENT_RECORD& m);
    HANDLE screen() const { return alt_buffer_ != nullptr ? alt_buffer_ : out_; }
    Result<void, std::string> enter_alternate_screen();
    Result<void, std::string> set_cursor_visible(bool visible);
    Result<void, std::string> draw_cells(std::string_view bytes);

    HANDLE in_ = INVALID_HANDLE_VALUE;
    HANDLE out_ = INVALID_HANDLE_VALUE;
    HANDLE alt_buffer_ = nullptr;        // only when drawing through the console API
    std::optional<ConsoleCells> cells_;  // drawing through the console API: what is on screen
    DWORD saved_in_mode_ = 0;
    DWORD saved_out_mode_ = 0;
    bool entered_ = false;
    bool vt_ = false;
    bool handler_installed_ = false;
    DWORD last_buttons_ = 0;
    ConsoleKeyTranslator keys_;
    std::deque<Event> queue_;
    EventHandle ctrl_c_;  // see g_ctrl_c_event
};

bool g_in_use = false;  // one console, one owner

Result<void, std::string> WindowsTerminal::enter_modes() {
    if (entered_) return fail(std::string("the terminal is already entered"));
    if (g_in_use) return fail(std::string("the terminal is already in use"));
    in_ = ::GetStdHandle(STD_INPUT_HANDLE);
    out_ = ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (in_ == INVALID_HANDLE_VALUE || in_ == nullptr || out_ == INVALID_HANDLE_VALUE || out_ == nullptr)
        return fail(std::string("no console is attached"));
    if (!::GetConsoleMode(in_, &saved_in_mode_)) return fail(last_error_text("cannot read the console input mode"));
    if (!::GetConsoleMode(out_, &saved_out_mode_)) return fail(last_error_text("cannot read the console output mode"));
    ctrl_c_ = EventHandle(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (ctrl_c_.get() == nullptr) return fail(last_error_text("cannot create the Ctrl+C event"));
    g_ctrl_c_seen = false;
    g_ctrl_c_presses.reset();
    g_ctrl_c_event = ctrl_c_.get();
    handler_installed_ = ::SetConsoleCtrlHandler(on_console_control, TRUE) != 0;
    install_crash_handlers();
    g_in_use = true;
    entered_ = true;
    if (auto r = take_steps(); !r) {
        (void)leave();
        return r;
    }
    return {};
}

// Each step pushes its undo once it has taken effect. Raw input: no line input, no echo, Ctrl+C
// as a key; Quick Edit off so a click cannot freeze the output; window-size records on. Then
// UTF-8 both ways, the alternate screen and the hidden cursor.
Result<void, std::string> WindowsTerminal::take_steps() {
    const DWORD raw =
        (saved_in_mode_ & ~(COOKED_INPUT_FLAGS | ENABLE_QUICK_EDIT_MODE)) | ENABLE_EXTENDED_FLAGS | ENABLE_WINDOW_INPUT;
    if (!::SetConsoleMode(in_, raw)) return fail(last_error_text("cannot switch the console to raw mode"));
    g_undo.push({restore_mode, "cannot restore the console input mode", value_of(in_), saved_in_mode_});
    // A console that keeps its code page still works; only what was changed is put back.
    if (const UINT cp = ::GetConsoleCP(); ::SetConsoleCP(CP_UTF8))
        g_undo.push({restore_input_code_page, "cannot restore the console input code page", 0, cp});
    if (const UINT cp = ::GetConsoleOutputCP(); ::SetConsoleOutputCP(CP_UTF8))
        g_undo.push({restore_output_code_page, "cannot restore the console output code page", 0, cp});
    if (auto r = enter_alternate_screen(); !r) return r;
    if (auto r = set_cursor_visible(false); !r) return fail("cannot hide the cursor: " + r.error());
    if (vt_) {
        g_undo.push({write_sequence, "cannot show the cursor", value_of(out_), 0, escape::SHOW_CURSOR});
    } else {
        g_undo.push({show_cursor, "cannot set the console cursor", value_of(alt_buffer_)});
    }
    save_title_and_progress();
    return {};
}

// The title through the console API, which every console has. The taskbar progress only exists
// as a sequence, so only a console that takes them gets it (and its clearing on the way out).
void WindowsTerminal::save_title_and_progress() {
    ::SetLastError(0);
    const DWORD length = ::GetConsoleTitleW(g_saved_title, static_cast<DWORD>(std::size(g_saved_title)));
    // 0 with an error: the title cannot be read, so it is left alone rather than emptied.
    if (length > 0 || ::GetLastError() == 0) {
        g_saved_title[std::min<std::size_t>(length, std::size(g_saved_title) - 1)] = L'\0';
        g_undo.push({restore_title, "cannot restore the console title"});
    }
    if (vt_)
        g_undo.push(
            {write_sequence, "cannot clear the taskbar progress", value_of(out_), 0, escape::CLEAR_TASKBAR_PROGRESS});
}

// By escape sequence when the console takes them, otherwise a fresh screen buffer made active
// and drawn through the console API. wine's console accepts the virtual-terminal flag but keeps
// counting escape sequences as text, which breaks its lines: it is drawn through the console API
// too.
Result<void, std::string> WindowsTerminal::enter_alternate_screen() {
    vt_ = !running_under_wine() &&
          ::SetConsoleMode(out_, saved_out_mode_ | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
    if (vt_) {
        g_undo.push({restore_mode, "cannot restore the console output mode", value_of(out_), saved_out_mode_});
        if (auto r = write(escape::ENTER_ALT_SCREEN); !r)
            return fail("cannot enter the alternate screen: " + r.error());
        g_undo.push({write_sequence, "cannot leave the alternate screen", value_of(out_), 0, escape::LEAVE_ALT_SCREEN});
        return {};
    }
    HANDLE buffer = ::CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                nullptr, CONSOLE_TEXTMODE_BUFFER, nullptr);
    if (buffer == INVALID_HANDLE_VALUE || buffer == nullptr)
        return fail(last_error_text("cannot create a console screen buffer"));
    if (!::SetConsoleActiveScreenBuffer(buffer)) {
        std::string err = last_error_text("cannot activate the console screen buffer");
        ::CloseHandle(buffer);
        return fail(std::move(err));
    }
    alt_buffer_ = buffer;
    g_undo.push({restore_screen, "cannot restore the console screen", value_of(out_), value_of(buffer)});
    CONSOLE_SCREEN_BUFFER_INFO info{};
    const WORD colours = ::GetConsoleScreenBufferInfo(alt_buffer_, &info) ? info.wAttributes : WORD{0x07};
    cells_.emplace(size(), colours);
    return {};
}

Result<void, std::string> WindowsTerminal::set_cursor_visible(bool visible) {
    if (vt_) return write(visible ? escape::SHOW_CURSOR : escape::HIDE_CURSOR);
    CONSOLE_CURSOR_INFO info{};
    if (!::GetConsoleCursorInfo(screen(), &info)) return fail(last_error_text("cannot read the console cursor"));
    info.bVisible = visible ? TRUE : FALSE;
    if (!::SetConsoleCursorInfo(screen(), &info)) return fail(last_error_text("cannot set the console cursor"));
    return {};
}

Result<void, std::string> WindowsTerminal::leave() {
    if (!entered_) return {};
    // The control handler stays installed until the stack is empty: whichever of them and this
    // unwinding claims a record takes that step back, and no step is taken back twice. A Ctrl+C
    // from here on leaves the steps to this thread (see g_handing_back).
    g_handing_back = true;
    auto first = g_undo.unwind(describe_undo_failure);
    alt_buffer_ = nullptr;  // closed by its undo
    vt_ = false;
    cells_.reset();
    if (handler_installed_) {
        ::SetConsoleCtrlHandler(on_console_control, FALSE);
        handler_installed_ = false;
    }
    g_ctrl_c_event = nullptr;
    g_handing_back = false;
    ctrl_c_.reset();
    queue_.clear();
    entered_ = false;
    g_in_use = false;
    return first;
}

TerminalSize WindowsTerminal::size() const {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    HANDLE h = out_ != INVALID_HANDLE_VALUE ? screen() : ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (!::GetConsoleScreenBufferInfo(h, &info)) return DEFAULT_TERMINAL_SIZE;
    const int cols = info.srWindow.Right - info.srWindow.Left + 1;
    const int rows = info.srWindow.Bottom - info.srWindow.Top + 1;
    return sanitize_size(cols, rows);
}

Result<void, std::string> WindowsTerminal::write(std::string_view bytes) {
    if (cells_) return draw_cells(bytes);
    HANDLE h = out_ != INVALID_HANDLE_VALUE ? screen() : ::GetStdHandle(STD_OUTPUT_HANDLE);
    while (!bytes.empty()) {
        DWORD written = 0;
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
        if (!::WriteFile(h, bytes.data(), chunk, &written, nullptr) || written == 0)
            return fail(last_error_text("cannot write to the console"));
        bytes.remove_prefix(written);
    }
    return {};
}

Result<void, std::string> WindowsTerminal::show_status(const WindowStatus& status) {
    if (status.progress && vt_) {
        if (auto r = write(taskbar_sequence(*status.progress)); !r) return r;
    }
    if (status.title && !::SetConsoleTitleW(windows::widen(printable_text(*status.title)).c_str()))
        return fail(last_error_text("cannot set the console title"));
    if (status.bell) flash_window();
    return {};
}

Result<void, std::string> WindowsTerminal::draw_cells(std::string_view bytes) {
    // The renderer drew for size(); a console resized since then starts an empty grid.
    const TerminalSize now = size();
    if (now != cells_->size()) cells_->resize(now);
    const bool was_visible = cells_->cursor_visible();
    cells_->apply(bytes);
    if (cells_->cursor_visible() != was_visible) {
        if (auto r = set_cursor_visible(cells_->cursor_visible()); !r) return r;
    }
    auto region = cells_->take_changed();
    if (!region) return {};
    const auto width = static_cast<SHORT>(region->right - region->left + 1);
    const auto height = static_cast<SHORT>(region->bottom - region->top + 1);
    std::vector<CHAR_INFO> block(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    for (SHORT r = 0; r < height; ++r) {
        for (SHORT c = 0; c < width; ++c) {
            const ConsoleCell& cell =
                cells_->at(static_cast<std::uint16_t>(region->left + c), static_cast<std::uint16_t>(region->top + r));
            CHAR_INFO& out =
                block[static_cast<std::size_t>(r) * static_cast<std::size_t>(width) + static_cast<std::size_t>(c)];
            out.Char.UnicodeChar = static_cast<WCHAR>(cell.ch);
            out.Attributes = cell.attributes;
        }
    }
    SMALL_RECT target{static_cast<SHORT>(region->left), static_cast<SHORT>(region->top),
                      static_cast<SHORT>(region->right), static_cast<SHORT>(region->bottom)};
    // Console coordinates count from the buffer's top left; the window may start further down.
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (::GetConsoleScreenBufferInfo(screen(), &info)) {
        target.Left = static_cast<SHORT>(target.Left + info.srWindow.Left);
        target.Right = static_cast<SHORT>(target.Right + info.srWindow.Left);
        target.Top = static_cast<SHORT>(target.Top + info.srWindow.Top);
        target.Bottom = static_cast<SHORT>(target.Bottom + info.srWindow.Top);
    }
    if (!::WriteConsoleOutputW(screen(), block.data(), COORD{width, height}, COORD{0, 0}, &target))
        return fail(last_error_text("cannot write to the console"));
    return {};
}

bool is_ctrl_c_press(const Event& ev) {
    const auto* k = std::get_if<KeyEvent>(&ev);
    return k != nullptr && k->kind == KeyKind::Press && k->code == KeyCode::Char && k->ch == U'c' && k->mods.ctrl;
}

void WindowsTerminal::translate_key(const KEY_EVENT_RECORD& k) {
    const std::size_t before = queue_.size();
    keys_.translate(ConsoleKeyRecord{k.bKeyDown != 0, k.wRepeatCount, k.wVirtualKeyCode,
                                     static_cast<char16_t>(k.uChar.UnicodeChar), k.dwControlKeyState},
                    queue_);
    // A Ctrl+C press as a key record is counted like one as a control event; the same press
    // handed on again is dropped.
    for (std::size_t i = before; i < queue_.size();) {
        if (!is_ctrl_c_press(queue_[i])) {
            ++i;
        } else if (g_ctrl_c_presses.arrive(CtrlCPresses::Clock::now())) {
            g_ctrl_c_seen = true;
            ++i;
        } else {
            queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
}

void WindowsTerminal::translate_mouse(const MOUSE_EVENT_RECORD& m) {
    MouseEvent ev;
    ev.col = static_cast<std::uint16_t>(std::max<SHORT>(m.dwMousePosition.X, 0));
    ev.row = static_cast<std::uint16_t>(std::max<SHORT>(m.dwMousePosition.Y, 0));
    ev.mods = modifiers_of(m.dwControlKeyState);
    const DWORD buttons = m.dwButtonState & 0xFFFF;
    if ((m.dwEventFlags & MOUSE_WHEELED) != 0) {
        ev.kind = static_cast<SHORT>(HIWORD(m.dwButtonState)) > 0 ? MouseKind::ScrollUp : MouseKind::ScrollDown;
    } else if ((m.dwEventFlags & MOUSE_HWHEELED) != 0) {
        ev.kind = static_cast<SHORT>(HIWORD(m.dwButtonState)) > 0 ? MouseKind::ScrollRight : MouseKind::ScrollLeft;
    } else if ((m.dwEventFlags & MOUSE_MOVED) != 0) {
        ev.kind = buttons != 0 ? MouseKind::Drag : MouseKind::Move;
    } else {
        const DWORD changed = buttons ^ last_buttons_;
        const DWORD which = changed != 0 ? changed : buttons;
        ev.button = (which & FROM_LEFT_1ST_BUTTON_PRESSED) != 0   ? MouseButton::Left
                    : (which & RIGHTMOST_BUTTON_PRESSED) != 0     ? MouseButton::Right
                    : (which & FROM_LEFT_2ND_BUTTON_PRESSED) != 0 ? MouseButton::Middle
                                                                  : MouseButton::None;
        ev.kind = (buttons & which) != 0 ? MouseKind::Press : MouseKind::Release;
    }
    last_buttons_ = buttons;
    queue_.push_back(ev);
}

Result<void, std::string> WindowsTerminal::read_records() {
    INPUT_RECORD records[64];
    DWORD count = 0;
    if (!::ReadConsoleInputW(in_, records, static_cast<DWORD>(std::size(records)), &count))
        return fail(last_error_text("cannot read console input"));
    // Every record is taken off the queue, also the ones that make no event (menu records):
    // left behind they would keep the input handle signalled and the wait would spin.
    for (DWORD i = 0; i < count; ++i) {
        const INPUT_RECORD& r = records[i];
        switch (r.EventType) {
            case KEY_EVENT: translate_key(r.Event.KeyEvent); break;
            case MOUSE_EVENT: translate_mouse(r.Event.MouseEvent); break;
            case WINDOW_BUFFER_SIZE_EVENT: {
                const TerminalSize s = size();
                queue_.push_back(ResizeEvent{s.cols, s.rows});
                break;
            }
            case FOCUS_EVENT: queue_.push_back(FocusEvent{r.Event.FocusEvent.bSetFocus != 0}); break;
            default: break;
        }
    }
    return {};
}

Result<std::optional<Event>, std::string> WindowsTerminal::poll_event(std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::max(timeout, std::chrono::milliseconds(0));
    for (;;) {
        if (!queue_.empty()) {
            std::optional<Event> ev(std::move(queue_.front()));
            queue_.pop_front();
            return ev;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() < 0) left = std::chrono::milliseconds(0);
        const HANDLE waits[] = {in_, ctrl_c_.get()};
        const DWORD r = ::WaitForMultipleObjects(2, waits, FALSE, static_cast<DWORD>(left.count()));
        if (r == WAIT_TIMEOUT) return std::optional<Event>{};
        if (r == WAIT_OBJECT_0 + 1) {
            queue_.push_back(char_key(U'c', KeyModifiers{false, true, false}));
            continue;
        }
        if (r != WAIT_OBJECT_0) return fail(last_error_text("cannot wait for console input"));
        if (auto rr = read_records(); !rr) return fail(std::move(rr.error()));
        // Records that made no event: go round again until the deadline.
        if (queue_.empty() && Clock::now() >= deadline) return std::optional<Event>{};
    }
}

}  // namespace

std::unique_ptr<Terminal> make_terminal() { return std::make_unique<WindowsTerminal>(); }

}  // namespace velmora::terminal
