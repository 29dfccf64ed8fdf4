// Layout splitter: divides an area top to bottom or left to right by fixed Length(n) and
// Min(n) constraints, without margins or spacing.
//
//   auto [header, body, footer] = split_vertical(area, {Length(7), Min(5), Length(4)});
//
// Space left over goes to the Min constraints (shared evenly, earlier ones take the remainder;
// with no Min it goes to the last region). When the area is too small, Length regions shrink
// first, in proportion to their size; only then Min regions shrink, likewise.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "tui/rect.hpp"

namespace velmora::tui {

struct Constraint {
    enum class Kind : unsigned char { Length, Min };
    Kind kind = Kind::Length;
    std::uint16_t value = 0;
    friend constexpr bool operator==(const Constraint&, const Constraint&) = default;
};

constexpr Constraint Length(std::uint16_t n) noexcept { return {Constraint::Kind::Length, n}; }
constexpr Constraint Min(std::uint16_t n) noexcept { return {Constraint::Kind::Min, n}; }

enum class Direction : unsigned char { Vertical, Horizontal };

// Sizes of the regions along the split axis; out.size() must equal constraints.size().
void solve_lengths(std::uint16_t total, std::span<const Constraint> constraints, std::span<std::uint16_t> out);

// Writes one Rect per constraint into `out` (same count).
void split(Rect area, Direction dir, std::span<const Constraint> constraints, std::span<Rect> out);

template <std::size_t N>
std::array<Rect, N> split_vertical(Rect area, const Constraint (&constraints)[N]) {
    std::array<Rect, N> out{};
    split(area, Direction::Vertical, constraints, out);
    return out;
}

template <std::size_t N>
std::array<Rect, N> split_horizontal(Rect area, const Constraint (&constraints)[N]) {
    std::array<Rect, N> out{};
    split(area, Direction::Horizontal, constraints, out);
    return out;
}

}  // namespace velmora::tui
