// Finding texts and reading cells in a drawn frame.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tui/buffer.hpp"

namespace velmora::wizard_test {

struct Pos {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
};

// Splits UTF-8 text into its code points, one per cell (the tests use narrow text only).
inline std::vector<std::string> cells_of(std::string_view text) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = 1;
        const auto b = static_cast<unsigned char>(text[i]);
        if (b >= 0xf0)
            n = 4;
        else if (b >= 0xe0)
            n = 3;
        else if (b >= 0xc0)
            n = 2;
        out.emplace_back(text.substr(i, n));
        i += n;
    }
    return out;
}

// The first position (row by row) where `text` is written, cell by cell.
inline std::optional<Pos> find_text(const tui::Buffer& buf, std::string_view text) {
    const auto want = cells_of(text);
    const tui::Rect a = buf.area();
    for (std::uint16_t y = a.y; y < a.bottom(); ++y) {
        for (std::uint16_t x = a.x; x + want.size() <= a.right(); ++x) {
            bool match = true;
            for (std::size_t k = 0; k < want.size() && match; ++k) {
                match = buf.at(static_cast<std::uint16_t>(x + k), y).symbol() == want[k];
            }
            if (match) return Pos{x, y};
        }
    }
    return std::nullopt;
}

// The row's text between columns [from, to).
inline std::string row_slice(const tui::Buffer& buf, std::uint16_t y, std::uint16_t from, std::uint16_t to) {
    std::string s;
    for (std::uint16_t x = from; x < to; ++x) s += buf.at(x, y).symbol();
    return s;
}

}  // namespace velmora::wizard_test
