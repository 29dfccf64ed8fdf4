// Text from servers made safe to print: nothing that steers a terminal survives, everything
// printable stays byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/printable_text.hpp"

namespace velmora {
namespace {

// A C0 control, DEL or C1 control becomes one U+FFFD, written EF BF BD. Tab, CR and LF count as
// controls too, so the result stays on one line. Only the control itself goes: ESC followed by
// "[2J" leaves "[2J" as harmless-looking plain characters.
TEST(PrintableText, ReplacesControlsAndBrokenUtf8AndKeepsTheRest) {
    struct Case {
        const char* name;
        // A view with its own length, because a plain C string would end at the NUL row's second
        // byte.
        std::string_view in;
        std::string_view out;
    };
    // Bad bytes are not replaced one for one. E2 82 before "b" gives two marks, since the lead
    // fails alone and 82 is then a stray, but E2 82 at the end gives one. Literals are split where
    // a hex digit follows, or "\x9B" would swallow the "2".
    const Case cases[] = {
        {"empty", "", ""},
        {"plain ascii", "Not Found", "Not Found"},
        {"printable punctuation and url", "http://h/a?b=c&d=%20#x~", "http://h/a?b=c&d=%20#x~"},
        {"utf-8 kept", "Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xE4\xB8\xAD",
         "Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xE4\xB8\xAD"},
        {"hostile reason phrase", "Gone\x1B]0;pwned\x07\x1B[2J Fishing",
         "Gone\xEF\xBF\xBD]0;pwned\xEF\xBF\xBD\xEF\xBF\xBD[2J Fishing"},
        {"nul, tab, cr, lf", std::string_view("a\0b\tc\rd\ne", 9),
         "a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD"
         "c\xEF\xBF\xBD"
         "d\xEF\xBF\xBD"
         "e"},
        {"first and last C0", std::string_view("\x01\x1F", 2), "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"DEL", "x\x7Fy", "x\xEF\xBF\xBDy"},
        {"C1 CSI U+009B",
         "x\xC2\x9B"
         "2Jy",
         "x\xEF\xBF\xBD"
         "2Jy"},
        {"C1 first and last", "\xC2\x80\xC2\x9F", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"just past C1 kept", "\xC2\xA0\xC2\xA9", "\xC2\xA0\xC2\xA9"},
        {"raw C1 byte (not UTF-8)",
         "x\x9B"
         "2J",
         "x\xEF\xBF\xBD"
         "2J"},
        {"lone continuation",
         "a\x80"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"overlong ESC",
         "a\xC0\x9B"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"surrogate",
         "a\xED\xA0\x80"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"broken sequence keeps the next byte",
         "a\xE2\x82"
         "b",
         "a\xEF\xBF\xBD\xEF\xBF\xBD"
         "b"},
        {"cut off at the end", "a\xE2\x82", "a\xEF\xBF\xBD"},
        {"latin-1 byte", "Gr\xFC\xDF", "Gr\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"the replacement character itself kept", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = printable_text(c.in);
        EXPECT_EQ(out, c.out);
        // Also guards the table: an expected text mistyped as broken UTF-8 would fail here.
        EXPECT_TRUE(is_valid_utf8(out));
        EXPECT_EQ(printable_text(out), out);  // already printable: unchanged
    }
}

}  // namespace
}  // namespace velmora
