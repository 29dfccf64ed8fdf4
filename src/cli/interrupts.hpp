// Ctrl+C while the command line runs: SIGINT and SIGTERM on POSIX; Ctrl+C, Ctrl+Break and the
// console being closed on Windows. The first one is noted for the command to wind down (cancel,
// keep the parts, exit EXIT_INTERRUPTED); a second one ends the process at once, after
// restore_console_now. One implementation per platform.
#pragma once

#include <chrono>

namespace velmora::cli {

class InterruptWatch {
public:
    // Installs the handlers; the ones there before come back when this goes, unless an interrupt
    // came (the process is then ending with EXIT_INTERRUPTED). One at a time.
    InterruptWatch();
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

    // Waits at most `limit` for an interrupt; true once one has come (at once if it came before).
    bool wait(std::chrono::milliseconds limit);
    bool interrupted() const;
};

}  // namespace velmora::cli
