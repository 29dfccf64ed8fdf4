// The response head parser on its own: status lines, fields and folding, the exact length, the
// size limit, and whole heads in one piece.
#include <gtest/gtest.h>

#include "http/header_parser.hpp"

using velmora::http::exact_length;
using velmora::http::Header;
using velmora::http::HeadParser;
using velmora::http::MAX_HEAD_BYTES;
using velmora::http::parse_head;
using velmora::http::parse_status_line;
using Line = HeadParser::Line;

namespace {

// Checks response head parsing from the smallest piece up: one status line, a HeadParser fed line
// by line, the length derived from a field list, and complete heads given to parse_head. A
// HeadParser keeps its state between feed calls, so the order of the feeds within a test matters:
// a status line starts a new head, later lines add to it, and a blank line ends it. The tables
// label each row with SCOPED_TRACE, so a failure names the input that caused it.
TEST(StatusLine, CodeAndReasonAsSent) {
    struct Case {
        const char* line;
        std::optional<int> status;  // nothing: not a status line
        const char* reason;
    };
    // The uppercase HTTP/ prefix decides whether a line is a status line at all. With it, an
    // unreadable code still gives a result: "HTTP/1.1 abc" yields status 0 and keeps "abc" as the
    // reason. Lowercase "http/1.1 200 OK" yields nothing.
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\n", 200, "OK"},
        {"HTTP/1.1 404 Not Found", 404, "Not Found"},
        {"HTTP/1.1 503  Busy right now \r\n", 503, "Busy right now"},
        {"HTTP/1.1 599", 599, ""},
        {"HTTP/1.0 204 \n", 204, ""},
        {"HTTP/1.1 abc", 0, "abc"},
        {"HTTP/1.1", 0, ""},
        {"http/1.1 200 OK", std::nullopt, ""},
        {"Content-Length: 10", std::nullopt, ""},
        {"", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        auto s = parse_status_line(c.line);
        ASSERT_EQ(s.has_value(), c.status.has_value());
        // Rows without a status end here; past this point both optionals hold a value and can be
        // dereferenced.
        if (!s) continue;
        EXPECT_EQ(s->status, *c.status);
        EXPECT_EQ(s->reason, c.reason);
    }
}

TEST(HeadParser, InterimAndRedirectHeadsGiveWayToTheFinalOne) {
    HeadParser p;
    EXPECT_EQ(p.feed("HTTP/1.1 100 Continue\r\n"), Line::Status);
    EXPECT_TRUE(p.is_interim());
    EXPECT_EQ(p.feed("\r\n"), Line::End);
    EXPECT_EQ(p.feed("HTTP/1.1 302 Found\r\n"), Line::Status);
    EXPECT_EQ(p.feed("location:  /next \r\n"), Line::Field);
    // The redirect is recognised once the location field is in, before the blank line ends the
    // head.
    EXPECT_TRUE(p.is_redirect());
    EXPECT_EQ(p.feed("\r\n"), Line::End);

    EXPECT_EQ(p.feed("HTTP/1.1 200 OK\r\n"), Line::Status);
    EXPECT_FALSE(p.has_location());  // a new head forgets the old fields
    EXPECT_EQ(p.feed("X-Folded: first\r\n"), Line::Field);
    EXPECT_EQ(p.feed("   second \r\n"), Line::Field);
    EXPECT_EQ(p.feed("\tthird\r\n"), Line::Field);
    // The leading space makes this a continuation of X-Folded, not the blank line that ends a
    // head.
    EXPECT_EQ(p.feed(" \r\n"), Line::Field);  // folding nothing adds nothing
    EXPECT_EQ(p.feed("Empty:\r\n"), Line::Field);
    EXPECT_EQ(p.feed(" late\r\n"), Line::Field);  // no stray space before it
    // Without a colon the line adds no field and does not end the head, so Content-Length below is
    // still accepted.
    EXPECT_EQ(p.feed("not a field\r\n"), Line::Ignored);
    EXPECT_EQ(p.feed("Content-Length: 12\r\n"), Line::Field);
    EXPECT_EQ(p.feed("\r\n"), Line::End);

    auto head = p.head();
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.reason, "OK");
    // X-Folded, Empty and Content-Length: continuations extend the field before them and add no
    // entry of their own.
    ASSERT_EQ(head.headers.size(), 3u);
    EXPECT_EQ(head.headers[0].name, "X-Folded");
    EXPECT_EQ(head.headers[0].value, "first second third");
    EXPECT_EQ(head.headers[1].value, "late");
    EXPECT_EQ(head.content_length, 12u);
    EXPECT_FALSE(p.is_redirect());
}

TEST(HeadParser, ContinuationBeforeAnyFieldIsIgnored) {
    HeadParser p;
    p.feed("HTTP/1.1 200 OK\r\n");
    // The status line is not something a continuation can extend, so with no field yet the text is
    // dropped.
    EXPECT_EQ(p.feed(" orphan\r\n"), Line::Ignored);
    EXPECT_TRUE(p.headers().empty());
}

