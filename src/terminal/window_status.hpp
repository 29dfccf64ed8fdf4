// What the program shows about itself outside its window: the taskbar progress, the window title
// and a bell, as one update of the parts that changed. status_sequences spells an update as the
// bytes a terminal takes (the POSIX layer writes them as they are; the Windows layer uses the
// console API where one exists).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::terminal {

// The states of the taskbar progress sequence, numbered as the sequence numbers them.
enum class TaskbarState : std::uint8_t { Cleared = 0, Normal = 1, Error = 2, Paused = 4 };

struct TaskbarProgress {
    TaskbarState state = TaskbarState::Cleared;
    std::uint8_t percent = 0;  // 0 to 100
    friend bool operator==(const TaskbarProgress&, const TaskbarProgress&) = default;
};

// Only the parts that are set are sent.
struct WindowStatus {
    std::optional<TaskbarProgress> progress;
    std::optional<std::string> title;  // UTF-8
    bool bell = false;

    bool empty() const noexcept { return !progress && !title && !bell; }
    friend bool operator==(const WindowStatus&, const WindowStatus&) = default;
};

// "ESC ] 9 ; 4 ; <state> ; <percent> BEL".
std::string taskbar_sequence(TaskbarProgress progress);
// "ESC ] 2 ; <title> BEL"; controls in the title are shown as U+FFFD.
std::string title_sequence(std::string_view title);
// Progress, then title, then the bell; empty for an empty update.
std::string status_sequences(const WindowStatus& status);

}  // namespace velmora::terminal
