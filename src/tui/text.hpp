// Styled text: a Span is one run of text in one style, a Line is a row of spans with a base
// style and an optional alignment of its own.
//
//   Line line{{Span{"Status: ", status_style}, Span{"Downloading", status_style}}};
//   Line plain{"Press Enter to skip splash", warning};
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tui/style.hpp"

namespace velmora::tui {

enum class Alignment : unsigned char { Left, Center, Right };

struct Span {
    std::string content;
    Style style{};

    Span() = default;
    Span(std::string text, Style s = {}) : content(std::move(text)), style(s) {}  // NOLINT: implicit
    Span(const char* text, Style s = {}) : content(text), style(s) {}             // NOLINT: implicit

    std::size_t width() const noexcept;  // in terminal cells
};

struct Line {
    std::vector<Span> spans;
    Style style{};                       // applied under every span
    std::optional<Alignment> alignment;  // overrides the paragraph's alignment when set

    Line() = default;
    Line(std::string text, Style s = {}) { spans.emplace_back(std::move(text), s); }  // NOLINT: implicit
    Line(const char* text, Style s = {}) { spans.emplace_back(text, s); }             // NOLINT: implicit
    Line(std::initializer_list<Span> s, Style base = {}) : spans(s), style(base) {}
    explicit Line(std::vector<Span> s, Style base = {}) : spans(std::move(s)), style(base) {}

    std::size_t width() const noexcept;  // in terminal cells
};

}  // namespace velmora::tui
