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
    std::uint16_t virtual_key = 0;    // VK_* code
    char16_t unit = 0;                // uChar.UnicodeChar: one UTF-16 code unit, 0 for none
    std::uint32_t control_state = 0;  // dwControlKeyState bits
};

// Console values (winuser.h / wincon.h), repeated here so the translation builds anywhere.
namespace console {
inline constexpr std::uint16_t CON_VK_BACK = 0x08, CON_VK_TAB = 0x09, CON_VK_RETURN = 0x0D, CON_VK_ESCAPE = 0x1B,
                               CON_VK_PRIOR = 0x21, CON_VK_NEXT = 0x22, CON_VK_END = 0x23, CON_VK_HOME = 0x24,
                               CON_VK_LEFT = 0x25, CON_VK_UP = 0x26, CON_VK_RIGHT = 0x27, CON_VK_DOWN = 0x28,
                               CON_VK_INSERT = 0x2D, CON_VK_DELETE = 0x2E, CON_VK_F1 = 0x70, CON_VK_F12 = 0x7B;
inline constexpr std::uint32_t CON_RIGHT_ALT_PRESSED = 0x01, CON_LEFT_ALT_PRESSED = 0x02, CON_RIGHT_CTRL_PRESSED = 0x04,
                               CON_LEFT_CTRL_PRESSED = 0x08, CON_SHIFT_PRESSED = 0x10;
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
