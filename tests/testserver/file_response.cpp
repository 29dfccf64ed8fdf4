// Answers for a file route: HEAD with size, ranged GET with 206/416, or the whole file.
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "test_server.hpp"

namespace velmora::test_support {
namespace {

struct ByteSpan {
    std::uint64_t first;
    std::uint64_t last;  // inclusive
};

// Unsatisfiable by default, so a bare RangeAnswer{} leads to 416; the span counts only when the
// flag is set.
struct RangeAnswer {
    bool satisfiable = false;
    ByteSpan span{0, 0};
};

std::optional<std::uint64_t> parse_number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be digits that fit in 64 bits: "12x" stops early, a sign is no digit and
    // an overflow sets ec, so each gives nullopt.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// One "bytes=a-b" / "bytes=a-" / "bytes=-n" range. nullopt: not a single byte range we serve
// (the whole file is sent with 200, as a server may do).
std::optional<RangeAnswer> parse_range(std::string_view value, std::uint64_t total) {
    constexpr std::string_view prefix = "bytes=";
    if (value.substr(0, prefix.size()) != prefix) return std::nullopt;
    value.remove_prefix(prefix.size());
    if (value.find(',') != std::string_view::npos) return std::nullopt;
    auto dash = value.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view first_text = value.substr(0, dash);
    std::string_view last_text = value.substr(dash + 1);
    // Suffix form, the last n bytes: with total 10, "-3" gives 7 to 9, and "-50" is cut to the
    // total and gives 0 to 9.
    if (first_text.empty()) {
        auto suffix = parse_number(last_text);
        if (!suffix) return std::nullopt;
        // Returning here also keeps total - 1 below from wrapping around on an empty file.
        if (*suffix == 0 || total == 0) return RangeAnswer{};
        std::uint64_t n = *suffix < total ? *suffix : total;
        return RangeAnswer{true, {total - n, total - 1}};
    }
    auto first = parse_number(first_text);
    if (!first) return std::nullopt;
    // The 0 for an empty file only avoids the wrap of total - 1; the check against total below
    // then turns down every first.
    std::uint64_t last = total == 0 ? 0 : total - 1;
    if (!last_text.empty()) {
        auto parsed = parse_number(last_text);
        // A reversed range counts as invalid before first is compared with total, so "12-3" on 10
        // bytes sends the whole file, not 416.
        if (!parsed || *parsed < *first) return std::nullopt;
        // An end past the file is cut to its last byte: "4-99" on 10 bytes gives 4 to 9.
        if (*parsed < last) last = *parsed;
    }
    if (*first >= total) return RangeAnswer{};
    return RangeAnswer{true, {*first, last}};
}

std::string served_bytes(std::string_view bytes, bool wrong) {
    std::string out(bytes);
    if (wrong) {
        // Flipping all bits changes every byte yet keeps the length, so the headers still fit the
        // body.
        for (char& c : out) c = static_cast<char>(~static_cast<unsigned char>(c));
    }
    return out;
}

}  // namespace

Response file_response(const RecordedRequest& request, const std::string& content, const FileOptions& options) {
    const std::uint64_t total = content.size();
    Response response;
    if (request.method == "HEAD") {
        if (options.head_status) {
            response.status = *options.head_status;
            return response;
        }
        // No body is set for HEAD, so the length header is added by hand from the file's size, or
        // left out when the options ask for that.
        response.omit_content_length = true;
        if (!options.omit_head_content_length) {
            response.headers.emplace_back("Content-Length", std::to_string(total));
        }
        if (options.accept_ranges) response.headers.emplace_back("Accept-Ranges", *options.accept_ranges);
        return response;
    }

    response.behaviour = options.behaviour;
    if (options.accept_ranges) response.headers.emplace_back("Accept-Ranges", *options.accept_ranges);
    std::optional<std::string> range = request.header("Range");
    std::optional<RangeAnswer> answer;
    if (range && !options.ignore_ranges) answer = parse_range(*range, total);
    if (!answer) {
        response.body = served_bytes(content, options.wrong_bytes);
        return response;
    }
    if (!answer->satisfiable) {
        response.status = 416;
        response.headers.emplace_back("Content-Range", "bytes */" + std::to_string(total));
        return response;
    }
    const ByteSpan span = answer->span;
    response.status = 206;
    response.headers.emplace_back("Content-Range",
                                  "bytes " + std::to_string(span.first) + "-" + std::to_string(span.last) + "/" +
                                      (options.unknown_total ? std::string("*") : std::to_string(total)));
    // Both ends are inclusive, hence the + 1: 4 to 9 is 6 bytes.
    response.body =
        served_bytes(std::string_view(content).substr(span.first, span.last - span.first + 1), options.wrong_bytes);
    return response;
}

}  // namespace velmora::test_support
