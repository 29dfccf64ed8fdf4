// The one UTF-8 decoder: one code point from the front of a byte string, telling apart
// well-formed sequences, malformed ones and a sequence cut off by the end of the input.
#pragma once

#include <cstddef>
#include <string_view>

namespace velmora {

inline constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

struct Utf8Decoded {
    enum class Status {
        Valid,       // code_point holds the character, `length` bytes long
        Invalid,     // code_point is U+FFFD; skip `length` bytes
        Incomplete,  // the input ends inside a sequence that is well-formed so far
    };
    Status status = Status::Incomplete;
    char32_t code_point = REPLACEMENT_CHARACTER;
    // Valid: the sequence's length. Invalid: 1 for a byte that cannot start a sequence or a
    // sequence broken by a byte that does not continue it; the whole sequence for an overlong
    // form, a surrogate or a value above U+10FFFF. Incomplete: the bytes present (0 for empty
    // input).
    std::size_t length = 0;

    bool valid() const { return status == Status::Valid; }
};

// Decodes the code point at the front of `s` (strict: shortest form only, no surrogates,
// at most U+10FFFF).
constexpr Utf8Decoded decode_utf8(std::string_view s) {
    using Status = Utf8Decoded::Status;
    if (s.empty()) return {Status::Incomplete, REPLACEMENT_CHARACTER, 0};
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return {Status::Valid, b0, 1};
    std::size_t len = 0;
    char32_t value = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, value = b0 & 0x1Fu, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, value = b0 & 0x0Fu, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, value = b0 & 0x07u, min = 0x10000;
    } else {
        return {Status::Invalid, REPLACEMENT_CHARACTER, 1};  // a continuation byte or no lead at all
    }
    for (std::size_t i = 1; i < len; ++i) {
        if (i >= s.size()) return {Status::Incomplete, REPLACEMENT_CHARACTER, s.size()};
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) != 0x80) return {Status::Invalid, REPLACEMENT_CHARACTER, 1};
        value = (value << 6) | (b & 0x3Fu);
    }
    if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return {Status::Invalid, REPLACEMENT_CHARACTER, len};
    }
    return {Status::Valid, value, len};
}

// True when every byte of `s` belongs to a well-formed sequence.
constexpr bool is_valid_utf8(std::string_view s) {
    while (!s.empty()) {
        const auto d = decode_utf8(s);
        if (!d.valid()) return false;
        s.remove_prefix(d.length);
    }
    return true;
}

}  // namespace velmora
