// HEAD first; a GET of the first byte when HEAD leaves the size or range support open.
#include "downloader/probe/size_probe.hpp"

#include "common/ascii.hpp"
#include "downloader/retry/server_answer.hpp"

namespace velmora {

namespace asio = boost::asio;

namespace {

// Sends `request` unless the token is cancelled first (nullopt then).
asio::awaitable<std::optional<Result<std::unique_ptr<http::Response>, http::HttpError>>> send_or_cancel(
    http::HttpClient& client, http::Request request, const CancellationToken& token) {
    auto r = co_await unless_cancelled(token, client.send(std::move(request)));
    // The token is looked at again after the wait: a cancellation that lands as the answer arrives
    // still gives nullopt, and the finished answer is dropped. The outer optional thus means
    // cancelled, the inner Result means the request's own success or failure.
    if (token.is_cancelled()) co_return std::nullopt;
    co_return r;
}

}  // namespace

// Space and tab pass, DEL (0x7f) and bytes from 0x80 up fail. An empty value passes, so callers
// that need text must test for that themselves.
bool is_visible_ascii(std::string_view v) {
    for (char c : v) {
        const auto u = static_cast<unsigned char>(c);
        if (!(u == '\t' || (u >= 0x20 && u < 0x7f))) return false;
    }
    return true;
}

std::uint64_t content_range_total(std::optional<std::string_view> value) {
    if (!value || !is_visible_ascii(*value)) return 0;
    std::string_view v = *value;
    // "bytes 0-0/5000" is cut to "5000". A value without a slash is kept whole and tried as a
    // number.
    if (auto slash = v.rfind('/'); slash != std::string_view::npos) v = v.substr(slash + 1);
    v = ascii_trim(v);
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    return parse_decimal_u64(v).value_or(0);
}

std::string response_validator(const http::ResponseHead& head) {
    if (auto etag = head.header("etag"); etag && is_visible_ascii(*etag)) {
        const auto v = ascii_trim(*etag);
        // A weak or blank ETag does not end the search: control falls through to Last-Modified.
        if (!v.empty() && !v.starts_with("W/")) return std::string(v);
    }
    if (auto modified = head.header("last-modified"); modified && is_visible_ascii(*modified)) {
        return std::string(ascii_trim(*modified));
    }
    return {};
}

// Only a cancellation ends the probe during HEAD. What HEAD taught (size, range promise,
// validator) is kept and decides how the GET's outcome is read.
asio::awaitable<Result<ProbeResult, DownloadError>> probe_size(http::HttpClient& client, std::string uri,
                                                               std::uint64_t catalogue_size, CancellationToken token,
                                                               bool another_mirror) {
    std::uint64_t head_size = 0;  // an exact length from HEAD, 0 when none
    bool promised = false;        // HEAD said "Accept-Ranges: bytes"
    std::string validator;
    {
        http::Request head_req;
        head_req.method = http::Method::Head;
        head_req.url = uri;
        auto head = co_await send_or_cancel(client, std::move(head_req), token);
        if (!head) co_return fail(DownloadError::cancelled());
        // A HEAD that failed or got a status outside 2xx leaves the three values at their
        // defaults, so the GET decides alone.
        if (*head && (*head).value()->head().status >= 200 && (*head).value()->head().status <= 299) {
            const auto& h = (*head).value()->head();
            // A length of 0 reads the same as no length, so it also leads to the GET.
            head_size = h.content_length.value_or(0);
            auto ar = h.header("accept-ranges");
            promised = ar && is_visible_ascii(*ar) && ascii_iequals(*ar, "bytes");
            validator = response_validator(h);
            if (head_size != 0 && promised) co_return ProbeResult{head_size, true, std::move(validator)};
        }
    }
    // The fallback total: with no length from HEAD and a catalogue size of 5000, this is 5000. It
    // stays 0 when both are 0.
    const std::uint64_t known = head_size != 0 ? head_size : catalogue_size;

    http::Request get_req;
    get_req.url = uri;
    get_req.headers.push_back(http::Header{"Range", std::string(PROBE_RANGE)});
    auto got = co_await send_or_cancel(client, std::move(get_req), token);
    if (!got) co_return fail(DownloadError::cancelled());
    if (!*got) {
        // Tested before the plain promised case below, which would report the same failure without
        // marking it unreachable, and mirror_cannot_serve relies on that mark.
        if ((*got).error().unreachable && (promised || another_mirror)) {
            co_return fail(DownloadError::unreachable(std::move((*got).error().description)));
        }
        if (promised) co_return fail(DownloadError::network(std::move((*got).error().description)));
        co_return ProbeResult{known, false, std::move(validator), std::move((*got).error().description)};
    }
    // Owned here so that leaving drops it: a body we do not want is never read.
    const std::unique_ptr<http::Response> resp = std::move((*got).value());
    const auto& h = resp->head();
    // Asked to come back later: an answer to wait on, never a plan made on a guess.
    if (is_transient_status(h.status)) co_return fail(status_failure(h));
    if (h.status >= 500 && h.status <= 599) {
        std::string why = http::status_error(h)->description;
        if (promised) co_return fail(DownloadError::network(std::move(why), h.status));
        co_return ProbeResult{known, false, std::move(validator), std::move(why)};
    }
    // Without another mirror, a 4xx other than the transient ones goes on to the last return and
    // yields the fallback size without ranges.
    if (another_mirror && h.status >= 400 && h.status <= 499) {
        co_return fail(DownloadError::network(http::status_error(h)->description, h.status));
    }
    // HEAD's validator is kept when there is one; the GET's only fills the gap.
    if (validator.empty()) validator = response_validator(h);
    if (h.status == 206) {
        // The 206 itself proves range support. Its Content-Length would count only the part sent,
        // so the total comes from Content-Range, and "*" there leaves the fallback.
        const std::uint64_t range_total = content_range_total(h.header("content-range"));
        co_return ProbeResult{range_total != 0 ? range_total : known, true, std::move(validator)};
    }
    // A 200 means the range was ignored, so its length is that of the whole file and replaces
    // HEAD's.
    if (h.status == 200 && h.content_length && *h.content_length != 0) {
        co_return ProbeResult{*h.content_length, false, std::move(validator)};
    }
    co_return ProbeResult{known, false, std::move(validator)};
}

}  // namespace velmora
