// Colours of the TUI toolkit: the terminal's default, a 16-colour palette entry, or 24-bit RGB.
#pragma once

#include <cstdint>

namespace velmora::tui {

struct Color {
    enum class Kind : std::uint8_t { Reset, Indexed, Rgb };

    Kind kind = Kind::Reset;
    std::uint8_t r = 0;  // palette index when Indexed
    std::uint8_t g = 0;
    std::uint8_t b = 0;

    static constexpr Color reset() noexcept { return Color{}; }
    static constexpr Color indexed(std::uint8_t index) noexcept { return Color{Kind::Indexed, index, 0, 0}; }
    static constexpr Color rgb(std::uint8_t red, std::uint8_t green, std::uint8_t blue) noexcept {
        return Color{Kind::Rgb, red, green, blue};
    }

    friend constexpr bool operator==(const Color&, const Color&) = default;
};

// Palette entries by name (index 0 to 15).
namespace palette {
inline constexpr Color BLACK = Color::indexed(0);
inline constexpr Color RED = Color::indexed(1);
inline constexpr Color GREEN = Color::indexed(2);
inline constexpr Color YELLOW = Color::indexed(3);
inline constexpr Color BLUE = Color::indexed(4);
inline constexpr Color MAGENTA = Color::indexed(5);
inline constexpr Color CYAN = Color::indexed(6);
inline constexpr Color GRAY = Color::indexed(7);
inline constexpr Color DARK_GRAY = Color::indexed(8);
inline constexpr Color WHITE = Color::indexed(15);
}  // namespace palette

}  // namespace velmora::tui
