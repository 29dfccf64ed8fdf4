// Interrupts on Windows: a console control handler (it runs on a thread of its own) that counts
// Ctrl+C and Ctrl+Break and sets an event the waiting thread waits on; the second one ends the
// process from the handler. When the console window is closed (or the user logs off) there is no
// second chance: the handler holds the process for CLOSE_GRACE while the command winds down.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>

#include "cli/console_output.hpp"
#include "cli/exit_status.hpp"
#include "cli/interrupts.hpp"

namespace velmora::cli {
namespace {

// Windows ends a process this long after a close event at the latest; the command needs about
// a second to cancel and keep its parts.
constexpr DWORD CLOSE_GRACE_MS = 4000;

std::atomic<int> g_interrupts{0};
std::atomic<HANDLE> g_event{nullptr};

BOOL WINAPI on_console_control(DWORD type) {
    switch (type) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            if (g_interrupts.fetch_add(1) > 0) {
                restore_console_now();
                ::TerminateProcess(::GetCurrentProcess(), EXIT_INTERRUPTED);
            }
            if (HANDLE e = g_event.load()) ::SetEvent(e);
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            g_interrupts.fetch_add(1);
            if (HANDLE e = g_event.load()) ::SetEvent(e);
            // The process ends when this returns: the command's own way out ends it before then.
            ::Sleep(CLOSE_GRACE_MS);
            return FALSE;
        default: return FALSE;
    }
}

}  // namespace

InterruptWatch::InterruptWatch() {
    g_interrupts = 0;
    g_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ::SetConsoleCtrlHandler(on_console_control, TRUE);
}

InterruptWatch::~InterruptWatch() {
    // After an interrupt the process is on its way out with EXIT_INTERRUPTED: the handler stays, so
    // a late second Ctrl+C still ends it with that status.
    if (!interrupted()) ::SetConsoleCtrlHandler(on_console_control, FALSE);
    if (HANDLE e = g_event.exchange(nullptr)) ::CloseHandle(e);
}

bool InterruptWatch::wait(std::chrono::milliseconds limit) {
    if (interrupted()) return true;
    HANDLE e = g_event.load();
    if (e != nullptr) {
        ::WaitForSingleObject(e, static_cast<DWORD>(limit.count()));
    } else {
        ::Sleep(static_cast<DWORD>(limit.count()));
    }
    return interrupted();
}

bool InterruptWatch::interrupted() const { return g_interrupts.load() > 0; }

}  // namespace velmora::cli
