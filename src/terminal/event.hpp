// Input events delivered by the terminal layer: keys, resizes, mouse, focus and pastes.
// Plain values; the platform layers and the input decoder produce them, the wizard consumes them.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace velmora::terminal {

enum class KeyCode : std::uint8_t {
    Char,  // a printable character (or Ctrl+letter / Alt+key), see KeyEvent::ch
    Enter,
    Esc,
    Up,
    Down,
    Left,
    Right,
    Tab,
    BackTab,
    Backspace,
    Home,
    End,
    PageUp,
    PageDown,
    Delete,
    Insert,
    F1,
    F2,
    F3,
    F4,
    F5,
    F6,
    F7,
    F8,
    F9,
    F10,
    F11,
    F12,
};

struct KeyModifiers {
    bool shift = false;
    bool ctrl = false;
    bool alt = false;

    bool none() const noexcept { return !shift && !ctrl && !alt; }
    friend bool operator==(const KeyModifiers&, const KeyModifiers&) = default;
};

enum class KeyKind : std::uint8_t { Press, Repeat, Release };

// Ctrl+C arrives as {Char, 'c', ctrl}; Ctrl+letter in general as the lower-case letter with ctrl.
struct KeyEvent {
    KeyCode code = KeyCode::Char;
    char32_t ch = 0;  // the character for KeyCode::Char, 0 otherwise
    KeyModifiers mods{};
    KeyKind kind = KeyKind::Press;

    friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

struct ResizeEvent {
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    friend bool operator==(const ResizeEvent&, const ResizeEvent&) = default;
};

enum class MouseKind : std::uint8_t { Press, Release, Drag, Move, ScrollUp, ScrollDown, ScrollLeft, ScrollRight };
enum class MouseButton : std::uint8_t { None, Left, Middle, Right };

// Columns and rows are 0-based.
struct MouseEvent {
    MouseKind kind = MouseKind::Move;
    MouseButton button = MouseButton::None;
    std::uint16_t col = 0;
    std::uint16_t row = 0;
    KeyModifiers mods{};
    friend bool operator==(const MouseEvent&, const MouseEvent&) = default;
};

struct FocusEvent {
    bool gained = true;
    friend bool operator==(const FocusEvent&, const FocusEvent&) = default;
};

struct PasteEvent {
    std::string text;  // UTF-8
    friend bool operator==(const PasteEvent&, const PasteEvent&) = default;
};

using Event = std::variant<KeyEvent, ResizeEvent, MouseEvent, FocusEvent, PasteEvent>;

// Shorthand for tests and key tables.
inline KeyEvent key(KeyCode code, KeyModifiers mods = {}) { return KeyEvent{code, 0, mods, KeyKind::Press}; }
inline KeyEvent char_key(char32_t ch, KeyModifiers mods = {}) {
    return KeyEvent{KeyCode::Char, ch, mods, KeyKind::Press};
}

}  // namespace velmora::terminal
