// The checks of a range answer, before any of its bytes are written.
#include "downloader/probe/range_check.hpp"

#include <charconv>

#include "common/ascii.hpp"

namespace velmora {

namespace {

std::string_view trim_blanks(std::string_view v) { return ascii_trim(v, " \t"); }

std::string asked(const RangeRequest& r) {
    return "bytes " + std::to_string(r.first) + "-" + std::to_string(r.chunk_end) + " of " + std::to_string(r.total);
}

RangeVerdict reject(std::string message) { return {RangeVerdict::Kind::Reject, 0, 0, std::move(message)}; }

RangeVerdict changed() {
    return {RangeVerdict::Kind::Changed, 0, 0, "the file on the server has changed since the download began"};
}

// True when the answer names a version other than the validator. Like is compared with like:
// a date (Last-Modified) with the answer's Last-Modified, an entity tag with its strong ETag; an
// answer without that header is no evidence either way.
bool from_other_version(const http::ResponseHead& head, std::string_view validator) {
    if (validator.empty()) return false;
    const bool is_date = validator.ends_with("GMT");
    auto value = head.header(is_date ? "last-modified" : "etag");
    if (!value) return false;
    const auto v = trim_blanks(*value);
    if (!is_date && v.starts_with("W/")) return false;
    return v != validator;
}

RangeVerdict check_partial(const http::ResponseHead& head, const RangeRequest& request) {
    const auto value = head.header("content-range");
    const auto range = value ? parse_content_range(*value) : std::nullopt;
    if (!range) {
        return reject("the server answered 206 without a usable Content-Range (\"" + std::string(value.value_or("")) +
                      "\") to a request for " + asked(request));
    }
    const bool fits = range->first == request.first && range->last <= request.chunk_end &&
                      (!range->complete || *range->complete == request.total);
    if (!fits) {
        return reject("the server sent Content-Range \"" + std::string(*value) + "\" for a request for " +
                      asked(request));
    }
    if (head.content_length && *head.content_length != range->last - range->first + 1) {
        return reject("the server sent " + std::to_string(*head.content_length) + " bytes for Content-Range \"" +
                      std::string(*value) + "\"");
    }
    if (from_other_version(head, request.validator)) return changed();
    return {RangeVerdict::Kind::Write, 0, range->last, {}};
}

}  // namespace

std::optional<ContentRange> parse_content_range(std::string_view value) {
    value = trim_blanks(value);
    constexpr std::string_view unit = "bytes ";
    if (!ascii_iequals(value.substr(0, unit.size()), unit)) return std::nullopt;
    value = trim_blanks(value.substr(unit.size()));
    const auto dash = value.find('-');
    const auto slash = value.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
    auto first = parse_decimal_u64(value.substr(0, dash));
    auto last = parse_decimal_u64(value.substr(dash + 1, slash - dash - 1));
    if (!first || !last || *first > *last) return std::nullopt;
    ContentRange range{*first, *last, std::nullopt};
    const auto complete = value.substr(slash + 1);
    if (complete != "*") {
        auto n = parse_decimal_u64(complete);
        if (!n || *last >= *n) return std::nullopt;
        range.complete = *n;
    }
    return range;
}

RangeVerdict check_range_answer(const http::ResponseHead& head, const RangeRequest& request, bool ranges_promised) {
    if (head.status == 206) return check_partial(head, request);
    if (head.status == 200) {
        // A server that honours ranges answers an If-Range whose validator no longer matches with
        // the whole, new file.
        if (request.if_range) return changed();
        if (ranges_promised) {
            return reject("the server answered 200 instead of 206 to a request for " + asked(request));
        }
        if (head.content_length && *head.content_length != request.total) {
            return reject("the server sent " + std::to_string(*head.content_length) +
                          " bytes with status 200 where the file has " + std::to_string(request.total));
        }
        // The whole file from its first byte: drop what the part file already holds.
        return {RangeVerdict::Kind::Write, request.first, request.chunk_end, {}};
    }
    return reject("the server answered status " + std::to_string(head.status) + " to a request for " + asked(request));
}

}  // namespace velmora
