// Download URLs of the mirror: a base URL check and the percent-encoded file name under it.
#pragma once

#include <string>
#include <string_view>

namespace velmora::tools {

// True for "http://" or "https://", a non-empty host, no query, fragment, white space or control
// characters, and a final "/".
bool is_valid_base_url(std::string_view url);

// Percent-encodes every byte except the unreserved characters A-Z a-z 0-9 - . _ ~.
std::string percent_encode(std::string_view segment);

}  // namespace velmora::tools
