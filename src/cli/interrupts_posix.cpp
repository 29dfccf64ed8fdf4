// Interrupts on POSIX systems: SIGINT and SIGTERM handlers that count, and wake the waiting
// thread through a self-pipe; the second signal ends the process from the handler.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

#include "cli/console_output.hpp"
#include "cli/exit_status.hpp"
#include "cli/interrupts.hpp"

namespace velmora::cli {
namespace {

constexpr std::array<int, 2> SIGNALS{SIGINT, SIGTERM};

// Read by the handler: only atomics and async-signal-safe calls.
std::atomic<int> g_interrupts{0};
std::atomic<int> g_wake_fd{-1};
int g_pipe[2] = {-1, -1};
std::array<struct sigaction, SIGNALS.size()> g_previous{};

extern "C" void on_interrupt(int) {
    const int saved = errno;
    if (g_interrupts.fetch_add(1) > 0) {
        restore_console_now();
        ::_exit(EXIT_INTERRUPTED);
    }
    const int fd = g_wake_fd.load();
    if (fd >= 0) {
        const char byte = 'i';
        (void)!::write(fd, &byte, 1);  // non-blocking; a full pipe wakes the reader anyway
    }
    errno = saved;
}

}  // namespace

InterruptWatch::InterruptWatch() {
    g_interrupts = 0;
    if (::pipe(g_pipe) == 0) {
        for (const int fd : g_pipe) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
        g_wake_fd = g_pipe[1];
    }
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < SIGNALS.size(); ++i) ::sigaction(SIGNALS[i], &sa, &g_previous[i]);
}

InterruptWatch::~InterruptWatch() {
    // After an interrupt the process is on its way out with EXIT_INTERRUPTED: the handlers stay, so
    // a late second signal still ends it with that status instead of killing it by the signal.
    if (!interrupted()) {
        for (std::size_t i = 0; i < SIGNALS.size(); ++i) ::sigaction(SIGNALS[i], &g_previous[i], nullptr);
    }
    g_wake_fd = -1;
    for (int& fd : g_pipe) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

bool InterruptWatch::wait(std::chrono::milliseconds limit) {
    if (interrupted()) return true;
    if (g_pipe[0] < 0) {
        // No pipe to wake on: the wait is a plain sleep, the answer as fresh as it gets.
        ::poll(nullptr, 0, static_cast<int>(limit.count()));
        return interrupted();
    }
    pollfd p{g_pipe[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) > 0) {
        char drain[16];
        while (::read(g_pipe[0], drain, sizeof drain) > 0) {}
    }
    return interrupted();
}

bool InterruptWatch::interrupted() const { return g_interrupts.load() > 0; }

}  // namespace velmora::cli