TEST(ExactLength, OnlyOneAgreedDecimalLengthWithoutTransferEncoding) {
    struct Case {
        const char* name;
        std::vector<Header> headers;
        std::optional<std::uint64_t> length;
    };
    // Repeated lengths are compared as numbers, so "7" and "007" agree on 7. The cap is on digits:
    // 18446744073709551615 would fit in 64 bits but has 20 digits and is refused, while any
    // 19-digit number fits without overflow. A Transfer-Encoding field cancels the length whatever
    // its value and whichever side of Content-Length it stands on.
    const Case cases[] = {
        {"none", {}, std::nullopt},
        {"plain", {{"Content-Length", "10"}}, 10},
        {"any case", {{"content-LENGTH", "0"}}, 0},
        {"repeated and equal", {{"Content-Length", "7"}, {"Content-Length", "007"}}, 7},
        {"repeated and different", {{"Content-Length", "7"}, {"Content-Length", "8"}}, std::nullopt},
        {"largest of 19 digits", {{"Content-Length", "9999999999999999999"}}, 9999999999999999999ull},
        {"20 digits", {{"Content-Length", "18446744073709551615"}}, std::nullopt},
        {"sign", {{"Content-Length", "+5"}}, std::nullopt},
        {"empty", {{"Content-Length", ""}}, std::nullopt},
        {"list", {{"Content-Length", "5, 5"}}, std::nullopt},
        {"chunked", {{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}}, std::nullopt},
        {"chunked first", {{"transfer-encoding", "identity"}, {"Content-Length", "5"}}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(exact_length(c.headers), c.length);
    }
}

TEST(HeadParser, EachHeadHoldsAtMostTheLimit) {
    const std::string status = "HTTP/1.1 200 OK\r\n";
    const std::string end = "\r\n";
    // The 9 is "X-Pad: " (7 bytes) plus CRLF (2), so the whole line is line_bytes long; line_bytes
    // must be at least 9.
    auto pad = [](std::size_t line_bytes) { return "X-Pad: " + std::string(line_bytes - 9, 'p') + "\r\n"; };
    const std::string fill = pad(MAX_HEAD_BYTES - status.size() - end.size());

    HeadParser p;
    EXPECT_EQ(p.feed(status), Line::Status);
    EXPECT_EQ(p.feed(fill), Line::Field);
    EXPECT_EQ(p.feed(end), Line::End);
    EXPECT_EQ(p.bytes(), MAX_HEAD_BYTES);

    // The next head starts counting afresh, so a redirect's head does not eat into it.
    EXPECT_EQ(p.feed(status), Line::Status);
    EXPECT_EQ(p.feed(fill), Line::Field);
    // Only the 2 bytes meant for the blank line are left, and this line needs 6.
    EXPECT_EQ(p.feed("X: y\r\n"), Line::TooLarge);
    EXPECT_EQ(p.bytes(), MAX_HEAD_BYTES - end.size());  // the refused line was not taken
    EXPECT_EQ(p.headers().size(), 1u);

    HeadParser one_line;
    // The limit covers the status line too, even as the first line fed.
    EXPECT_EQ(one_line.feed("HTTP/1.1 200 " + std::string(MAX_HEAD_BYTES, 'r')), Line::TooLarge);
}

TEST(ParseHead, WholeHeadsInOnePiece) {
    // The 100 head is passed over for the 206 that follows, and parsing stops at that head's blank
    // line, so the blank line inside the body starts nothing new.
    auto head = parse_head(
        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-9/20\r\n"
        "Content-Length: 10\r\n\r\nbody bytes are not looked at: \r\n\r\n");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 206);
    EXPECT_EQ(head->reason, "Partial Content");
    ASSERT_EQ(head->headers.size(), 2u);
    EXPECT_EQ(head->headers[0].value, "bytes 0-9/20");
    EXPECT_EQ(head->content_length, 10u);

    // Bare LF endings work for fields, folding and the closing blank line alike.
    auto lf_only = parse_head("HTTP/1.1 200 OK\nA: 1\n  2\n\n");
    ASSERT_TRUE(lf_only);
    ASSERT_EQ(lf_only->headers.size(), 1u);
    EXPECT_EQ(lf_only->headers[0].value, "1 2");

    EXPECT_FALSE(parse_head(""));
    EXPECT_FALSE(parse_head("A: 1\r\n\r\n"));  // no status line
    // An oversized field fails the whole parse; the valid status line before it is not returned as
    // a partial head.
    EXPECT_FALSE(parse_head("HTTP/1.1 200 OK\r\nX: " + std::string(MAX_HEAD_BYTES, 'x') + "\r\n\r\n"));
}

}  // namespace
