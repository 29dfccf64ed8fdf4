// Escape sequences and UTF-8 text turned into console cells with 16-colour attributes.
#include "terminal/console_cells.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "common/utf8.hpp"

namespace velmora::terminal {

namespace {

// Turns a stream of output bytes into a grid of character cells, keeping the cursor, the pen and
// any cut-off input from one call to the next. apply() splits the bytes: escape() parses a
// sequence and hands it to control(), which moves the cursor, clears the grid or lets sgr() change
// the pen, while text is decoded and drawn by put(). The pen acts only on cells written
// afterwards, through attributes(). Writes widen one changed rectangle, which take_changed() hands
// over and empties. Nothing here locks, so calls on one object must not overlap.
struct Rgb {
    int r, g, b;
};

// The 16 ANSI colours as the Windows console shows them by default (its "Campbell" scheme).
constexpr std::array<Rgb, 16> ANSI_COLORS = {{
    {12, 12, 12},
    {197, 15, 31},
    {19, 161, 14},
    {193, 156, 0},
    {0, 55, 218},
    {136, 23, 152},
    {58, 150, 221},
    {204, 204, 204},
    {118, 118, 118},
    {231, 72, 86},
    {22, 198, 12},
    {249, 241, 165},
    {59, 120, 255},
    {180, 0, 158},
    {97, 214, 214},
    {242, 242, 242},
}};

// The xterm 256-colour palette's RGB value for indexes 16 to 255 (cube and grey ramp).
Rgb xterm_color(unsigned index) {
    if (index >= 232) {
        const int v = 8 + 10 * static_cast<int>(index - 232);
        return {v, v, v};
    }
    // Needs an index of at least 16. What is left is a three-digit base-6 number, one digit each
    // for red, green and blue: 208 leaves 192, digits 5, 2, 0, which level() turns into 255, 135,
    // 0.
    const unsigned i = index - 16;
    auto level = [](unsigned n) { return n == 0 ? 0 : 55 + 40 * static_cast<int>(n); };
    return {level(i / 36), level((i / 6) % 6), level(i % 6)};
}

}  // namespace

std::uint16_t console_color(unsigned ansi_index) {
    using namespace console_attr;
    // The low three bits pick the hue and 8 or more adds brightness: 3 gives red and green,
    // 0x0006, and 11 gives 0x000E.
    const unsigned base = ansi_index & 7u;
    std::uint16_t a = 0;
    if ((base & 1u) != 0) a |= FG_RED;  // ANSI counts red, green, blue; the console blue, green, red
    if ((base & 2u) != 0) a |= FG_GREEN;
    if ((base & 4u) != 0) a |= FG_BLUE;
    if (ansi_index >= 8) a |= FG_BRIGHT;
    return a;
}

unsigned nearest_ansi(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    unsigned best = 0;
    // Real distances are never negative, so -1 means no candidate yet. The strict comparison below
    // keeps the lower index on a tie. For 255, 135, 0 the winner is index 3, at distance 13296.
    long best_distance = -1;
    for (unsigned i = 0; i < ANSI_COLORS.size(); ++i) {
        const long dr = r - ANSI_COLORS[i].r, dg = g - ANSI_COLORS[i].g, db = b - ANSI_COLORS[i].b;
        // Weighted for the eye's sensitivity, so greys and blues land where they look right.
        const long d = 3 * dr * dr + 4 * dg * dg + 2 * db * db;
        if (best_distance < 0 || d < best_distance) {
            best_distance = d;
            best = i;
        }
    }
    return best;
}

ConsoleCells::ConsoleCells(TerminalSize size, std::uint16_t default_attributes)
    : size_(size), default_attributes_(default_attributes) {
    resize(size);
}

void ConsoleCells::resize(TerminalSize size) {
    size_ = size;
    cells_.assign(std::size_t{size.cols} * size.rows, ConsoleCell{u' ', default_attributes_});
    // Only the cursor goes home; the pen, the cursor's visibility and any pending input survive a
    // resize.
    col_ = row_ = 0;
    // Bounds are inclusive, so 80 by 25 gives 79 and 24; both dimensions must be at least 1.
    changed_ = CellRegion{0, 0, static_cast<std::uint16_t>(size.cols - 1), static_cast<std::uint16_t>(size.rows - 1)};
}

void ConsoleCells::clear() {
    // Blanks take the pen's current colours, so a background set before ESC[2J fills the grid. The
    // cursor stays where it is.
    std::fill(cells_.begin(), cells_.end(), ConsoleCell{u' ', attributes()});
    changed_ = CellRegion{0, 0, static_cast<std::uint16_t>(size_.cols - 1), static_cast<std::uint16_t>(size_.rows - 1)};
}

void ConsoleCells::mark(std::uint16_t col, std::uint16_t row) {
    if (!changed_) {
        changed_ = CellRegion{col, row, col, row};
        return;
    }
    // One bounding box covers all changes: marking column 2, row 1 and column 10, row 5 also takes
    // in the untouched cells between them.
    changed_->left = std::min(changed_->left, col);
    changed_->right = std::max(changed_->right, col);
    changed_->top = std::min(changed_->top, row);
    changed_->bottom = std::max(changed_->bottom, row);
}

std::optional<CellRegion> ConsoleCells::take_changed() { return std::exchange(changed_, std::nullopt); }

std::uint16_t ConsoleCells::attributes() const {
    const std::uint16_t default_fg = default_attributes_ & 0x0Fu;
    const std::uint16_t default_bg = (default_attributes_ >> console_attr::BG_SHIFT) & 0x0Fu;
    std::uint16_t fg = default_fg;
    if (pen_.fg) {
        // Bold shows as the bright form of the first eight colours, as terminals commonly do.
        fg = console_color(pen_.bold && *pen_.fg < 8 ? *pen_.fg + 8 : *pen_.fg);
    } else if (pen_.bold) {
        fg |= console_attr::FG_BRIGHT;
    }
    // Bold never brightens the background. Bold red (1) on blue (4) gives 0x000C and 0x0001,
    // combined as 0x001C.
    const std::uint16_t bg = pen_.bg ? console_color(*pen_.bg) : default_bg;
    return static_cast<std::uint16_t>(fg | (bg << console_attr::BG_SHIFT));
}

void ConsoleCells::put(char32_t ch) {
    // This check also guards the index below, since control() can place the cursor far outside the
    // grid. Text does not wrap: col_ stops at the width until the cursor is moved.
    if (col_ >= size_.cols || row_ >= size_.rows) return;  // clipped at the edges
    // One UTF-16 unit per cell: characters beyond the first plane show as U+FFFD.
    const char16_t unit = ch > 0xFFFF ? u'\uFFFD' : static_cast<char16_t>(ch);
    ConsoleCell& cell = cells_[std::size_t{row_} * size_.cols + col_];
    const ConsoleCell next{unit, attributes()};
    // Redrawing an identical cell marks nothing, which keeps the changed region small.
    if (cell != next) {
        cell = next;
        mark(col_, row_);
    }
    ++col_;
}

void ConsoleCells::sgr(const std::vector<unsigned>& params) {
    if (params.empty()) {
        pen_ = Pen{};
        return;
    }
    // Codes apply in order, so 0;1;31 resets the pen before setting bold and red. Unknown codes
    // are passed over singly.
    for (std::size_t i = 0; i < params.size(); ++i) {
        const unsigned p = params[i];
        if (p == 0) {
            pen_ = Pen{};
        } else if (p == 1) {
            pen_.bold = true;
        } else if (p == 22) {
            pen_.bold = false;
        } else if (p >= 30 && p <= 37) {
            pen_.fg = p - 30;
        } else if (p >= 90 && p <= 97) {
            pen_.fg = p - 90 + 8;
        } else if (p == 39) {
            pen_.fg.reset();
        } else if (p >= 40 && p <= 47) {
            pen_.bg = p - 40;
        } else if (p >= 100 && p <= 107) {
            pen_.bg = p - 100 + 8;
        } else if (p == 49) {
            pen_.bg.reset();
        } else if ((p == 38 || p == 48) && i + 1 < params.size()) {
            std::optional<unsigned>& target = p == 38 ? pen_.fg : pen_.bg;
            if (params[i + 1] == 5 && i + 2 < params.size()) {
                const unsigned n = params[i + 2];
                if (n < 16) {
                    target = n;
                } else {
                    const Rgb c = xterm_color(std::min(n, 255u));
                    target = nearest_ansi(static_cast<std::uint8_t>(c.r), static_cast<std::uint8_t>(c.g),
                                          static_cast<std::uint8_t>(c.b));
                }
                // Skips the consumed arguments; otherwise the 5 and the colour number would be
                // read as codes of their own.
                i += 2;
            } else if (params[i + 1] == 2 && i + 4 < params.size()) {
                // Clamped before narrowing, because 256 would otherwise become 0.
                target = nearest_ansi(static_cast<std::uint8_t>(std::min(params[i + 2], 255u)),
                                      static_cast<std::uint8_t>(std::min(params[i + 3], 255u)),
                                      static_cast<std::uint8_t>(std::min(params[i + 4], 255u)));
                i += 4;
            } else {
                break;  // malformed: ignore the rest
            }
        }
    }
}

void ConsoleCells::control(char final_byte, bool is_private, const std::vector<unsigned>& params) {
    auto param = [&](std::size_t i, unsigned fallback) {
        // A missing parameter and an explicit 0 both give the fallback, so ESC[H and ESC[0;0H both
        // mean the top left.
        return i < params.size() && params[i] != 0 ? params[i] : fallback;
    };
    if (is_private) {
        if (!params.empty() && params[0] == 25 && (final_byte == 'h' || final_byte == 'l')) {
            cursor_visible_ = final_byte == 'h';
        }
        return;  // the alternate screen is the terminal layer's own affair
    }
    switch (final_byte) {
        case 'H':
        case 'f':
            // From 1-based to 0-based; the fallback of 1 keeps the subtraction from wrapping.
            // escape() lets values reach 100000, hence the cap before narrowing.
            row_ = static_cast<std::uint16_t>(std::min<unsigned>(param(0, 1) - 1, 0xFFFF));
            col_ = static_cast<std::uint16_t>(std::min<unsigned>(param(1, 1) - 1, 0xFFFF));
            break;
        case 'J':
            if (param(0, 0) == 2) clear();
            break;
        case 'm': sgr(params); break;
        default: break;
    }
}

std::size_t ConsoleCells::escape(std::string_view s) {
    // s[0] is ESC. Only CSI sequences (ESC [) carry meaning here; a lone ESC X is skipped whole.
    if (s.size() < 2) return 0;
    if (s[1] != '[') return 2;
    std::size_t i = 2;
    const bool is_private = i < s.size() && s[i] == '?';
    if (is_private) ++i;
    std::vector<unsigned> params;
    unsigned value = 0;
    bool have_digit = false;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if (c >= '0' && c <= '9') {
            // The cap keeps a long run of digits from overflowing.
            value = std::min<unsigned>(value * 10 + static_cast<unsigned>(c - '0'), 100000);
            have_digit = true;
        } else if (c == ';') {
            params.push_back(have_digit ? value : 0);
            value = 0;
            have_digit = false;
        } else if (c >= 0x40 && c <= 0x7E) {
            // ESC[m passes an empty list, while ESC[1;m passes 1 and 0.
            if (have_digit || !params.empty()) params.push_back(have_digit ? value : 0);
            control(c, is_private, params);
            return i + 1;
        } else if (c < 0x20 || c > 0x3F) {
            // The offending byte is not counted, so apply() handles it next; a new ESC there
            // starts its own sequence.
            return i;  // not a well-formed sequence: drop what was read
        }
    }
    // control() has not run yet, so parsing the whole sequence again once more bytes arrive
    // repeats no effect.
    return 0;  // cut off
}

