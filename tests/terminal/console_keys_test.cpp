// Windows console key records to key events, checked on every platform.
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "terminal/console_keys.hpp"

namespace velmora::terminal {
namespace {

using namespace console;

std::vector<Event> translate(std::vector<ConsoleKeyRecord> records) {
    ConsoleKeyTranslator t;
    std::deque<Event> out;
    for (const auto& r : records) t.translate(r, out);
    return {out.begin(), out.end()};
}

KeyEvent with_kind(KeyEvent k, KeyKind kind) {
    k.kind = kind;
    return k;
}

TEST(ConsoleKeys, TranslatesRecords) {
    constexpr KeyModifiers CTRL{false, true, false};
    constexpr KeyModifiers SHIFT{true, false, false};
    constexpr KeyModifiers ALT{false, false, true};
    struct Case {
        const char* name;
        std::vector<ConsoleKeyRecord> records;
        std::vector<Event> want;
    };
    const std::vector<Case> cases = {
        {"letter press and release",
         {{true, 1, 'Q', u'q', 0}, {false, 1, 'Q', u'q', 0}},
         {char_key(U'q'), with_kind(char_key(U'q'), KeyKind::Release)}},
        {"ctrl+c arrives as a key", {{true, 1, 'C', 3, CON_LEFT_CTRL_PRESSED}}, {char_key(U'c', CTRL)}},
        {"upper case with shift", {{true, 1, 'Q', u'Q', CON_SHIFT_PRESSED}}, {char_key(U'Q', SHIFT)}},
        {"alt+x", {{true, 1, 'X', u'x', CON_LEFT_ALT_PRESSED}}, {char_key(U'x', ALT)}},
        {"altgr gives a plain character",
         {{true, 1, 'Q', u'@', CON_RIGHT_ALT_PRESSED | CON_LEFT_CTRL_PRESSED}},
         {char_key(U'@')}},
        {"modifier keys alone make nothing",
         {{true, 1, 0x10, 0, CON_SHIFT_PRESSED}, {true, 1, 0x11, 0, CON_LEFT_CTRL_PRESSED}},
         {}},
        {"named keys",
         {{true, 1, CON_VK_RETURN, u'\r', 0},
          {true, 1, CON_VK_ESCAPE, 0x1b, 0},
          {true, 1, CON_VK_BACK, 0x08, 0},
          {true, 1, CON_VK_UP, 0, 0},
          {true, 1, CON_VK_NEXT, 0, 0},
          {true, 1, CON_VK_DELETE, 0, CON_LEFT_CTRL_PRESSED},
          {true, 1, 0x74, 0, 0}},
         {key(KeyCode::Enter), key(KeyCode::Esc), key(KeyCode::Backspace), key(KeyCode::Up), key(KeyCode::PageDown),
          key(KeyCode::Delete, CTRL), key(KeyCode::F5)}},
        {"shift+tab is backtab", {{true, 1, CON_VK_TAB, u'\t', CON_SHIFT_PRESSED}}, {key(KeyCode::BackTab, SHIFT)}},
        {"surrogate pair joins", {{true, 1, 0, 0xD83D, 0}, {true, 1, 0, 0xDE00, 0}}, {char_key(U'😀')}},
        {"lone low surrogate is dropped", {{true, 1, 0, 0xDE00, 0}}, {}},
        {"repeat count",
         {{true, 3, 'J', u'j', 0}},
         {char_key(U'j'), with_kind(char_key(U'j'), KeyKind::Repeat), with_kind(char_key(U'j'), KeyKind::Repeat)}},
    };
    for (const auto& c : cases) EXPECT_EQ(translate(c.records), c.want) << c.name;
}

}  // namespace
}  // namespace velmora::terminal
