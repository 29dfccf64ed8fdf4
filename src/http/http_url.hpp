// Absolute http(s) URLs taken apart for a transport that needs host, port and request target
// separately (WinHTTP), and redirect locations resolved against the URL that sent them.
// Portable, so the rules are tested on every platform.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::http {

struct HttpUrl {
    std::string scheme;      // "http" or "https", lower case
    std::string host;        // as written, IPv6 literals without their brackets
    std::uint16_t port = 0;  // the explicit port, else 80 / 443
    std::string target;      // path (at least "/") and query, no fragment; bytes above 0x7f
                             // percent-encoded
    std::string text;        // the whole URL in that form: what error texts name

    bool secure() const { return scheme == "https"; }
};

// Nothing when `url` is not an absolute http:// or https:// URL with a host (that is a
// "builder error" for a request, an unusable location for a redirect). White space and control
// characters are never accepted; the fragment is dropped.
std::optional<HttpUrl> parse_http_url(std::string_view url);

// The absolute URL a Location header points to, resolved against `base` by the reference
// resolution rules of RFC 3986 (relative paths, "..", "//host/..." and "?query" forms), spaces
// inside it percent-encoded as libcurl does when it follows one; nothing when the result is not
// a usable http(s) URL.
std::optional<HttpUrl> resolve_location(const HttpUrl& base, std::string_view location);

}  // namespace velmora::http
