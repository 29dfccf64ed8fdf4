// The one UTF-8 decoder every caller shares (terminal input, cell widths, URI trimming, host
// parsing, the catalogue tool), and the ASCII case and trim helpers.
#include <gtest/gtest.h>

#include <string_view>

#include "common/ascii.hpp"
#include "common/utf8.hpp"

namespace velmora {
namespace {

using Status = Utf8Decoded::Status;

TEST(Utf8, DecodesOneCodePointAndTellsTheKindsOfBadInputApart) {
    struct Case {
        const char* name;
        std::string_view bytes;
        // Incomplete means more input could still finish the sequence, Invalid that nothing can. A
        // reader of partial input has to wait on the first and skip on the second.
        Status status;
        // Bad input yields the replacement character, so only the status tells it from a real
        // U+FFFD in the text.
        char32_t code_point;
        // Bytes covered by the result. E2 82 followed by "x" covers just 1, so the "x" is not
        // lost; a well-shaped but forbidden sequence is covered whole, as with the 3 bytes of a
        // surrogate.
        std::size_t length;
    };
    // The forbidden rows have correct continuation bytes and fail on their value: C0 AF would be
    // 0x2F, ED A0 80 would be 0xD800, and F4 90 80 80 would be 0x110000, one past the largest.
    const Case cases[] = {
        {"empty", "", Status::Incomplete, REPLACEMENT_CHARACTER, 0},
        {"ascii, rest ignored", "ab", Status::Valid, U'a', 1},
        {"two bytes", "\xC3\xA9x", Status::Valid, U'\u00E9', 2},
        {"three bytes", "\xE2\x82\xAC", Status::Valid, U'\u20AC', 3},
        {"four bytes", "\xF0\x9F\x98\x80", Status::Valid, U'\U0001F600', 4},
        {"largest code point", "\xF4\x8F\xBF\xBF", Status::Valid, U'\U0010FFFF', 4},
        {"continuation byte as lead", "\x80", Status::Invalid, REPLACEMENT_CHARACTER, 1},
        {"no lead at all", "\xFF", Status::Invalid, REPLACEMENT_CHARACTER, 1},
        {"broken by ascii", "\xE2\x82x", Status::Invalid, REPLACEMENT_CHARACTER, 1},
        {"cut off after lead", "\xE2", Status::Incomplete, REPLACEMENT_CHARACTER, 1},
        {"cut off inside", "\xF0\x9F\x98", Status::Incomplete, REPLACEMENT_CHARACTER, 3},
        {"overlong slash", "\xC0\xAF", Status::Invalid, REPLACEMENT_CHARACTER, 2},
        {"overlong space in three", "\xE0\x80\xA0", Status::Invalid, REPLACEMENT_CHARACTER, 3},
        {"surrogate", "\xED\xA0\x80", Status::Invalid, REPLACEMENT_CHARACTER, 3},
        {"above U+10FFFF", "\xF4\x90\x80\x80", Status::Invalid, REPLACEMENT_CHARACTER, 4},
    };
    for (const auto& c : cases) {
        const auto d = decode_utf8(c.bytes);
        EXPECT_EQ(d.status, c.status) << c.name;
        EXPECT_EQ(d.code_point, c.code_point) << c.name;
        EXPECT_EQ(d.length, c.length) << c.name;
    }
}

TEST(Utf8, WholeTextValidity) {
    // Empty text is valid here, though decode_utf8 calls an empty input Incomplete.
    EXPECT_TRUE(is_valid_utf8(""));
    EXPECT_TRUE(is_valid_utf8("Velmora \xE2\x80\x94 580 \xF0\x9F\x98\x80"));
    // Whole text has no more bytes to come, so a sequence cut off at the end counts as invalid.
    EXPECT_FALSE(is_valid_utf8("ends inside \xE2\x82"));
    EXPECT_FALSE(is_valid_utf8("overlong \xC0\xAF"));
    EXPECT_FALSE(is_valid_utf8("stray \x80 byte"));
}

TEST(Ascii, CaseFoldsOnlyAsciiLetters) {
    EXPECT_TRUE(ascii_iequals("Accept-Ranges", "accept-ranges"));
    EXPECT_TRUE(ascii_iequals("", ""));
    // A matching prefix is not enough; the lengths must agree.
    EXPECT_FALSE(ascii_iequals("bytes", "byte"));
    EXPECT_FALSE(ascii_iequals("[", "{"));                // 0x5B and 0x7B differ by 0x20 but are not letters
    EXPECT_FALSE(ascii_iequals("\xC3\xA9", "\xC3\x89"));  // é and É: only ASCII folds
    EXPECT_EQ(ascii_lower("AbC-\xC3\x89z"), "abc-\xC3\x89z");
    EXPECT_EQ(ascii_upper("abc0f-\xC3\xA9"), "ABC0F-\xC3\xA9");
}

TEST(Ascii, TrimsOnlyTheGivenBlanksAtBothEnds) {
    EXPECT_EQ(ascii_trim(" \t\r\n\f\v 12 3 \v"), "12 3");
    EXPECT_EQ(ascii_trim(" \t "), "");
    EXPECT_EQ(ascii_trim(""), "");
    EXPECT_EQ(ascii_trim("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");  // no-break space is not ASCII
    // The second argument replaces the default set. Newline is not in it, so the leading one stays
    // and shields the space behind it, while the trailing CR and space go.
    EXPECT_EQ(ascii_trim("\n key = v \r", " \t\r"), "\n key = v");
}

}  // namespace
}  // namespace velmora
