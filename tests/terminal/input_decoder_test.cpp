// The input decoder against the byte sequences real terminals send, whole and split into
// single-byte reads, plus Esc versus Alt, pastes, and garbage that must be skipped safely.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "terminal/input_decoder.hpp"
#include "terminal/terminal.hpp"

namespace velmora::terminal {
namespace {

// Feeds terminal byte sequences to the input decoder and compares the events that come out, in
// order. The table goes through two paths, one feed for the entire input and one feed per byte,
// and both must agree with the same expected list. Both paths end with flush_escape, which plays
// the part of the wait running out, so a trailing ESC is settled before the last drain. The later
// tests drive one decoder by hand, where the moment of each feed, flush and drain matters, and the
// last one checks the limits on reported terminal sizes.
constexpr KeyModifiers NONE{};
// The flags are positional: shift, ctrl, alt.
constexpr KeyModifiers SHIFT{true, false, false};
constexpr KeyModifiers CTRL{false, true, false};
constexpr KeyModifiers ALT{false, false, true};

// Takes events until none is left, so a later call on the same decoder returns only what was
// decoded since.
std::vector<Event> drain(InputDecoder& d) {
    std::vector<Event> out;
    while (auto ev = d.next()) out.push_back(std::move(*ev));
    return out;
}

// One drain at the end is enough, as events queue up in order. The flush has to come before it, or
// the last ESC of a "double escape" would still be waiting.
std::vector<Event> decode_whole(std::string_view bytes) {
    InputDecoder d;
    d.feed(bytes);
    d.flush_escape();
    return drain(d);
}

// Draining after each byte mixes reads with unfinished sequences, as a live input loop does. Each
// view covers only the loop variable, so the decoder has to keep its own copy of the bytes of a
// sequence in progress.
std::vector<Event> decode_bytewise(std::string_view bytes) {
    InputDecoder d;
    std::vector<Event> out;
    for (char c : bytes) {
        d.feed(std::string_view(&c, 1));
        for (auto& ev : drain(d)) out.push_back(std::move(ev));
    }
    d.flush_escape();
    for (auto& ev : drain(d)) out.push_back(std::move(ev));
    return out;
}

// For the "csi u" case, where the 3 in "1:3" marks a key release.
KeyEvent released(KeyEvent k) {
    k.kind = KeyKind::Release;
    return k;
}

struct Case {
    const char* name;
    // A std::string, not a char pointer, because the ctrl+space case is a single NUL byte.
    std::string bytes;
    std::vector<Event> want;
};

// Modifier parameters are 1 plus a bit sum of shift 1, alt 2 and ctrl 4, so 5 is ctrl and 6 is
// shift+ctrl. Mouse positions arrive counted from 1 and are expected from 0: "10;5" becomes 9, 4.
// In the mouse button number 16 is ctrl and 32 is motion, so 18 is ctrl with the right button (2),
// and 35 is a move with no button (3).
std::vector<Case> table() {
    // The malformed cases pin how little is thrown away. In "\xc3(a" only the lead byte goes and
    // '(' survives, and in "\x1b[1\x03" the control byte ends the sequence but still counts as
    // Ctrl+C.
    return {
        {"letter", "q", {char_key(U'q')}},
        {"upper case carries shift", "Q", {char_key(U'Q', SHIFT)}},
        {"enter as CR", "\r", {key(KeyCode::Enter)}},
        {"enter as LF", "\n", {key(KeyCode::Enter)}},
        {"backspace DEL", "\x7f", {key(KeyCode::Backspace)}},
        {"backspace BS", "\x08", {key(KeyCode::Backspace)}},
        {"tab", "\t", {key(KeyCode::Tab)}},
        {"backtab", "\x1b[Z", {key(KeyCode::BackTab, SHIFT)}},
        {"ctrl+c is a key", "\x03", {char_key(U'c', CTRL)}},
        {"ctrl+a and ctrl+z", std::string("\x01\x1a"), {char_key(U'a', CTRL), char_key(U'z', CTRL)}},
        {"ctrl+space", std::string("\0", 1), {char_key(U' ', CTRL)}},
        {"arrows normal mode",
         "\x1b[A\x1b[B\x1b[C\x1b[D",
         {key(KeyCode::Up), key(KeyCode::Down), key(KeyCode::Right), key(KeyCode::Left)}},
        {"arrows application mode",
         "\x1bOA\x1bOB\x1bOC\x1bOD",
         {key(KeyCode::Up), key(KeyCode::Down), key(KeyCode::Right), key(KeyCode::Left)}},
        {"modified arrows",
         "\x1b[1;5A\x1b[1;2B\x1b[1;3C\x1b[1;6D",
         {key(KeyCode::Up, CTRL), key(KeyCode::Down, SHIFT), key(KeyCode::Right, ALT),
          key(KeyCode::Left, KeyModifiers{true, true, false})}},
        {"home end xterm",
         "\x1b[H\x1b[F\x1bOH\x1bOF",
         {key(KeyCode::Home), key(KeyCode::End), key(KeyCode::Home), key(KeyCode::End)}},
        {"home end vt220 and rxvt",
         "\x1b[1~\x1b[4~\x1b[7~\x1b[8~",
         {key(KeyCode::Home), key(KeyCode::End), key(KeyCode::Home), key(KeyCode::End)}},
        {"editing keys",
         "\x1b[2~\x1b[3~\x1b[5~\x1b[6~\x1b[3;5~",
         {key(KeyCode::Insert), key(KeyCode::Delete), key(KeyCode::PageUp), key(KeyCode::PageDown),
          key(KeyCode::Delete, CTRL)}},
        {"function keys",
         "\x1bOP\x1bOS\x1b[11~\x1b[15~\x1b[17~\x1b[21~\x1b[23~\x1b[24~\x1b[1;2P",
         {key(KeyCode::F1), key(KeyCode::F4), key(KeyCode::F1), key(KeyCode::F5), key(KeyCode::F6), key(KeyCode::F10),
          key(KeyCode::F11), key(KeyCode::F12), key(KeyCode::F1, SHIFT)}},
        {"keypad enter", "\x1bOM", {key(KeyCode::Enter)}},
        {"utf-8 characters", "é漢😀", {char_key(U'é'), char_key(U'漢'), char_key(U'😀')}},
        {"alt+letter", "\x1bx", {char_key(U'x', ALT)}},
        {"alt+ctrl+c", "\x1b\x03", {char_key(U'c', KeyModifiers{false, true, true})}},
        {"alt+utf-8", "\x1bé", {char_key(U'é', ALT)}},
        {"double escape", "\x1b\x1b", {key(KeyCode::Esc), key(KeyCode::Esc)}},
        {"focus", "\x1b[I\x1b[O", {FocusEvent{true}, FocusEvent{false}}},
        {"sgr mouse",
         "\x1b[<0;10;5M\x1b[<0;10;5m\x1b[<64;1;1M\x1b[<35;3;4M\x1b[<18;2;2M",
         {MouseEvent{MouseKind::Press, MouseButton::Left, 9, 4, NONE},
          MouseEvent{MouseKind::Release, MouseButton::Left, 9, 4, NONE},
          MouseEvent{MouseKind::ScrollUp, MouseButton::None, 0, 0, NONE},
          MouseEvent{MouseKind::Move, MouseButton::None, 2, 3, NONE},
          MouseEvent{MouseKind::Press, MouseButton::Right, 1, 1, CTRL}}},
        {"bracketed paste keeps escapes as text",
         "\x1b[200~hi\x1b[A\r\n\x1b[201~x",
         {PasteEvent{"hi\x1b[A\r\n"}, char_key(U'x')}},
        {"csi u keys",
         "\x1b[97;5u\x1b[13u\x1b[97;1:3u",
         {char_key(U'a', CTRL), key(KeyCode::Enter), released(char_key(U'a'))}},
        {"replies and unknown sequences are skipped",
         "\x1b[24;80R\x1b[?1;2c\x1b[99;99q\x1b[>0;95;0c\x1b[1 qz",
         {char_key(U'z')}},
        {"cursor report is not F3 but CSI R alone is", "\x1b[R", {key(KeyCode::F3)}},
        {"invalid utf-8 is dropped", "\xff\x80\xc3(a", {char_key(U'('), char_key(U'a')}},
        {"overlong and surrogate encodings are dropped", "\xc0\xaf\xed\xa0\x80z", {char_key(U'z')}},
        {"broken sequence resumes with the next byte", "\x1b[1\x03", {char_key(U'c', CTRL)}},
        {"alt+[ and alt+O before another key",
         "\x1b[\x03\x1bO\x1b[A",
         {char_key(U'[', ALT), char_key(U'c', CTRL), char_key(U'O', KeyModifiers{true, false, true}),
          key(KeyCode::Up)}},
        {"mixed", "ab\x1b[Ac", {char_key(U'a'), char_key(U'b'), key(KeyCode::Up), char_key(U'c')}},
    };
}

TEST(InputDecoder, DecodesTheTableWholeAndSplitIntoSingleBytes) {
    for (const auto& c : table()) {
        EXPECT_EQ(decode_whole(c.bytes), c.want) << c.name;
        // A case that fails only here points to state lost or misread between feeds, not to a
        // wrong mapping.
        EXPECT_EQ(decode_bytewise(c.bytes), c.want) << c.name << " (byte by byte)";
    }
}

TEST(InputDecoder, LoneEscapeWaitsThenBecomesEscOrAltDependingOnWhatFollows) {
    // One decoder serves the entire test, so each step also shows that the step before left
    // nothing behind.
    InputDecoder d;
    d.feed("\x1b");
    EXPECT_TRUE(drain(d).empty());
    // The caller needs this answer to know that it should start a wait and then call flush_escape.
    EXPECT_TRUE(d.has_pending_escape());
    d.feed("x");  // arrives before the wait ran out: Alt+x
    EXPECT_EQ(drain(d), std::vector<Event>{char_key(U'x', ALT)});
    EXPECT_FALSE(d.has_pending_escape());

    d.feed("\x1b");
    d.flush_escape();  // the wait ran out: Esc, then x on its own
    d.feed("x");
    EXPECT_EQ(drain(d), (std::vector<Event>{key(KeyCode::Esc), char_key(U'x')}));

    // An unfinished sequence that times out: "ESC [" is Alt+[; a longer fragment is dropped.
    d.feed("\x1b[");
    EXPECT_TRUE(d.has_pending_escape());
    d.flush_escape();
    d.feed("\x1b[1;5");
    d.flush_escape();
    // Had the timed-out fragment been kept, z would be taken as its final byte and no letter would
    // come out.
    d.feed("z");
    EXPECT_EQ(drain(d), (std::vector<Event>{char_key(U'[', ALT), char_key(U'z')}));
}

TEST(InputDecoder, PasteSurvivesSplitTerminatorsAndIsBounded) {
    InputDecoder d;
    // The end marker "\x1b[201~" is cut after "20", so the decoder must hold back a partial match
    // without adding it to the text.
    d.feed("\x1b[200~one\x1b[20");
    EXPECT_FALSE(d.has_pending_escape());  // inside a paste an ESC is text, not a key
    // A wait that runs out inside a paste must change nothing: the next feed still completes the
    // marker.
    d.flush_escape();
    d.feed("1~");
    EXPECT_EQ(drain(d), std::vector<Event>{PasteEvent{"one"}});

    d.feed("\x1b[200~");
    const std::string chunk(4096, 'p');
    // Sends at least 8192 bytes more than the limit, in pieces, so the bound has to hold across
    // feeds.
    for (std::size_t sent = 0; sent < InputDecoder::MAX_PASTE_BYTES + 8192; sent += chunk.size()) d.feed(chunk);
    // The end marker must still be noticed after the limit is reached, or q would vanish into the
    // paste.
    d.feed("\x1b[201~q");
    const auto events = drain(d);
    // ASSERT rather than EXPECT, because the lines below index into the list.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(std::get<PasteEvent>(events[0]).text.size(), InputDecoder::MAX_PASTE_BYTES);
    EXPECT_EQ(events[1], Event{char_key(U'q')});
}

TEST(InputDecoder, OverlongSequencesAreDroppedWithoutWaitingForever) {
    InputDecoder d;
    // Semicolons are parameter bytes, so this sequence never reaches a final byte and only a
    // length limit can end it.
    d.feed("\x1b[" + std::string(200, ';'));
    EXPECT_FALSE(d.has_pending_escape());
    d.feed("\x1b[A");
    // Up alone shows that the surplus semicolons were not turned into typed characters and that
    // decoding recovered.
    EXPECT_EQ(drain(d), std::vector<Event>{key(KeyCode::Up)});
}

TEST(TerminalSize, ReportedSizesAreMadeSafe) {
    EXPECT_EQ(sanitize_size(120, 40), (TerminalSize{120, 40}));
    // One unusable dimension discards the pair: the valid 40 is not kept beside a default width.
    EXPECT_EQ(sanitize_size(0, 40), DEFAULT_TERMINAL_SIZE);
    EXPECT_EQ(sanitize_size(120, -1), DEFAULT_TERMINAL_SIZE);
    // Sizes that are too large are cut to the maximum, not replaced by the default.
    EXPECT_EQ(sanitize_size(65535, 65535), MAX_TERMINAL_SIZE);
    // The smallest positive size passes unchanged, so the fallback starts at zero and below.
    EXPECT_EQ(sanitize_size(1, 1), (TerminalSize{1, 1}));
}

}  // namespace
}  // namespace velmora::terminal
