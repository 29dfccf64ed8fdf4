// Windows console key records to key events, checked on every platform.
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "terminal/console_keys.hpp"

namespace velmora::terminal {
namespace {

using namespace console;

// Feeds hand-written console key records to the translator and compares the complete list of
// events, so a missing, extra or misplaced event fails a case. Each call builds a new translator,
// which keeps half a surrogate pair left by one case from reaching the next. The first test covers
// ordinary typing, named keys and repeats; the second covers the different records that can stand
// for one Ctrl+letter press.
std::vector<Event> translate(std::vector<ConsoleKeyRecord> records) {
    ConsoleKeyTranslator t;
    std::deque<Event> out;
    for (const auto& r : records) t.translate(r, out);
    return {out.begin(), out.end()};
}

// Works on its own copy, so a case can derive the expected release or repeat from the same
// char_key value that describes the press.
KeyEvent with_kind(KeyEvent k, KeyKind kind) {
    k.kind = kind;
    return k;
}

TEST(ConsoleKeys, TranslatesRecords) {
    // The flags are positional: shift, ctrl, alt.
    constexpr KeyModifiers CTRL{false, true, false};
    constexpr KeyModifiers SHIFT{true, false, false};
    constexpr KeyModifiers ALT{false, false, true};
    struct Case {
        const char* name;
        std::vector<ConsoleKeyRecord> records;
        std::vector<Event> want;
    };
    // A record reads as pressed, repeat count, key code, character, modifier state. A count of 3
    // must give one press followed by two repeats. The units 0xD83D and 0xDE00 join as 0x10000 +
    // (0x3D << 10) + 0x200 = 0x1F600, and only the second record produces the event. AltGr shows
    // up as right Alt plus left Ctrl, yet '@' must carry neither modifier.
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

// Raw mode hands Ctrl+C to the program as a key record, which consoles fill in differently: the
// Windows console gives the letter key, a Ctrl state and the control code; wine's console, fed by
// a terminal, may give the control code alone. Every form must come out as Ctrl+C (the wizard
// quits on it) and none may vanish.
TEST(ConsoleKeys, CtrlLetterHoweverTheConsoleReportsIt) {
    constexpr KeyModifiers CTRL{false, true, false};
    constexpr KeyModifiers CTRL_SHIFT{true, true, false};
    struct Case {
        const char* name;
        ConsoleKeyRecord record;
        // A list rather than a single event, so that a case can expect nothing at all.
        std::vector<Event> want;
    };
    // A control code maps to its letter by adding 'a' - 1: 3 gives 99, 'c', and 17 gives 113, 'q'.
    // By that sum '\r' (13) would be Ctrl+M, so the Enter key code has to win over the character.
    // The dead-key case has the Ctrl bit and the letter key like the case without a character, and
    // only the right Alt bit tells them apart.
    const std::vector<Case> cases = {
        {"left ctrl, control code", {true, 1, 'C', 3, CON_LEFT_CTRL_PRESSED}, {char_key(U'c', CTRL)}},
        {"right ctrl, control code", {true, 1, 'C', 3, CON_RIGHT_CTRL_PRESSED}, {char_key(U'c', CTRL)}},
        {"ctrl state, no character", {true, 1, 'C', 0, CON_LEFT_CTRL_PRESSED}, {char_key(U'c', CTRL)}},
        {"ctrl state, the letter itself", {true, 1, 'C', u'c', CON_RIGHT_CTRL_PRESSED}, {char_key(U'c', CTRL)}},
        {"ctrl+shift", {true, 1, 'C', 3, CON_LEFT_CTRL_PRESSED | CON_SHIFT_PRESSED}, {char_key(U'c', CTRL_SHIFT)}},
        {"control code without key or state", {true, 1, 0, 3, 0}, {char_key(U'c', CTRL)}},
        {"another letter the same way", {true, 1, 0, 17, 0}, {char_key(U'q', CTRL)}},
        {"release", {false, 1, 'C', 3, CON_LEFT_CTRL_PRESSED}, {with_kind(char_key(U'c', CTRL), KeyKind::Release)}},
        {"enter keeps its name", {true, 1, CON_VK_RETURN, u'\r', 0}, {key(KeyCode::Enter)}},
        {"altgr dead key makes nothing", {true, 1, 'C', 0, CON_LEFT_CTRL_PRESSED | CON_RIGHT_ALT_PRESSED}, {}},
        {"c without ctrl is the letter", {true, 1, 'C', u'c', 0}, {char_key(U'c')}},
    };
    // Each record is translated alone, so no form may depend on an earlier record such as a press
    // of the Ctrl key itself.
    for (const auto& c : cases) EXPECT_EQ(translate({c.record}), c.want) << c.name;
}

}  // namespace
}  // namespace velmora::terminal
