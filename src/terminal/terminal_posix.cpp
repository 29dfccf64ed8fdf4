// The terminal layer on POSIX systems: termios raw mode, xterm escape sequences for the
// alternate screen, cursor, bracketed paste and focus reports, window title and taskbar
// progress, poll() for timed input, and SIGWINCH turned into resize events through a self-pipe.
// Every step of entering pushes its undo on one stack; leaving pops it, and so do the signal
// handlers before a terminating signal takes effect, a crash (a fatal signal such as SIGSEGV or
// SIGABRT) and std::terminate (an exception that escaped a thread).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <utility>

#include "terminal/escape_sequences.hpp"
#include "terminal/input_decoder.hpp"
#include "terminal/terminal.hpp"
#include "terminal/undo_stack.hpp"

namespace velmora::terminal {
namespace {

// How long a lone ESC waits for the rest of an escape sequence before it counts as the Esc key.
constexpr std::chrono::milliseconds ESCAPE_WAIT{30};
// Bounded: a terminal that takes no output for this long counts as broken.
constexpr int STALL_LIMIT_MS = 10000;

// Sent to end the process, and raised by a crash (abort() included). The handler restores the
// console, then the default action ends the process exactly as it would have ended anyway.
constexpr int RESTORE_SIGNALS[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};

std::string errno_text(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

// Read by the signal handlers: only plain data and async-signal-safe calls.
termios g_saved_mode{};  // the mode before raw mode, put back by its undo record
int g_wake_fd = -1;      // write end of the resize self-pipe
// Raw mode, alternate screen, hidden cursor, reports, title, taskbar progress: one record each.
constexpr std::size_t MAX_UNDO_STEPS = 6;
UndoStack<MAX_UNDO_STEPS> g_undo;

// Async-signal-safe (write and poll are on the POSIX list); returns 0 or the errno value, and
// ETIMEDOUT for a terminal that takes nothing for STALL_LIMIT_MS.
int write_fully(int fd, std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            const int r = ::poll(&p, 1, STALL_LIMIT_MS);
            if (r == 0) return ETIMEDOUT;
            if (r < 0 && errno != EINTR) return errno;
            continue;
        }
        return n < 0 ? errno : EIO;
    }
    return 0;
}

std::uint32_t restore_mode(const UndoRecord& r) noexcept {
    if (::tcsetattr(static_cast<int>(r.target), TCSANOW, &g_saved_mode) == 0) return 0;
    return static_cast<std::uint32_t>(errno);
}

std::uint32_t write_sequence(const UndoRecord& r) noexcept {
    return static_cast<std::uint32_t>(write_fully(static_cast<int>(r.target), r.bytes));
}

std::string describe_undo_failure(const char* what, std::uint32_t code) {
    return errno_text(what, static_cast<int>(code));
}

void restore_console_now() noexcept {
    const int saved_errno = errno;
    g_undo.unwind_quietly();
    errno = saved_errno;
}

extern "C" void on_terminating_signal(int sig) {
    restore_console_now();
    // Re-raise with the default action so the process ends as the sender intended. The signal
    // stays blocked until the handler returns; a crash that happened in this thread is then
    // delivered (or, for a fault, happens again) with the default action: same status, same core.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
}

// An exception that escaped a thread ends here: give the console back, then let the handler
// that was there before (the runtime's own, which names the exception) abort the process.
std::terminate_handler g_previous_terminate = nullptr;

[[noreturn]] void on_terminate() noexcept {
    restore_console_now();
    if (g_previous_terminate != nullptr) g_previous_terminate();
    std::abort();
}

extern "C" void on_resize_signal(int) {
    const int saved_errno = errno;
    if (g_wake_fd >= 0) {
        const char byte = 'w';
        (void)!::write(g_wake_fd, &byte, 1);  // non-blocking; a full pipe already wakes
    }
    errno = saved_errno;
}

extern "C" void restore_at_exit() { restore_console_now(); }

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const noexcept { return fd_; }
    void reset() noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

class PosixTerminal final : public Terminal {
public:
    PosixTerminal() = default;
    PosixTerminal(const PosixTerminal&) = delete;
    PosixTerminal& operator=(const PosixTerminal&) = delete;
    ~PosixTerminal() override { (void)leave(); }

