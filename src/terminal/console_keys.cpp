// Windows console key records to key events: named keys by virtual-key code, characters from
// the UTF-16 unit (surrogate pairs joined), Ctrl+letter reported as the letter with Ctrl, and
// AltGr (reported by the console as Ctrl+Alt) giving plain characters. Ctrl+C is such a key
// (raw mode turns the console's own Ctrl+C handling off).
#include "terminal/console_keys.hpp"

#include <optional>

namespace velmora::terminal {
namespace {

KeyModifiers modifiers_of(std::uint32_t state) {
    using namespace console;
    return KeyModifiers{(state & CON_SHIFT_PRESSED) != 0,
                        (state & (CON_LEFT_CTRL_PRESSED | CON_RIGHT_CTRL_PRESSED)) != 0,
                        (state & (CON_LEFT_ALT_PRESSED | CON_RIGHT_ALT_PRESSED)) != 0};
}

std::optional<KeyCode> named_key(std::uint16_t vk, bool shift) {
    using namespace console;
    switch (vk) {
        case CON_VK_RETURN: return KeyCode::Enter;
        case CON_VK_ESCAPE: return KeyCode::Esc;
        case CON_VK_BACK: return KeyCode::Backspace;
        case CON_VK_TAB: return shift ? KeyCode::BackTab : KeyCode::Tab;
        case CON_VK_UP: return KeyCode::Up;
        case CON_VK_DOWN: return KeyCode::Down;
        case CON_VK_LEFT: return KeyCode::Left;
        case CON_VK_RIGHT: return KeyCode::Right;
        case CON_VK_HOME: return KeyCode::Home;
        case CON_VK_END: return KeyCode::End;
        case CON_VK_PRIOR: return KeyCode::PageUp;
        case CON_VK_NEXT: return KeyCode::PageDown;
        case CON_VK_DELETE: return KeyCode::Delete;
        case CON_VK_INSERT: return KeyCode::Insert;
        default: break;
    }
    if (vk >= CON_VK_F1 && vk <= CON_VK_F12)
        return static_cast<KeyCode>(static_cast<int>(KeyCode::F1) + (vk - CON_VK_F1));
    return std::nullopt;
}

// Ctrl+letter, whichever way the console reports it: the letter key with a Ctrl state and its
// control code, the letter, or no character at all (not with Alt: AltGr's dead keys give none);
// or the control code alone, with neither a virtual key nor a Ctrl state, as a console fed by a
// terminal (wine's) passes the byte on. Backspace, Tab and Enter share their codes with Ctrl+H,
// I and M but come as named keys.
std::optional<char32_t> ctrl_letter(const ConsoleKeyRecord& record, const KeyModifiers& mods) {
    const std::uint16_t vk = record.virtual_key;
    const char16_t unit = record.unit;
    const bool control_code = unit >= 1 && unit <= 26;
    if (mods.ctrl && vk >= 'A' && vk <= 'Z') {
        const char32_t letter = U'a' + (vk - U'A');
        if ((unit == 0 && !mods.alt) || control_code || unit == letter || unit == vk) return letter;
    }
    if (control_code && (mods.ctrl || vk == 0)) return U'a' + (unit - 1u);
    return std::nullopt;
}

}  // namespace

void ConsoleKeyTranslator::translate(const ConsoleKeyRecord& record, std::deque<Event>& out) {
    KeyEvent ev;
    ev.kind = record.key_down ? KeyKind::Press : KeyKind::Release;
    ev.mods = modifiers_of(record.control_state);
    if (auto code = named_key(record.virtual_key, ev.mods.shift)) {
        ev.code = *code;
    } else if (auto letter = ctrl_letter(record, ev.mods)) {
        ev.code = KeyCode::Char;
        ev.ch = *letter;
        ev.mods.ctrl = true;
    } else {
        const char16_t unit = record.unit;
        if (unit == 0) return;  // a modifier key on its own, or a dead key
        char32_t ch = unit;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            high_surrogate_ = unit;
            return;
        }
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
            if (high_surrogate_ == 0) return;
            ch = 0x10000 + ((static_cast<char32_t>(high_surrogate_) - 0xD800) << 10) + (unit - 0xDC00u);
            high_surrogate_ = 0;
        }
        if (ch < 0x20 || ch == 0x7F) return;  // other control codes make no key
        // AltGr is reported as Ctrl+Alt; a character typed with it is a plain character.
        if (ev.mods.ctrl && ev.mods.alt && !(ch >= U'a' && ch <= U'z')) {
            ev.mods.ctrl = false;
            ev.mods.alt = false;
        }
        ev.code = KeyCode::Char;
        ev.ch = ch;
    }
    out.push_back(ev);
    for (std::uint16_t i = 1; i < record.repeat_count && ev.kind == KeyKind::Press; ++i) {
        KeyEvent again = ev;
        again.kind = KeyKind::Repeat;
        out.push_back(again);
    }
}

}  // namespace velmora::terminal
