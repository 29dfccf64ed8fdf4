// The size probe of an attempt: a HEAD request, then when needed a GET of "bytes=0-0", to learn
// the file's size and whether the server serves byte ranges.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "http/http_client.hpp"
#include "runtime/cancellation.hpp"

namespace velmora {

// The range the second probe request asks for.
inline constexpr std::string_view PROBE_RANGE = "bytes=0-0";

struct ProbeResult {
    std::uint64_t total = 0;  // 0: no size could be learnt
    bool ranges = false;
    bool operator==(const ProbeResult&) const = default;
};

// The complete length of a Content-Range value: the part after the last '/', trimmed, as an
// unsigned decimal (optional '+'); 0 when absent, "*", not visible ASCII or not a number.
std::uint64_t content_range_total(std::optional<std::string_view> value);

// True for a header value made of visible ASCII (and blanks).
bool is_visible_ascii(std::string_view v);

// Runs both probe requests, each raced against `token`. Fails only when the token wins
// (nullopt); every request failure falls back to the catalogue size.
boost::asio::awaitable<std::optional<ProbeResult>> probe_size(http::HttpClient& client, std::string uri,
                                                              std::uint64_t catalogue_size,
                                                              CancellationToken token);

}  // namespace velmora
