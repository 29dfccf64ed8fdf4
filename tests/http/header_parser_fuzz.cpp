// Fuzz target for the response head parser: any bytes, fed line by line, must keep the head
// within its size limit and every field well formed; whatever exact length it reports must be
// what the Content-Length fields say; and CRLF or LF line endings must give the same head. Built
// as a libFuzzer target with clang; the same function runs over the seed corpus as a plain test
// in every build.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/header_parser.hpp"

namespace {

using velmora::http::Header;
using velmora::http::HeadParser;
using velmora::http::MAX_HEAD_BYTES;

void check(bool ok) {
    if (!ok) std::abort();
}

bool is_edge(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool trimmed(std::string_view s) { return s.empty() || (!is_edge(s.front()) && !is_edge(s.back())); }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        if (x != b[i]) return false;
    }
    return true;
}

void check_head(int status, std::string_view reason, const std::vector<Header>& headers) {
    check(status >= 0 && status <= 999);
    check(trimmed(reason) && reason.find('\n') == std::string_view::npos);
    for (const auto& h : headers) {
        check(h.name.find(':') == std::string::npos && h.name.find('\n') == std::string::npos);
        check(h.value.find('\n') == std::string::npos);
        check(trimmed(h.name) && trimmed(h.value));
    }
}

// A reported length needs every Content-Length field to be that decimal number, and no
// Transfer-Encoding field.
void check_length(const std::vector<Header>& headers) {
    auto length = velmora::http::exact_length(headers);
    if (!length) return;
    for (const auto& h : headers) {
        check(!iequals(h.name, "transfer-encoding"));
        if (!iequals(h.name, "content-length")) continue;
        std::uint64_t v = 0;
        const char* end = h.value.data() + h.value.size();
        auto [ptr, ec] = std::from_chars(h.value.data(), end, v);
        check(ec == std::errc() && ptr == end && v == *length);
    }
}

void feed_lines(std::string_view text) {
    HeadParser parser;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::size_t len = nl == std::string_view::npos ? text.size() : nl + 1;
        const std::string_view line = text.substr(0, len);
        text.remove_prefix(len);
        const std::size_t before = parser.bytes();
        const auto kind = parser.feed(line);
        check(parser.bytes() <= MAX_HEAD_BYTES);
        if (kind == HeadParser::Line::TooLarge) {
            check(parser.bytes() == before);
        } else if (kind == HeadParser::Line::Status) {
            check(parser.bytes() == line.size() && parser.headers().empty() && !parser.has_location());
        } else {
            check(parser.bytes() == before + line.size());
        }
        check_head(parser.status(), parser.reason(), parser.headers());
    }
    check_length(parser.headers());
}

std::string with_crlf(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

void compare_line_endings(std::string_view text) {
    if (text.size() * 2 >= MAX_HEAD_BYTES) return;  // both forms stay within the limit
    auto lf = velmora::http::parse_head(text);
    auto crlf = velmora::http::parse_head(with_crlf(text));
    check(lf.has_value() == crlf.has_value());
    if (!lf) return;
    check(lf->status == crlf->status && lf->reason == crlf->reason && lf->content_length == crlf->content_length);
    check(lf->headers.size() == crlf->headers.size());
    for (std::size_t i = 0; i < lf->headers.size(); ++i) {
        check(lf->headers[i].name == crlf->headers[i].name && lf->headers[i].value == crlf->headers[i].value);
    }
    check_head(lf->status, lf->reason, lf->headers);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    feed_lines(text);
    compare_line_endings(text);
    if (auto status = velmora::http::parse_status_line(text.substr(0, text.find('\n')))) {
        check(status->status >= 0 && status->status <= 999 && trimmed(status->reason));
    }
    return 0;
}
