// Translation of Windows console key records into key events. Portable (plain integers in the
// console's own encoding) so it is tested on every platform; the Windows layer feeds it the
// KEY_EVENT_RECORDs that ReadConsoleInputW returns.
#pragma once

#include <cstdint>
#include <deque>

#include "terminal/event.hpp"

namespace velmora::terminal {

// The fields of a KEY_EVENT_RECORD the translation needs.
struct ConsoleKeyRecord {
    bool key_down = true;
    std::uint16_t repeat_count = 1;
    std::uint16_t virtual_key = 0;   // VK_* code
    char16_t unit = 0;               // uChar.UnicodeChar: one UTF-16 code unit, 0 for none
    std::uint32_t control_state = 0;  // dwControlKeyState bits
};

// Console values (winuser.h / wincon.h), repeated here so the translation builds anywhere.
namespace console {
inline constexpr std::uint16_t VK_BACK = 0x08, VK_TAB = 0x09, VK_RETURN = 0x0D, VK_ESCAPE = 0x1B, VK_PRIOR = 0x21,
                               VK_NEXT = 0x22, VK_END = 0x23, VK_HOME = 0x24, VK_LEFT = 0x25, VK_UP = 0x26,
                               VK_RIGHT = 0x27, VK_DOWN = 0x28, VK_INSERT = 0x2D, VK_DELETE = 0x2E, VK_F1 = 0x70,
                               VK_F12 = 0x7B;
inline constexpr std::uint32_t RIGHT_ALT_PRESSED = 0x01, LEFT_ALT_PRESSED = 0x02, RIGHT_CTRL_PRESSED = 0x04,
                               LEFT_CTRL_PRESSED = 0x08, SHIFT_PRESSED = 0x10;
}  // namespace console

class ConsoleKeyTranslator {
public:
    // Appends the events of one record: a press (plus repeats for a repeat count above 1) or a
    // release; nothing for a modifier key alone or the first half of a surrogate pair.
    void translate(const ConsoleKeyRecord& record, std::deque<Event>& out);

private:
    char16_t high_surrogate_ = 0;
};

}  // namespace velmora::terminal
