// The console as the wizard sees it: raw mode, alternate screen, size, timed input and output,
// with one implementation per platform chosen at build time (termios or the Windows console).
//
// Usage:
//   auto term = velmora::terminal::make_terminal();
//   auto entered = term->enter();                        // raw mode, alt screen, hidden cursor
//   if (!entered) return fail(std::move(entered).error());
//   auto guard = std::move(entered).value();             // restores the console on every way out
//   auto ev = term->poll_event(std::chrono::milliseconds(120));   // Result<optional<Event>>
//   term->write(bytes);                                  // writes everything and flushes
//   term->show_status(status);                           // title, taskbar progress, bell
//   auto r = guard.leave();                              // explicit teardown, reports the first error
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"
#include "terminal/event.hpp"
#include "terminal/window_status.hpp"

namespace velmora::terminal {

struct TerminalSize {
    std::uint16_t cols = 80;
    std::uint16_t rows = 24;
    friend bool operator==(const TerminalSize&, const TerminalSize&) = default;
};

// Used when the console cannot tell its size (not a terminal, or it answers 0).
inline constexpr TerminalSize DEFAULT_TERMINAL_SIZE{80, 24};
// Larger reported sizes are clamped to this, so a bogus answer cannot make the frame buffers
// huge; a real console that big shows the frame in its top-left part.
inline constexpr TerminalSize MAX_TERMINAL_SIZE{1000, 500};

// The size a console reports, made safe: zero in either direction gives the default size,
// anything larger than MAX_TERMINAL_SIZE is clamped.
constexpr TerminalSize sanitize_size(long cols, long rows) noexcept {
    if (cols <= 0 || rows <= 0) return DEFAULT_TERMINAL_SIZE;
    return TerminalSize{static_cast<std::uint16_t>(cols < MAX_TERMINAL_SIZE.cols ? cols : MAX_TERMINAL_SIZE.cols),
                        static_cast<std::uint16_t>(rows < MAX_TERMINAL_SIZE.rows ? rows : MAX_TERMINAL_SIZE.rows)};
}

class TerminalGuard;

class Terminal {
public:
    virtual ~Terminal() = default;

    // In this order: raw mode (no echo, no line buffering, Ctrl+C as a key), alternate screen,
    // hidden cursor, bracketed paste and focus reports, the window title saved, and the taskbar
    // progress cleared again on leaving. Returns the guard that leaves again. A failing step
    // undoes the earlier ones in reverse order and returns the error; so does entering while
    // entered.
    Result<TerminalGuard, std::string> enter();

    // Takes the steps of entering back in reverse order, each exactly once. Every step is tried;
    // the first error is returned. Safe to call when not entered (does nothing) and repeatedly.
    virtual Result<void, std::string> leave() = 0;

    // Current console size (see sanitize_size); DEFAULT_TERMINAL_SIZE when it cannot be queried.
    virtual TerminalSize size() const = 0;

    // Waits at most `timeout` (measured from the call) for one input event. An empty optional
    // means the time ran out. Keys that arrive together are queued and returned one per call.
    virtual Result<std::optional<Event>, std::string> poll_event(std::chrono::milliseconds timeout) = 0;

    // Writes all bytes to the console and flushes.
    virtual Result<void, std::string> write(std::string_view bytes) = 0;

    // Shows the set parts of `status` outside the drawn frame: the window title, the taskbar
    // progress and the bell. Leaving puts the title back as it was and clears the progress.
    // A console that has no way to show a part skips it.
    virtual Result<void, std::string> show_status(const WindowStatus& status) = 0;

    // True when output must move the cursor to every cell it draws: a console that takes escape
    // sequences through but counts their bytes as text (wine's) would otherwise wrap lines.
    virtual bool needs_every_cell_addressed() const { return false; }

protected:
    Terminal() = default;
    // The platform's steps of entering (see enter()).
    virtual Result<void, std::string> enter_modes() = 0;
    Terminal(const Terminal&) = default;
    Terminal& operator=(const Terminal&) = default;
};

// The platform's console over standard input/output.
std::unique_ptr<Terminal> make_terminal();

// What enter() returns: restores the console when it goes out of scope (normal return, early
// error return, exception). On POSIX, entering also installs handlers that restore the console
// on SIGTERM, SIGHUP, SIGINT and crashes before the default action runs, so the guard is about
// the in-process ways out.
class [[nodiscard]] TerminalGuard {
public:
    TerminalGuard(TerminalGuard&& other) noexcept : term_(std::exchange(other.term_, nullptr)) {}
    TerminalGuard& operator=(TerminalGuard&& other) noexcept {
        if (this != &other) {
            (void)leave();
            term_ = std::exchange(other.term_, nullptr);
        }
        return *this;
    }
    TerminalGuard(const TerminalGuard&) = delete;
    TerminalGuard& operator=(const TerminalGuard&) = delete;
    ~TerminalGuard() { (void)leave(); }

    // Explicit teardown with its result; the destructor then does nothing.
    Result<void, std::string> leave() {
        Terminal* t = std::exchange(term_, nullptr);
        if (t == nullptr) return {};
        return t->leave();
    }

private:
    friend class Terminal;
    explicit TerminalGuard(Terminal& term) noexcept : term_(&term) {}

    Terminal* term_;
};

inline Result<TerminalGuard, std::string> Terminal::enter() {
    if (auto entered = enter_modes(); !entered) return fail(std::move(entered).error());
    return TerminalGuard(*this);
}

}  // namespace velmora::terminal
