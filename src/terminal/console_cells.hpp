// The renderer's escape-sequence output applied to a grid of console cells (one UTF-16 unit and a
// 16-colour attribute each), for a console drawn through the console API (WriteConsoleOutputW)
// instead of escape sequences: wine's console, which passes sequences through but keeps counting
// their bytes as text, and any console without virtual-terminal processing. Portable, so it is
// tested anywhere; the Windows layer writes the changed part of the grid.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "terminal/terminal.hpp"

namespace velmora::terminal {

// The attribute bits of a console cell (wincon.h's FOREGROUND_* and BACKGROUND_* values).
namespace console_attr {
inline constexpr std::uint16_t FG_BLUE = 0x0001, FG_GREEN = 0x0002, FG_RED = 0x0004, FG_BRIGHT = 0x0008;
inline constexpr std::uint16_t BG_SHIFT = 4;
}  // namespace console_attr

struct ConsoleCell {
    char16_t ch = u' ';
    std::uint16_t attributes = 0;
    friend bool operator==(const ConsoleCell&, const ConsoleCell&) = default;
};

// A part of the grid, inclusive bounds, in cells from the top left.
struct CellRegion {
    std::uint16_t left = 0, top = 0, right = 0, bottom = 0;
    friend bool operator==(const CellRegion&, const CellRegion&) = default;
};

// The console attribute for an ANSI colour (index 0-15: black, red, green, yellow, blue,
// magenta, cyan, white, then the bright ones) as foreground; shift by BG_SHIFT for background.
std::uint16_t console_color(unsigned ansi_index);
// The nearest of the 16 ANSI colours to an RGB colour.
unsigned nearest_ansi(std::uint8_t r, std::uint8_t g, std::uint8_t b);

class ConsoleCells {
public:
    ConsoleCells(TerminalSize size, std::uint16_t default_attributes);

    // A new size empties the grid (the renderer repaints everything after a size change).
    void resize(TerminalSize size);
    TerminalSize size() const { return size_; }

    // Applies output: text at the cursor (one cell per character, clipped at the right edge),
    // ESC[row;colH, ESC[2J, SGR (0, 1, 22, 30-37, 39, 40-47, 49, 90-97, 100-107, 38/48;5;n,
    // 38/48;2;r;g;b), ESC[?25h/l. Other sequences are skipped; a sequence or character cut off
    // at the end waits for the next call.
    void apply(std::string_view bytes);

    const std::vector<ConsoleCell>& cells() const { return cells_; }
    const ConsoleCell& at(std::uint16_t col, std::uint16_t row) const {
        return cells_[std::size_t{row} * size_.cols + col];
    }
    bool cursor_visible() const { return cursor_visible_; }
    // The region changed since the last call, if any.
    std::optional<CellRegion> take_changed();

private:
    struct Pen {
        std::optional<unsigned> fg;  // ANSI index; nothing: the console's default
        std::optional<unsigned> bg;
        bool bold = false;
    };

    void put(char32_t ch);
    void clear();
    void mark(std::uint16_t col, std::uint16_t row);
    void sgr(const std::vector<unsigned>& params);
    void control(char final_byte, bool is_private, const std::vector<unsigned>& params);
    std::uint16_t attributes() const;
    // Consumes one escape sequence from the front of `s`; its length, or 0 when it is cut off.
    std::size_t escape(std::string_view s);

    TerminalSize size_;
    std::uint16_t default_attributes_;
    std::vector<ConsoleCell> cells_;
    std::uint16_t col_ = 0;
    std::uint16_t row_ = 0;
    Pen pen_;
    bool cursor_visible_ = true;
    std::optional<CellRegion> changed_;
    std::string pending_;  // an incomplete sequence or character from the previous call
};

}  // namespace velmora::terminal
