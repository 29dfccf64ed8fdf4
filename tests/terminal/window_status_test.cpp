// The bytes of a window status update: taskbar progress, title and bell, in that order, and a
// title that cannot smuggle a control to the terminal.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

#include "terminal/window_status.hpp"

namespace velmora::terminal {
namespace {

WindowStatus progress(TaskbarState state, std::uint8_t percent) {
    WindowStatus s;
    s.progress = TaskbarProgress{state, percent};
    return s;
}

WindowStatus title(std::string text) {
    WindowStatus s;
    s.title = std::move(text);
    return s;
}

TEST(WindowStatus, EachPartIsSpelledAsTheTerminalTakesIt) {
    WindowStatus bell;
    bell.bell = true;
    WindowStatus all = progress(TaskbarState::Cleared, 0);
    all.title = "t";
    all.bell = true;
    struct Case {
        const char* name;
        WindowStatus status;
        std::string bytes;
    };
    const Case cases[] = {
        {"nothing", WindowStatus{}, ""},
        {"normal", progress(TaskbarState::Normal, 42), "\x1b]9;4;1;42\x07"},
        {"paused", progress(TaskbarState::Paused, 7), "\x1b]9;4;4;7\x07"},
        {"error", progress(TaskbarState::Error, 100), "\x1b]9;4;2;100\x07"},
        {"cleared", progress(TaskbarState::Cleared, 0), "\x1b]9;4;0;0\x07"},
        {"percent above 100 is capped", progress(TaskbarState::Normal, 250), "\x1b]9;4;1;100\x07"},
        {"title", title("Velmora 580 Downloader"), "\x1b]2;Velmora 580 Downloader\x07"},
        {"bell", bell, "\x07"},
        {"all three in order", all, "\x1b]9;4;0;0\x07\x1b]2;t\x07\x07"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(status_sequences(c.status), c.bytes);
        EXPECT_EQ(c.status.empty(), c.bytes.empty());
    }
}

TEST(WindowStatus, ControlsInATitleCannotEndItsSequence) {
    // A file name from the catalogue ends up in the title: BEL or ESC in it would end the
    // sequence and hand the rest to the terminal as commands.
    const std::string title =
        "a\x07"
        "b\x1b]2;evil\x1b\\c\xc2\x9b"
        "d";
    EXPECT_EQ(title_sequence(title),
              "\x1b]2;a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD]2;evil\xEF\xBF\xBD\\c\xEF\xBF\xBD"
              "d\x07");
    // UTF-8 text stays as it is.
    EXPECT_EQ(title_sequence("42% \u00b7 f.exe \u2014 V"), "\x1b]2;42% \u00b7 f.exe \u2014 V\x07");
}

}  // namespace
}  // namespace velmora::terminal
