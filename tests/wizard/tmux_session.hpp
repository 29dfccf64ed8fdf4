// A tmux server of its own for one test: starts a command in a pane of a fixed size, sends keys,
// reads the screen and pane flags, and waits (with a deadline) for text to appear.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velmora::wizard_test {

// The taskbar progress sequences (ESC ] 9 ; 4 ; state ; percent BEL) in a pane's output, in order, as
// "state;percent".
inline std::vector<std::string> progress_sent(const std::string& out) {
    static constexpr std::string_view START = "\x1b]9;4;";
    std::vector<std::string> sent;
    for (std::size_t at = out.find(START); at != std::string::npos; at = out.find(START, at + 1)) {
        const std::size_t end = out.find('\x07', at);
        if (end == std::string::npos) break;
        sent.push_back(out.substr(at + START.size(), end - at - START.size()));
    }
    return sent;
}

inline std::string run_capture(const std::string& command) {
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) return out;
    std::array<char, 4096> buf{};
    std::size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe.get())) > 0) out.append(buf.data(), n);
    return out;
}

inline std::string shell_quote(const std::string& s) {
    std::string q = "'";
    for (const char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

class TmuxSession {
public:
    // Every wait of one session shares `budget`, so a test that keeps missing its texts ends
    // with its own diagnostics well inside its ctest TIMEOUT.
    TmuxSession(const std::string& command, int cols, int rows, std::chrono::seconds budget = std::chrono::seconds(90))
        : socket_("velmora-wizard-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++)),
          end_(std::chrono::steady_clock::now() + budget) {
        // No proxy may send the loopback traffic elsewhere.
        const std::string env =
            "env -u HTTP_PROXY -u http_proxy -u HTTPS_PROXY -u https_proxy -u ALL_PROXY "
            "-u all_proxy -u NO_PROXY -u no_proxy TERM=xterm-256color ";
        tmux("-f /dev/null new-session -d -s w -x " + std::to_string(cols) + " -y " + std::to_string(rows) + " " +
             shell_quote(env + command));
    }
    ~TmuxSession() { tmux("kill-server"); }
    TmuxSession(const TmuxSession&) = delete;
    TmuxSession& operator=(const TmuxSession&) = delete;

    std::string screen() const { return tmux("capture-pane -p -t w"); }
    // The screen with each cell's colours and attributes as escape sequences.
    std::string styled_screen() const { return tmux("capture-pane -p -e -t w"); }
    // A pane format such as "#{alternate_on}" or "#{cursor_flag}".
    std::string pane_format(const std::string& format) const {
        std::string out = tmux("display-message -p -t w " + shell_quote(format));
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    }
    void send(const std::string& keys) const { tmux("send-keys -t w " + keys); }
    // Any other tmux command on this session's server, such as "new-window -t w"; its output.
    std::string command(const std::string& args) const { return tmux(args); }
    // From now on, everything the pane's program writes is copied to `file`.
    void copy_output_to(const std::string& file) const { tmux("pipe-pane -o -t w " + shell_quote("cat > " + file)); }
    void resize(int cols, int rows) const {
        tmux("resize-window -t w -x " + std::to_string(cols) + " -y " + std::to_string(rows));
    }

    // Polls the screen until `text` shows or the deadline (or the session's budget) passes;
    // true when it showed.
    bool wait_for(const std::string& text, std::chrono::milliseconds deadline = std::chrono::seconds(30)) const {
        return wait_until([&] { return screen().find(text) != std::string::npos; }, deadline);
    }

    // Polls `done` until it holds or the deadline (or the session's budget) passes.
    template <class Predicate>
    bool wait_until(Predicate done, std::chrono::milliseconds deadline = std::chrono::seconds(30)) const {
        const auto end = std::min(std::chrono::steady_clock::now() + deadline, end_);
        for (;;) {
            if (done()) return true;
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
    }

private:
    static int& counter() {
        static int n = 0;
        return n;
    }
    std::string tmux(const std::string& args) const { return run_capture("tmux -L " + socket_ + " " + args + " 2>&1"); }
    std::string socket_;
    std::chrono::steady_clock::time_point end_;
};

// Walks a started program from the product list (the first product, source and method) to the
// transfer screen.
inline ::testing::AssertionResult start_the_download(TmuxSession& tmux) {
    if (!tmux.wait_for("Select Product")) return ::testing::AssertionFailure() << tmux.screen();
    for (const char* next :
         {"Select Download Source", "Select Download Method", "Confirm Download", "Active transfer"}) {
        tmux.send("Enter");
        if (!tmux.wait_for(next)) return ::testing::AssertionFailure() << "no " << next << ":\n" << tmux.screen();
    }
    return ::testing::AssertionSuccess();
}

}  // namespace velmora::wizard_test
