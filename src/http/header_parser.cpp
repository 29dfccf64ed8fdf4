// The response head parser: plain string work, no transport.
#include "http/header_parser.hpp"

#include <algorithm>

#include "common/ascii.hpp"

namespace velmora::http {

namespace {

// Leaves out line endings, unlike trim: feed() uses it on a line's first character to recognise a
// folded line.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Surrounding blanks and line-ending characters.
std::string_view trim(std::string_view s) { return ascii_trim(s, " \t\r\n"); }

// Strips line endings but keeps blanks, and feed() depends on that: "\r\n" becomes empty and ends
// the head, while " \r\n" stays " " and counts as a continuation.
std::string_view without_line_ending(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return line;
}

// At most 19 digits, so the value always fits.
std::optional<std::uint64_t> parse_decimal(std::string_view s) {
    // The largest 19-digit value, 9999999999999999999, is below the 64-bit maximum of
    // 18446744073709551615. Leading zeros count towards the 19.
    if (s.empty() || s.size() > 19) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

}  // namespace

std::optional<StatusLine> parse_status_line(std::string_view line) {
    line = without_line_ending(line);
    if (line.substr(0, 5) != "HTTP/") return std::nullopt;
    StatusLine out;
    // "HTTP/1.1 404 Not Found": the code, then the reason phrase as sent.
    auto sp = line.find(' ');
    // A line such as "HTTP/1.1" still yields a StatusLine, with status 0 and no reason; only a
    // missing "HTTP/" prefix yields nothing.
    if (sp == std::string_view::npos) return out;
    std::string_view rest = line.substr(sp + 1);
    std::size_t i = 0;
    // Stops after three digits or at the first other character. For "404 Not Found" the status
    // grows 4, 40, 404 and `i` ends at 3, so the reason is what follows.
    for (; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i)
        out.status = out.status * 10 + (rest[i] - '0');
    out.reason = std::string(trim(rest.substr(i)));
    return out;
}

std::optional<std::uint64_t> exact_length(const std::vector<Header>& headers) {
    std::optional<std::uint64_t> found;
    for (const auto& h : headers) {
        // Overrides a Content-Length already found, so the order of the two fields does not
        // matter.
        if (ascii_iequals(h.name, "transfer-encoding")) return std::nullopt;
        if (!ascii_iequals(h.name, "content-length")) continue;
        auto v = parse_decimal(h.value);
        // Repeats are compared as numbers, so "10" and "010" agree.
        if (!v || (found && *found != *v)) return std::nullopt;
        found = v;
    }
    return found;
}

HeadParser::Line HeadParser::feed(std::string_view raw) {
    std::string_view line = without_line_ending(raw);
    const bool starts_head = line.substr(0, 5) == "HTTP/";
    const std::size_t before = starts_head ? 0 : bytes_;
    // `before` never exceeds the limit, because bytes_ is updated only after this check, so the
    // subtraction cannot wrap. With 65000 bytes counted, a line of 536 still fits and one of 537
    // is refused, leaving the parser's state unchanged.
    if (raw.size() > MAX_HEAD_BYTES - before) return Line::TooLarge;
    bytes_ = before + raw.size();

    if (starts_head) {
        // The dereference relies on starts_head having made the same prefix test that
        // parse_status_line makes.
        StatusLine s = *parse_status_line(line);
        status_ = s.status;
        reason_ = std::move(s.reason);
        headers_.clear();
        // Without this reset, the Location of a followed redirect would make a later 3xx without
        // one pass is_redirect().
        has_location_ = false;
        return Line::Status;
    }
    if (line.empty()) return Line::End;
    if (is_blank(line.front())) {
        // A folded line continues the previous field's value, joined by one space.
        std::string_view more = trim(line);
        if (headers_.empty()) return Line::Ignored;
        std::string& value = headers_.back().value;
        if (!more.empty()) {
            if (!value.empty()) value += ' ';
            value += more;
        }
        return Line::Field;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return Line::Ignored;
    std::string name(trim(line.substr(0, colon)));
    // Has to come before the push, which moves the name away.
    if (ascii_iequals(name, "location")) has_location_ = true;
    headers_.push_back({std::move(name), std::string(trim(line.substr(colon + 1)))});
    return Line::Field;
}

ResponseHead HeadParser::head() const {
    ResponseHead h;
    h.status = status_;
    h.reason = reason_;
    h.headers = headers_;
    h.content_length = exact_length(headers_);
    return h;
}

std::optional<ResponseHead> parse_head(std::string_view text) {
    HeadParser parser;
    bool seen_status = false;
    while (!text.empty()) {
        auto nl = text.find('\n');
        // Text after the last newline is fed as a line too, and `len` is at least 1, so each pass
        // shortens the text.
        std::size_t len = nl == std::string_view::npos ? text.size() : nl + 1;
        auto kind = parser.feed(text.substr(0, len));
        text.remove_prefix(len);
        if (kind == HeadParser::Line::TooLarge) return std::nullopt;
        if (kind == HeadParser::Line::Status) seen_status = true;
        // The blank line after the last head ends it; interim heads are followed by another.
        if (kind == HeadParser::Line::End && seen_status && !parser.is_interim()) break;
    }
    if (!seen_status) return std::nullopt;
    return parser.head();
}

}  // namespace velmora::http
