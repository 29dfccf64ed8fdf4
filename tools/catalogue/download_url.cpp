// Base URL validation and path-segment encoding.
#include "download_url.hpp"

#include "common/ascii.hpp"

namespace velmora::tools {

bool is_valid_base_url(std::string_view url) {
    std::string_view rest;
    if (url.starts_with("https://"))
        rest = url.substr(8);
    else if (url.starts_with("http://"))
        rest = url.substr(7);
    else
        return false;

    for (const char ch : url) {
        const auto c = static_cast<unsigned char>(ch);
        // A file name is appended to this URL later; after a "?" or "#" it would land in the query
        // or fragment instead of the path.
        if (c <= 0x20 || c == 0x7F || c == '?' || c == '#' || c == '\\') return false;
    }
    const auto slash = rest.find('/');
    if (slash == 0 || slash == std::string_view::npos) return false;  // no host, or no path "/"
    return url.back() == '/';
}

// A "/" is encoded too, so the result stays a single path segment.
std::string percent_encode(std::string_view segment) {
    return percent_encode_if(segment, [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '_' || c == '~';  // unreserved
    });
}

}  // namespace velmora::tools
