// One terminal cell: a grapheme (UTF-8, stored inline, no heap) and its concrete colours.
// A cell with an empty symbol is the right half of a wide character drawn in the cell before.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "tui/color.hpp"
#include "tui/style.hpp"

namespace velmora::tui {

struct Cell {
    // Enough for a base character plus a few combining marks; longer clusters are cut at a
    // code point boundary.
    static constexpr std::size_t SYMBOL_CAPACITY = 14;

    std::array<char, SYMBOL_CAPACITY> bytes{' '};
    std::uint8_t len = 1;
    bool bold = false;
    Color fg{};
    Color bg{};

    std::string_view symbol() const noexcept { return {bytes.data(), len}; }
    void set_symbol(std::string_view s) noexcept {
        std::size_t n = s.size();
        if (n > SYMBOL_CAPACITY) {
            n = SYMBOL_CAPACITY;
            while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0u) == 0x80u) --n;  // code point boundary
        }
        std::memcpy(bytes.data(), s.data(), n);
        std::memset(bytes.data() + n, 0, SYMBOL_CAPACITY - n);
        len = static_cast<std::uint8_t>(n);
    }
    // Right half of a wide character: draws nothing of its own.
    void set_continuation() noexcept {
        bytes.fill(0);
        len = 0;
    }
    bool is_continuation() const noexcept { return len == 0; }

    // Applies the set fields of `s` (unset colours keep the cell's colour; bold is added).
    void apply(const Style& s) noexcept {
        if (s.fg) fg = *s.fg;
        if (s.bg) bg = *s.bg;
        if (s.bold) bold = true;
    }
    Style style() const noexcept { return Style{fg, bg, bold}; }
    void reset() noexcept { *this = Cell{}; }

    // Bytes past `len` are always zero and the struct has no padding, so cells compare as raw
    // memory: the diff renderer compares every cell of every frame.
    friend bool operator==(const Cell& a, const Cell& b) noexcept { return std::memcmp(&a, &b, sizeof(Cell)) == 0; }
};

static_assert(sizeof(Cell) == Cell::SYMBOL_CAPACITY + 2 + 2 * sizeof(Color), "Cell must have no padding");
static_assert(sizeof(Color) == 4, "Color must have no padding");

}  // namespace velmora::tui
