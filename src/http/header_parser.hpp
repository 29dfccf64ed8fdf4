// Reads an HTTP/1.1 response head line by line: the status line, header fields (with obsolete
// line folding) and the blank line that ends it. Pure text work, shared by every transport.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_client.hpp"

namespace velmora::http {

// A response head (status line, fields and line endings) may hold at most this many bytes; a
// server that sends more is answering something other than our requests.
inline constexpr std::size_t MAX_HEAD_BYTES = 64 * 1024;

struct StatusLine {
    int status = 0;      // up to three digits as sent; 0 when there are none
    std::string reason;  // the rest of the line, trimmed (may be empty)
};

// "HTTP/1.1 404 Not Found" gives {404, "Not Found"}; a line not starting with "HTTP/" nothing.
std::optional<StatusLine> parse_status_line(std::string_view line);

// Exact body length from a head's fields: one decimal Content-Length (repeats must agree), and
// no Transfer-Encoding.
std::optional<std::uint64_t> exact_length(const std::vector<Header>& headers);

// Collects one head at a time. A status line starts a new head (interim 1xx answers and the
// heads of followed redirects come first); the blank line ends it.
class HeadParser {
public:
    enum class Line {
        Status,    // a status line: a new head begins
        Field,     // a header field, or the continuation of the previous one
        End,       // the blank line: the head is complete
        Ignored,   // neither (no colon, or a continuation with nothing to continue)
        TooLarge,  // the head would pass MAX_HEAD_BYTES; the line was not taken
    };

    // One line as received; its line ending may be included and counts towards the size.
    Line feed(std::string_view line);

    int status() const { return status_; }
    const std::string& reason() const { return reason_; }
    const std::vector<Header>& headers() const { return headers_; }
    bool has_location() const { return has_location_; }
    std::size_t bytes() const { return bytes_; }

    // A 3xx with a Location field: a client that follows redirects sends the next request.
    bool is_redirect() const { return status_ >= 300 && status_ < 400 && has_location_; }
    // 1xx: an interim answer; the real head follows.
    bool is_interim() const { return status_ >= 100 && status_ < 200; }

    // The head so far as a ResponseHead, with its exact length; `url` is left to the caller.
    ResponseHead head() const;

private:
    int status_ = 0;
    std::string reason_;
    std::vector<Header> headers_;
    bool has_location_ = false;
    std::size_t bytes_ = 0;
};

// A whole head in one piece (lines ending in CRLF or LF), as some transports hand it over.
// Interim (1xx) heads are skipped; the first other head is the answer, and anything after its
// blank line is not looked at. Nothing when a head passes MAX_HEAD_BYTES or there is no status
// line.
std::optional<ResponseHead> parse_head(std::string_view text);

}  // namespace velmora::http