    Result<void, std::string> leave() override;
    TerminalSize size() const override;
    Result<std::optional<Event>, std::string> poll_event(std::chrono::milliseconds timeout) override;
    Result<void, std::string> write(std::string_view bytes) override;
    Result<void, std::string> show_status(const WindowStatus& status) override;

private:
    Result<void, std::string> enter_modes() override;
    Result<void, std::string> take_steps();
    void install_handlers();
    void restore_handlers();
    Result<void, std::string> read_input();

    int in_fd_ = STDIN_FILENO;
    int out_fd_ = STDOUT_FILENO;
    bool entered_ = false;
    bool handlers_installed_ = false;
    std::array<struct sigaction, std::size(RESTORE_SIGNALS)> old_actions_{};
    struct sigaction old_winch_ {};
    Fd wake_read_;
    Fd wake_write_;
    InputDecoder decoder_;
};

bool g_in_use = false;  // one console, one owner

void PosixTerminal::install_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_terminating_signal;
    sigemptyset(&sa.sa_mask);
    for (int s : RESTORE_SIGNALS) sigaddset(&sa.sa_mask, s);
    sa.sa_flags = 0;
    for (std::size_t i = 0; i < std::size(RESTORE_SIGNALS); ++i) ::sigaction(RESTORE_SIGNALS[i], &sa, &old_actions_[i]);
    struct sigaction winch {};
    winch.sa_handler = on_resize_signal;
    sigemptyset(&winch.sa_mask);
    winch.sa_flags = SA_RESTART;
    ::sigaction(SIGWINCH, &winch, &old_winch_);
    handlers_installed_ = true;
}

void PosixTerminal::restore_handlers() {
    if (!handlers_installed_) return;
    for (std::size_t i = 0; i < std::size(RESTORE_SIGNALS); ++i)
        ::sigaction(RESTORE_SIGNALS[i], &old_actions_[i], nullptr);
    ::sigaction(SIGWINCH, &old_winch_, nullptr);
    handlers_installed_ = false;
}

Result<void, std::string> PosixTerminal::enter_modes() {
    if (entered_) return fail(std::string("the terminal is already entered"));
    if (g_in_use) return fail(std::string("the terminal is already in use"));
    if (::tcgetattr(in_fd_, &g_saved_mode) != 0) return fail(errno_text("cannot read the terminal mode", errno));

    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return fail(errno_text("cannot create the resize pipe", errno));
    wake_read_ = Fd(pipe_fds[0]);
    wake_write_ = Fd(pipe_fds[1]);
    for (int fd : pipe_fds) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    g_wake_fd = wake_write_.get();
    // Once per process; they do nothing while the undo stack is empty.
    static const bool at_exit_registered = std::atexit(restore_at_exit) == 0;
    (void)at_exit_registered;
    static const bool terminate_installed = (g_previous_terminate = std::set_terminate(on_terminate), true);
    (void)terminate_installed;
    install_handlers();
    g_in_use = true;
    entered_ = true;
    if (auto r = take_steps(); !r) {
        (void)leave();
        return r;
    }
    return {};
}

// Each step pushes its undo once it has taken effect.
Result<void, std::string> PosixTerminal::take_steps() {
    termios raw = g_saved_mode;
    raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    raw.c_cflag |= CS8;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(in_fd_, TCSAFLUSH, &raw) != 0)
        return fail(errno_text("cannot switch the terminal to raw mode", errno));
    const auto in = static_cast<std::uintptr_t>(in_fd_);
    const auto out = static_cast<std::uintptr_t>(out_fd_);
    g_undo.push({restore_mode, "cannot restore the terminal mode", in});
    struct Step {
        std::string_view enter;
        std::string_view undo;
        const char* entering;
        const char* undoing;
    };
    static constexpr Step SEQUENCES[] = {
        {escape::ENTER_ALT_SCREEN, escape::LEAVE_ALT_SCREEN, "cannot enter the alternate screen",
         "cannot leave the alternate screen"},
        {escape::HIDE_CURSOR, escape::SHOW_CURSOR, "cannot hide the cursor", "cannot show the cursor"},
        {escape::START_REPORTS, escape::END_REPORTS, "cannot turn paste and focus reports on",
         "cannot turn paste and focus reports off"},
        {escape::SAVE_TITLE, escape::RESTORE_TITLE, "cannot save the window title", "cannot restore the window title"},
        // Nothing to send on entering: the step is there so that every way out clears it.
        {"", escape::CLEAR_TASKBAR_PROGRESS, "cannot clear the taskbar progress", "cannot clear the taskbar progress"},
    };
    for (const Step& step : SEQUENCES) {
        if (auto r = write(step.enter); !r) return fail(std::string(step.entering) + ": " + r.error());
        g_undo.push({write_sequence, step.undoing, out, 0, step.undo});
    }
    return {};
}

