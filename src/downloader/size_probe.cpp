// HEAD first; a GET of the first byte when HEAD leaves the size or range support open.
#include "downloader/size_probe.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <limits>

#include "common/ascii.hpp"

namespace velmora {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Sends `request` unless the token is cancelled first (nullopt then).
asio::awaitable<std::optional<Result<std::unique_ptr<http::Response>, http::HttpError>>> send_or_cancel(
    http::HttpClient& client, http::Request request, const CancellationToken& token) {
    // A token that is already cancelled keeps the request from being started at all.
    if (token.is_cancelled()) co_return std::nullopt;
    auto r = co_await (token.cancelled() || client.send(std::move(request)));
    // The token is asked again because send may win the race while a cancellation arrives; the
    // response is then dropped and the caller sees only nullopt.
    if (r.index() == 0 || token.is_cancelled()) co_return std::nullopt;
    co_return std::move(std::get<1>(r));
}

}  // namespace

bool is_visible_ascii(std::string_view v) {
    for (char c : v) {
        const auto u = static_cast<unsigned char>(c);
        // The cast to unsigned matters where char is signed: bytes from 0x80 up would be negative
        // there. Tab is the one control character let through.
        if (!(u == '\t' || (u >= 0x20 && u < 0x7f))) return false;
    }
    return true;
}

std::uint64_t content_range_total(std::optional<std::string_view> value) {
    if (!value || !is_visible_ascii(*value)) return 0;
    std::string_view v = *value;
    if (auto slash = v.rfind('/'); slash != std::string_view::npos) v = v.substr(slash + 1);
    v = ascii_trim(v);
    // Only one plus sign is dropped, so "++5" still ends as 0.
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return 0;
    std::uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return 0;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so n never wraps. With n at 1844674407370955161 a final digit
        // 5 just fits the 64-bit maximum, while 6 makes the result 0, the same as an unknown size.
        if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return 0;
        n = n * 10 + d;
    }
    return n;
}

asio::awaitable<std::optional<ProbeResult>> probe_size(http::HttpClient& client, std::string uri,
                                                        std::uint64_t catalogue_size, CancellationToken token) {
    // Starts at the catalogue's size, which therefore stands when HEAD fails or answers outside
    // 200 to 299.
    std::uint64_t head_size = catalogue_size;
    {
        http::Request head_req;
        head_req.method = http::Method::Head;
        head_req.url = uri;
        auto head = co_await send_or_cancel(client, std::move(head_req), token);
        // Only cancellation ends the probe here; a failed HEAD goes on to the GET.
        if (!head) co_return std::nullopt;
        if (*head && (*head).value()->head().status >= 200 && (*head).value()->head().status <= 299) {
            const auto& h = (*head).value()->head();
            // A stated length of 0 replaces the catalogue's size, but then counts as unknown: the
            // GET follows, and the catalogue's size is the last resort again.
            head_size = h.content_length ? *h.content_length : catalogue_size;
            auto ar = h.header("accept-ranges");
            const bool ranges = ar && is_visible_ascii(*ar) && ascii_iequals(*ar, "bytes");
            // One request is enough only when a nonzero size and "bytes" support are both at hand.
            // The size may be the catalogue's if HEAD gave no length.
            if (head_size != 0 && ranges) co_return ProbeResult{head_size, true};
        }
    }

    http::Request get_req;
    get_req.url = uri;
    get_req.headers.push_back(http::Header{"Range", std::string(PROBE_RANGE)});
    auto got = co_await send_or_cancel(client, std::move(get_req), token);
    if (!got) co_return std::nullopt;
    if (!*got) co_return ProbeResult{head_size != 0 ? head_size : catalogue_size, false};

    auto& resp = *(*got).value();
    // Only the 206 decides range support from here on; what HEAD said in accept-ranges is no
    // longer considered.
    const bool ranges = resp.head().status == 206;
    const std::uint64_t range_total = content_range_total(resp.head().header("content-range"));
    // The body is drained piece by piece (a server ignoring the range sends the whole file);
    // a failure here changes nothing.
    for (;;) {
        auto piece = co_await resp.read();
        if (!piece || piece->empty()) break;
    }
    // The first nonzero size wins: Content-Range, then HEAD, then catalogue. With 5000, 4800 and
    // 4700 the total is 5000; with 0, 0 and 4700 it is 4700.
    std::uint64_t total = range_total != 0 ? range_total : (head_size != 0 ? head_size : catalogue_size);
    co_return ProbeResult{total, ranges};
}

}  // namespace velmora
