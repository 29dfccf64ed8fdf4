// Decoding of terminal input: control bytes, CSI/SS3 escape sequences (xterm, VT220, rxvt and
// the kitty/fixterms "CSI u" form), UTF-8, bracketed paste, focus reports and SGR mouse reports.
// Every decision depends only on the bytes, never on how they were split into reads.
#include "terminal/input_decoder.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "common/utf8.hpp"

namespace velmora::terminal {
namespace {

constexpr char ESC = '\x1b';
constexpr std::string_view PASTE_END_SEQ = "\x1b[201~";

// CSI parameters: up to 4 fields, each a number with an optional ":" sub-field.
struct CsiParams {
    std::array<std::uint32_t, 4> value{};
    std::array<std::uint32_t, 4> sub{};
    std::size_t count = 0;
    char prefix = 0;  // '<', '?', '>' or '=' before the numbers

    std::uint32_t get(std::size_t i, std::uint32_t dflt) const { return i < count && value[i] != 0 ? value[i] : dflt; }
};

CsiParams parse_params(std::string_view p) {
    CsiParams out;
    if (!p.empty() && (p[0] == '<' || p[0] == '?' || p[0] == '>' || p[0] == '=')) {
        out.prefix = p[0];
        p.remove_prefix(1);
    }
    if (p.empty()) return out;
    std::size_t field = 0;
    bool in_sub = false;
    out.count = 1;
    for (char c : p) {
        if (c >= '0' && c <= '9') {
            if (field >= out.value.size()) continue;
            auto& target = in_sub ? out.sub[field] : out.value[field];
            target = std::min<std::uint32_t>(target * 10u + static_cast<std::uint32_t>(c - '0'), 100000u);
        } else if (c == ';') {
            ++field;
            in_sub = false;
            if (field < out.value.size()) out.count = field + 1;
        } else if (c == ':') {
            in_sub = true;
        }
    }
    return out;
}

// xterm modifier parameter: 1 + (shift 1 | alt 2 | ctrl 4 | meta 8).
KeyModifiers modifiers_from(std::uint32_t param) {
    const std::uint32_t bits = param > 1 ? param - 1 : 0;
    return KeyModifiers{(bits & 1u) != 0, (bits & 4u) != 0, (bits & 2u) != 0 || (bits & 8u) != 0};
}

KeyKind kind_from(std::uint32_t event_type) {
    switch (event_type) {
        case 2: return KeyKind::Repeat;
        case 3: return KeyKind::Release;
        default: return KeyKind::Press;
    }
}

// One key from a control byte or a printable character; alt is added by the caller.
// Returns bytes consumed (0: incomplete UTF-8); `ok` false for bytes that make no key.
std::size_t plain_key(std::string_view in, KeyEvent& key, bool& ok) {
    ok = true;
    const auto b = static_cast<unsigned char>(in[0]);
    key = KeyEvent{};
    switch (b) {
        case '\r':
        case '\n': key.code = KeyCode::Enter; return 1;
        case '\t': key.code = KeyCode::Tab; return 1;
        case 0x7f:
        case 0x08: key.code = KeyCode::Backspace; return 1;
        case 0x1b: key.code = KeyCode::Esc; return 1;
        case 0x00:
            key.ch = U' ';
            key.mods.ctrl = true;
            return 1;
        default: break;
    }
    if (b < 0x20) {
        key.mods.ctrl = true;
        key.ch = b <= 0x1a ? static_cast<char32_t>(U'a' + (b - 1)) : static_cast<char32_t>(U'4' + (b - 0x1c));
        return 1;
    }
    if (b < 0x80) {
        key.ch = b;
        if (b >= 'A' && b <= 'Z') key.mods.shift = true;
        return 1;
    }
    // UTF-8 multi-byte character.
    const auto d = decode_utf8(in);
    if (d.status == Utf8Decoded::Status::Incomplete) return 0;  // the rest is still to come
    ok = d.valid();
    if (ok) key.ch = d.code_point;
    return d.length;
}

// "CSI codepoint ; modifiers[:event] u": nullopt for a code point that makes no key.
std::optional<KeyEvent> csi_u_key(const CsiParams& p) {
    const std::uint32_t cp = p.get(0, 0);
    KeyEvent k;
    switch (cp) {
        case 13: k.code = KeyCode::Enter; break;
        case 27: k.code = KeyCode::Esc; break;
        case 9: k.code = KeyCode::Tab; break;
        case 127:
        case 8: k.code = KeyCode::Backspace; break;
        default:
            if (cp < 0x20 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
            k.ch = cp;
            break;
    }
    k.mods = modifiers_from(p.get(1, 1));
    k.kind = kind_from(p.sub[1]);
    return k;
}

std::optional<KeyCode> tilde_key(std::uint32_t n) {
    switch (n) {
        case 1:
        case 7: return KeyCode::Home;
        case 2: return KeyCode::Insert;
        case 3: return KeyCode::Delete;
        case 4:
        case 8: return KeyCode::End;
        case 5: return KeyCode::PageUp;
        case 6: return KeyCode::PageDown;
        case 11: return KeyCode::F1;
        case 12: return KeyCode::F2;
        case 13: return KeyCode::F3;
        case 14: return KeyCode::F4;
        case 15: return KeyCode::F5;
        case 17: return KeyCode::F6;
        case 18: return KeyCode::F7;
        case 19: return KeyCode::F8;
        case 20: return KeyCode::F9;
        case 21: return KeyCode::F10;
        case 23: return KeyCode::F11;
        case 24: return KeyCode::F12;
        default: return std::nullopt;
    }
}

// Final byte of CSI/SS3 cursor and function keys.
std::optional<KeyCode> letter_key(char c) {
    switch (c) {
        case 'A': return KeyCode::Up;
        case 'B': return KeyCode::Down;
        case 'C': return KeyCode::Right;
        case 'D': return KeyCode::Left;
        case 'H': return KeyCode::Home;
        case 'F': return KeyCode::End;
        case 'P': return KeyCode::F1;
        case 'Q': return KeyCode::F2;
        case 'R': return KeyCode::F3;
        case 'S': return KeyCode::F4;
        default: return std::nullopt;
    }
}

std::optional<MouseEvent> sgr_mouse(const CsiParams& p, bool release) {
    if (p.count < 3) return std::nullopt;
    const std::uint32_t cb = p.value[0];
    MouseEvent m;
    m.col = static_cast<std::uint16_t>(std::min<std::uint32_t>(p.value[1] > 0 ? p.value[1] - 1 : 0, 0xFFFF));
    m.row = static_cast<std::uint16_t>(std::min<std::uint32_t>(p.value[2] > 0 ? p.value[2] - 1 : 0, 0xFFFF));
    m.mods = KeyModifiers{(cb & 4u) != 0, (cb & 16u) != 0, (cb & 8u) != 0};
    static constexpr MouseButton BUTTONS[4] = {MouseButton::Left, MouseButton::Middle, MouseButton::Right,
                                               MouseButton::None};
    const std::uint32_t low = cb & 3u;
    if ((cb & 64u) != 0) {
        static constexpr MouseKind SCROLL[4] = {MouseKind::ScrollUp, MouseKind::ScrollDown, MouseKind::ScrollLeft,
                                                MouseKind::ScrollRight};
        m.kind = SCROLL[low];
        return m;
    }
    m.button = BUTTONS[low];
    if ((cb & 32u) != 0) {
        m.kind = m.button == MouseButton::None ? MouseKind::Move : MouseKind::Drag;
    } else {
        m.kind = release ? MouseKind::Release : MouseKind::Press;
    }
    return m;
}

// The event a complete CSI sequence stands for, if any (paste start is the caller's).
std::optional<Event> csi_event(char final, const CsiParams& p) {
    if (p.prefix == '<') {
        if (final != 'M' && final != 'm') return std::nullopt;
        return sgr_mouse(p, final == 'm');
    }
    if (p.prefix != 0) return std::nullopt;  // private replies (device attributes and such)
    if (final == '~') {
        auto code = tilde_key(p.get(0, 0));
        if (!code) return std::nullopt;
        KeyEvent k = key(*code, modifiers_from(p.get(1, 1)));
        k.kind = kind_from(p.sub[1]);
        return k;
    }
    if ((final == 'I' || final == 'O') && p.count == 0) return FocusEvent{final == 'I'};
    if (final == 'Z') return key(KeyCode::BackTab, KeyModifiers{true, false, false});
    if (final == 'u') return csi_u_key(p);
    auto code = letter_key(final);
    // "CSI row ; col R" is a cursor position report, not F3.
    if (!code || (final == 'R' && p.get(0, 1) != 1)) return std::nullopt;
    KeyEvent k = key(*code, modifiers_from(p.get(1, 1)));
    k.kind = kind_from(p.sub[1]);
    return k;
}

}  // namespace

void InputDecoder::feed(std::string_view bytes) {
    pending_.append(bytes);
    decode();
}

std::optional<Event> InputDecoder::next() {
    if (events_.empty()) return std::nullopt;
    Event ev = std::move(events_.front());
    events_.pop_front();
    return ev;
}

bool InputDecoder::has_pending_escape() const noexcept { return !in_paste_ && !pending_.empty() && pending_[0] == ESC; }

void InputDecoder::flush_escape() {
    if (!has_pending_escape()) return;
    if (pending_.size() == 1) {
        push(key(KeyCode::Esc));
    } else if (pending_.size() == 2 && (pending_[1] == '[' || pending_[1] == 'O')) {
        // Alt+[ and Alt+Shift+O look like the start of a sequence until nothing follows.
        KeyEvent k = char_key(static_cast<unsigned char>(pending_[1]), KeyModifiers{pending_[1] == 'O', false, true});
        push(k);
    }
    pending_.clear();
    decode();
}

void InputDecoder::decode() {
    std::size_t pos = 0;
    while (pos < pending_.size()) {
        const std::string_view rest = std::string_view(pending_).substr(pos);
        std::size_t used = 0;
        if (skipping_) {
            const auto b = static_cast<unsigned char>(rest[0]);
            if (b >= 0x20 && b <= 0x3f) {
                used = 1;
            } else {
                skipping_ = false;
                used = b >= 0x40 && b <= 0x7e ? 1 : 0;
                if (used == 0) continue;
            }
        } else {
            used = in_paste_ ? decode_paste(rest) : decode_one(rest);
        }
        if (used == 0) break;
        pos += used;
    }
    pending_.erase(0, pos);
}

std::size_t InputDecoder::decode_paste(std::string_view in) {
    const std::size_t end = in.find(PASTE_END_SEQ);
    if (end != std::string_view::npos) {
        const std::size_t room = MAX_PASTE_BYTES - std::min(MAX_PASTE_BYTES, paste_.size());
        paste_.append(in.substr(0, std::min(end, room)));
        push(PasteEvent{std::move(paste_)});
        paste_.clear();
        in_paste_ = false;
        return end + PASTE_END_SEQ.size();
    }
    // Keep a tail that could be the start of the terminator; the rest is paste text.
    std::size_t keep = 0;
    for (std::size_t k = std::min(in.size(), PASTE_END_SEQ.size() - 1); k > 0; --k) {
        if (in.substr(in.size() - k) == PASTE_END_SEQ.substr(0, k)) {
            keep = k;
            break;
        }
    }
    const std::size_t take = in.size() - keep;
    if (take == 0) return 0;
    const std::size_t room = MAX_PASTE_BYTES - std::min(MAX_PASTE_BYTES, paste_.size());
    paste_.append(in.substr(0, std::min(take, room)));
    return take;
}

std::size_t InputDecoder::decode_one(std::string_view in) {
    if (in[0] == ESC) {
        if (in.size() == 1) return 0;  // Esc key or the start of a sequence: wait
        if (in[1] == '[') return decode_csi(in);
        if (in[1] == 'O') return decode_ss3(in);
        if (in[1] == ESC) {
            push(key(KeyCode::Esc));
            return 1;
        }
        // ESC + key: the key with Alt.
        KeyEvent k;
        bool ok = true;
        const std::size_t used = plain_key(in.substr(1), k, ok);
        if (used == 0) return 0;
        if (ok) {
            k.mods.alt = true;
            push(k);
        }
        return 1 + used;
    }
    KeyEvent k;
    bool ok = true;
    const std::size_t used = plain_key(in, k, ok);
    if (used != 0 && ok) push(k);
    return used;
}

std::size_t InputDecoder::decode_ss3(std::string_view in) {
    if (in.size() < 3) return 0;
    const char c = in[2];
    if (c < 0x40 || c > 0x7e) {
        // Not a sequence: ESC O was Alt+Shift+O, and the byte after it is decoded on its own.
        push(char_key(U'O', KeyModifiers{true, false, true}));
        return 2;
    }
    if (c == 'M') {
        push(key(KeyCode::Enter));  // keypad Enter in application mode
    } else if (auto code = letter_key(c)) {
        push(key(*code));
    }
    return 3;
}

std::size_t InputDecoder::decode_csi(std::string_view in) {
    // Legacy X10 mouse report: ESC [ M b x y (three raw bytes). Recognised only to skip it.
    if (in.size() >= 3 && in[2] == 'M') return in.size() >= 6 ? 6 : 0;
    std::size_t i = 2;
    for (; i < in.size(); ++i) {
        const auto b = static_cast<unsigned char>(in[i]);
        if (b >= 0x40 && b <= 0x7e) break;  // final byte
        if (b < 0x20 || b > 0x3f) {
            // Not a sequence after all: a bare ESC [ was Alt+[; a started one is dropped. The
            // byte that broke it is decoded on its own.
            if (i == 2) push(char_key(U'[', KeyModifiers{false, false, true}));
            return i;
        }
        if (i + 1 >= MAX_SEQUENCE_BYTES) {  // absurdly long: drop it, up to its final byte
            skipping_ = true;
            return i + 1;
        }
    }
    if (i >= in.size()) return 0;
    const bool intermediates = std::any_of(in.begin() + 2, in.begin() + static_cast<std::ptrdiff_t>(i),
                                           [](char c) { return c >= 0x20 && c <= 0x2f; });
    if (intermediates) return i + 1;
    const char final = in[i];
    const CsiParams p = parse_params(in.substr(2, i - 2));
    if (final == '~' && p.prefix == 0 && p.get(0, 0) == 200) {
        in_paste_ = true;
        paste_.clear();
    } else if (auto ev = csi_event(final, p)) {
        push(std::move(*ev));
    }
    return i + 1;
}

}  // namespace velmora::terminal
