// The host of a URL as a WHATWG-conforming browser would read it (no base URL), the one piece
// of URL parsing the download-method check of a catalogue address needs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// The serialised host of `url`: ASCII-lower-cased domain (after percent-decoding), the
// bracketed IPv6 text, an opaque host of a non-special scheme, or "" for an empty host.
// Absent when the URL does not parse or has no host.
//
// Deliberately partial where it cannot change a domain-suffix comparison: numeric IPv4 hosts
// are returned as written, and non-ASCII labels are kept as UTF-8 instead of being turned into
// "xn--" labels (only the full-width forms and the ideographic full stops, which map to ASCII,
// are folded).
std::optional<std::string> url_host(std::string_view url);

}  // namespace velmora
