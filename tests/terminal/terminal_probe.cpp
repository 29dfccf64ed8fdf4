// A tiny program for the end-to-end checks: enters the terminal, sets the window title to
// "probe title" and the taskbar progress to 50 %, reports "ready <pid>" and then every input
// event as one line on the file named by its argument (a FIFO in the tests; a key that is not a
// press says so), and leaves on 'q' or after 30 seconds. Killed by a signal, it must leave the console as it was;
// so also when it crashes on purpose: 'T' throws from a background thread, 'S' faults (SIGSEGV),
// 'A' calls abort(). On Windows, 'K' makes the console hand one Ctrl+C press on both ways at once,
// as wine has been seen to: a key record in the input and a control event; 'E' makes it hand one
// press on as two control events.
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <sys/mman.h>
#endif
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>

#include "terminal/terminal.hpp"

namespace {

using namespace velmora::terminal;

const char* code_name(KeyCode c) {
    static const char* const NAMES[] = {"Char",   "Enter",   "Esc",       "Up",   "Down", "Left",   "Right",
                                        "Tab",    "BackTab", "Backspace", "Home", "End",  "PageUp", "PageDown",
                                        "Delete", "Insert",  "F1",        "F2",   "F3",   "F4",     "F5",
                                        "F6",     "F7",      "F8",        "F9",   "F10",  "F11",    "F12"};
    return NAMES[static_cast<int>(c)];
}

std::string describe(const Event& ev) {
    if (const auto* k = std::get_if<KeyEvent>(&ev)) {
        std::string s = "key ";
        s += code_name(k->code);
        if (k->code == KeyCode::Char) {
            s += ' ';
            s += std::to_string(static_cast<unsigned long>(k->ch));
        }
        if (k->mods.ctrl) s += " ctrl";
        if (k->mods.alt) s += " alt";
        if (k->mods.shift) s += " shift";
        if (k->kind == KeyKind::Repeat) s += " repeat";
        if (k->kind == KeyKind::Release) s += " release";
        return s;
    }
    if (const auto* r = std::get_if<ResizeEvent>(&ev)) {
        std::string s = "resize ";
        s += std::to_string(r->cols);
        s += 'x';
        s += std::to_string(r->rows);
        return s;
    }
    if (const auto* p = std::get_if<PasteEvent>(&ev)) {
        std::string s = "paste ";
        s += p->text;
        return s;
    }
    if (std::holds_alternative<FocusEvent>(ev)) return "focus";
    return "mouse";
}

// The crashes a key asks for; returns only for other keys.
void crash_on(char32_t key) {
    if (key == U'T') {
        std::thread([] { throw std::runtime_error("probe: thrown from a background thread"); }).join();
    } else if (key == U'S') {
#ifdef _WIN32
        std::raise(SIGSEGV);
#else
        // A page nothing may touch: a real fault, which no sanitizer reports before it happens.
        void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page != MAP_FAILED) *static_cast<volatile int*>(page) = 1;
#endif
    } else if (key == U'A') {
        std::abort();
    }
}

// One Ctrl+C press handed on twice by the console (Windows only; elsewhere nothing).
void echo_ctrl_c(char32_t key) {
#ifdef _WIN32
    if (key == U'K') {
        INPUT_RECORD records[2]{};
        for (int i = 0; i < 2; ++i) {
            records[i].EventType = KEY_EVENT;
            KEY_EVENT_RECORD& k = records[i].Event.KeyEvent;
            k.bKeyDown = i == 0 ? TRUE : FALSE;
            k.wRepeatCount = 1;
            k.wVirtualKeyCode = 'C';
            k.uChar.UnicodeChar = 3;
            k.dwControlKeyState = LEFT_CTRL_PRESSED;
        }
        DWORD written = 0;
        ::WriteConsoleInputW(::GetStdHandle(STD_INPUT_HANDLE), records, 2, &written);
        ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    } else if (key == U'E') {
        ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
        ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    }
#else
    (void)key;
#endif
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// Sanitizer builds only: the crashes must reach the terminal layer's own handlers, as they do in
// the program, rather than end in the sanitizer's report and exit status.
extern "C" const char* __asan_default_options() {
    return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0";
}
#endif

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <event log>\n", argv[0]);
        return 2;
    }
    std::FILE* log = std::fopen(argv[1], "w");
    if (log == nullptr) return 2;
    auto term = make_terminal();
    auto entered = term->enter();
    if (!entered) {
        std::fprintf(stderr, "enter failed: %s\n", entered.error().c_str());
        return 1;
    }
    TerminalGuard guard = std::move(entered).value();
    (void)term->write("probe running");
    // A title and a taskbar progress of its own, which every way out must take back.
    WindowStatus status;
    status.progress = TaskbarProgress{TaskbarState::Normal, 50};
    status.title = "probe title";
    (void)term->show_status(status);
    std::fprintf(log, "ready %ld\n", static_cast<long>(::getpid()));
    std::fflush(log);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        auto ev = term->poll_event(std::chrono::milliseconds(120));
        if (!ev) {
            std::fprintf(log, "error %s\n", ev.error().c_str());
            return 1;
        }
        if (!*ev) continue;
        std::fprintf(log, "%s\n", describe(**ev).c_str());
        std::fflush(log);
        const auto* k = std::get_if<KeyEvent>(&**ev);
        if (k && k->code == KeyCode::Char && k->ch == U'q') break;
        if (k && k->code == KeyCode::Char) crash_on(k->ch);
        if (k && k->code == KeyCode::Char && k->kind == KeyKind::Press) echo_ctrl_c(k->ch);
    }
    auto r = guard.leave();
    return r ? 0 : 1;
}