void ConsoleCells::apply(std::string_view bytes) {
    // Declared outside the branch because bytes may view it for the rest of the call.
    std::string joined;
    if (!pending_.empty()) {
        joined = std::move(pending_) + std::string(bytes);
        pending_.clear();
        bytes = joined;
    }
    while (!bytes.empty()) {
        const char c = bytes.front();
        if (c == '\x1b') {
            const std::size_t n = escape(bytes);
            if (n == 0) {
                pending_ = std::string(bytes);
                return;
            }
            bytes.remove_prefix(n);
            continue;
        }
        if (c == '\r') {
            col_ = 0;
            bytes.remove_prefix(1);
            continue;
        }
        // Newline is dropped here too, so text never moves the cursor to another row.
        if (static_cast<unsigned char>(c) < 0x20) {
            bytes.remove_prefix(1);  // no other control character is drawn
            continue;
        }
        const Utf8Decoded d = decode_utf8(bytes);
        if (d.status == Utf8Decoded::Status::Incomplete) {
            pending_ = std::string(bytes);
            return;
        }
        put(d.code_point);
        // Removes at least one byte, so the loop advances even on a decoded length of 0.
        bytes.remove_prefix(std::max<std::size_t>(d.length, 1));
    }
}

}  // namespace velmora::terminal