Result<void, std::string> PosixTerminal::leave() {
    if (!entered_) return {};
    // The signal handlers stay installed until the stack is empty: whichever of them and this
    // unwinding claims a record takes that step back, and no step is taken back twice.
    auto first = g_undo.unwind(describe_undo_failure);
    restore_handlers();
    g_wake_fd = -1;
    wake_write_.reset();
    wake_read_.reset();
    entered_ = false;
    g_in_use = false;
    return first;
}

TerminalSize PosixTerminal::size() const {
    for (int fd : {out_fd_, in_fd_}) {
        winsize ws{};
        if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0)
            return sanitize_size(ws.ws_col, ws.ws_row);
    }
    return DEFAULT_TERMINAL_SIZE;
}

Result<void, std::string> PosixTerminal::write(std::string_view bytes) {
    const int err = write_fully(out_fd_, bytes);
    if (err == ETIMEDOUT) return fail(std::string("writing to the terminal timed out"));
    if (err != 0) return fail(errno_text("cannot write to the terminal", err));
    return {};
}

Result<void, std::string> PosixTerminal::show_status(const WindowStatus& status) {
    if (status.empty()) return {};
    return write(status_sequences(status));
}

Result<void, std::string> PosixTerminal::read_input() {
    char buf[4096];
    const ssize_t n = ::read(in_fd_, buf, sizeof buf);
    if (n > 0) {
        decoder_.feed(std::string_view(buf, static_cast<std::size_t>(n)));
        return {};
    }
    if (n == 0) return fail(std::string("the terminal input was closed"));
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return {};
    return fail(errno_text("cannot read from the terminal", errno));
}

Result<std::optional<Event>, std::string> PosixTerminal::poll_event(std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::max(timeout, std::chrono::milliseconds(0));
    // Each pass either returns or waits in poll() for at most the time left, so the loop ends
    // by the deadline (plus one escape wait at most when a lone ESC is still pending).
    for (;;) {
        if (auto ev = decoder_.next()) return std::optional<Event>(std::move(*ev));
        const auto now = Clock::now();
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        if (left.count() < 0) left = std::chrono::milliseconds(0);
        const bool escape = decoder_.has_pending_escape();
        const auto wait = escape ? std::min(left, ESCAPE_WAIT) : left;
        pollfd fds[2] = {{in_fd_, POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
        const int r = ::poll(fds, wake_read_.get() >= 0 ? 2 : 1, static_cast<int>(wait.count()));
        if (r < 0) {
            if (errno == EINTR) continue;
            return fail(errno_text("cannot wait for terminal input", errno));
        }
        if (r == 0) {
            if (escape) {
                decoder_.flush_escape();
                if (auto ev = decoder_.next()) return std::optional<Event>(std::move(*ev));
                continue;
            }
            // poll() counts whole milliseconds, so it can time out with less than one left; polling
            // again with 0 for that remainder would spin. The wait is over.
            return std::optional<Event>{};
        }
        if (wake_read_.get() >= 0 && (fds[1].revents & POLLIN) != 0) {
            char drain[64];
            while (::read(wake_read_.get(), drain, sizeof drain) > 0) {}
            const TerminalSize s = size();
            return std::optional<Event>(ResizeEvent{s.cols, s.rows});
        }
        if ((fds[0].revents & POLLIN) != 0) {
            if (auto rr = read_input(); !rr) return fail(std::move(rr.error()));
            continue;
        }
        if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
            return fail(std::string("the terminal input was closed"));
    }
}

}  // namespace

std::unique_ptr<Terminal> make_terminal() { return std::make_unique<PosixTerminal>(); }

}  // namespace velmora::terminal
