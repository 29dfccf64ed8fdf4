// The client's own headers, the same on every platform.
#include "http/request_headers.hpp"

#include "common/ascii.hpp"
#include "program_version.hpp"

#if defined(_WIN32)
#define VELMORA_OS "Windows"
#elif defined(__APPLE__)
#define VELMORA_OS "macOS"
#else
// Anything that is neither Windows nor Apple lands here, so a BSD build also reports Linux.
#define VELMORA_OS "Linux"
#endif
#if defined(__x86_64__) || defined(_M_X64)
#define VELMORA_ARCH "x86_64"
#elif defined(__aarch64__) || defined(_M_ARM64)
#define VELMORA_ARCH "aarch64"
#else
#define VELMORA_ARCH "unknown"
#endif

namespace velmora::http {

// Adjacent literals join at compile time, so each macro here must stay a string literal; a 64-bit
// ARM Mac ends with "(macOS aarch64)".
const std::string USER_AGENT = "Velmora580Downloader/" VELMORA_VERSION " (" VELMORA_OS " " VELMORA_ARCH ")";

namespace detail {

std::vector<Header> with_default_headers(const std::vector<Header>& headers) {
    std::vector<Header> out = headers;
    bool has_accept = false;
    for (const auto& h : headers) {
        // The comparison ignores case, so a request's own "ACCEPT" also keeps the default out.
        if (ascii_iequals(h.name, "accept")) has_accept = true;
    }
    if (!has_accept) out.push_back({"Accept", "*/*"});
    return out;
}

}  // namespace detail

}  // namespace velmora::http
