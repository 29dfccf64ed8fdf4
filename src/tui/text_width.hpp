// Display width of text in terminal cells: 1 for ASCII, box drawing, dashes and block elements,
// 2 for East Asian wide characters, 0 for combining marks and control characters.
#pragma once

#include <cstddef>
#include <string_view>

namespace velmora::tui {

// Width in cells of one code point (0, 1 or 2).
int char_width(char32_t cp) noexcept;

// Width in cells of UTF-8 text (invalid bytes count as one cell each, shown as U+FFFD).
std::size_t text_width(std::string_view utf8) noexcept;

// Decodes the code point at the start of `s`; returns its byte length (at least 1 for non-empty
// input). Invalid or truncated sequences yield U+FFFD with length 1.
std::size_t decode_utf8(std::string_view s, char32_t& cp) noexcept;

}  // namespace velmora::tui
