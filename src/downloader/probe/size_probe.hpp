// The size probe of an attempt: a HEAD request, then when needed a GET of "bytes=0-0", to learn
// the file's size and whether the server serves byte ranges.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "errors/download_error.hpp"
#include "http/http_client.hpp"
#include "runtime/cancellation.hpp"

namespace velmora {

// The range the second probe request asks for.
inline constexpr std::string_view PROBE_RANGE = "bytes=0-0";

struct ProbeResult {
    std::uint64_t total = 0;  // 0: no size could be learnt
    bool ranges = false;
    // What identifies this version of the file for If-Range: a strong ETag, else Last-Modified,
    // else empty (a weak ETag cannot be used with If-Range).
    std::string validator;
    // Non-empty when the ranged GET failed or answered 5xx, so that no answer settled the range
    // support and `total` may be a guess: the failure's text. Such a result may plan a fresh
    // download, never one that drops bytes already on disk.
    std::string unanswered{};
    bool operator==(const ProbeResult&) const = default;
};

// The validator a response head names (see ProbeResult::validator).
std::string response_validator(const http::ResponseHead& head);

// The complete length of a Content-Range value: the part after the last '/', trimmed, as an
// unsigned decimal (optional '+'); 0 when absent, "*", not visible ASCII or not a number.
std::uint64_t content_range_total(std::optional<std::string_view> value);

// True for a header value made of visible ASCII (and blanks).
bool is_visible_ascii(std::string_view v);

// Runs HEAD, then the ranged GET unless HEAD gave both an exact length and range support; each
// request is raced against `token` (Cancelled when it wins). The plan never rests on the
// catalogue size while a server answer can give the real one: the GET's Content-Range complete
// length (206), or its exact length (200), comes first. A GET answer other than 206 is dropped
// unread. When HEAD promised ranges, a GET that fails or answers 5xx is a Network failure (the
// attempt is retried) rather than a quiet switch to one chunk; otherwise such a GET falls back to
// HEAD's length, else the catalogue size, without ranges, and says so in `unanswered`.
// A GET answered 408 or 429 fails the probe (status_failure, with the server's Retry-After).
// With `another_mirror`, a GET showing that this server will not serve the file (its name does
// not resolve, it refuses the connection, or it answers 4xx) fails the probe at once, so that
// the job goes on with the next mirror; such a failure is unreachable or carries the status.
boost::asio::awaitable<Result<ProbeResult, DownloadError>> probe_size(http::HttpClient& client, std::string uri,
                                                                      std::uint64_t catalogue_size,
                                                                      CancellationToken token,
                                                                      bool another_mirror = false);

}  // namespace velmora
