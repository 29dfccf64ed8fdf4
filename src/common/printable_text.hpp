// Printable text: what is left of text from outside (a server's reason phrase, a header value,
// a URL) once nothing in it can steer a terminal. Every C0 control (tab and newline included,
// since these texts are single lines), DEL, every C1 control (U+0080 to U+009F, which some
// terminals obey like ESC sequences) and every malformed UTF-8 sequence becomes U+FFFD.
//
// U+FFFD rather than '?': it cannot be mistaken for a character the server really sent (a '?'
// is common in URLs), it is what the screen already draws for bytes that are not UTF-8, and the
// result stays valid UTF-8.
#pragma once

#include <string>
#include <string_view>

#include "common/utf8.hpp"

namespace velmora {

inline constexpr std::string_view REPLACEMENT_CHARACTER_UTF8 = "\xEF\xBF\xBD";

constexpr bool is_control_character(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

inline std::string printable_text(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    while (!s.empty()) {
        const auto d = decode_utf8(s);
        // An incomplete sequence (only ever at the end) is as unprintable as a malformed one.
        const std::size_t length = d.length;
        if (d.valid() && !is_control_character(d.code_point)) {
            out.append(s.substr(0, length));
        } else {
            out.append(REPLACEMENT_CHARACTER_UTF8);
        }
        s.remove_prefix(length);
    }
    return out;
}

}  // namespace velmora
