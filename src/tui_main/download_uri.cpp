// URI choice per source and the per-method URI check.
#include "tui_main/download_uri.hpp"

#include "tui_main/url_host.hpp"

#include <algorithm>
#include <cstdint>

namespace velmora {
namespace {

// Unicode White_Space, so that a no-break or ideographic space around a URI goes as well.
bool is_white_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 ||
           cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 ||
           cp == 0x202f || cp == 0x205f || cp == 0x3000;
}

// The code point encoded by the (well-formed or not) UTF-8 bytes of s; 0xfffd for anything
// that is not one whole sequence, so it is never taken for white space.
std::uint32_t decode_one(std::string_view s) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (s.size() == 1) return b0 < 0x80 ? b0 : 0xfffd;
    std::uint32_t cp = 0;
    if (s.size() == 2 && (b0 & 0xe0) == 0xc0) cp = b0 & 0x1fu;
    else if (s.size() == 3 && (b0 & 0xf0) == 0xe0) cp = b0 & 0x0fu;
    else if (s.size() == 4 && (b0 & 0xf8) == 0xf0) cp = b0 & 0x07u;
    else return 0xfffd;
    for (std::size_t k = 1; k < s.size(); ++k) {
        const auto b = static_cast<unsigned char>(s[k]);
        if ((b & 0xc0) != 0x80) return 0xfffd;
        cp = (cp << 6) | (b & 0x3fu);
    }
    return cp;
}

std::size_t sequence_length(unsigned char b0) {
    if ((b0 & 0xe0) == 0xc0) return 2;
    if ((b0 & 0xf0) == 0xe0) return 3;
    if ((b0 & 0xf8) == 0xf0) return 4;
    return 1;
}

std::string_view trim(std::string_view s) {
    while (!s.empty()) {
        const std::size_t n = std::min(sequence_length(static_cast<unsigned char>(s[0])), s.size());
        if (!is_white_space(decode_one(s.substr(0, n)))) break;
        s.remove_prefix(n);
    }
    while (!s.empty()) {
        std::size_t start = s.size() - 1;
        while (start > 0 && s.size() - start < 4 &&
               (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) {
            --start;
        }
        if (!is_white_space(decode_one(s.substr(start)))) break;
        s.remove_suffix(s.size() - start);
    }
    return s;
}

std::optional<std::string_view> usable(const std::optional<std::string>& field) {
    if (!field) return std::nullopt;
    const std::string_view t = trim(*field);
    if (!is_http_url(t)) return std::nullopt;
    return t;
}

}  // namespace

bool is_http_url(std::string_view text) {
    return text.starts_with("https://") || text.starts_with("http://");
}

std::optional<std::string_view> talvane_uri(const Velmora580Download& record) {
    if (!codes_match(record.application_code, code(Product::Database))) return std::nullopt;
    return usable(record.uri_tv1);
}

std::optional<std::string_view> uri_for_source(const Velmora580Download& record,
                                               DownloadSource source) {
    if (source == DownloadSource::TalvaneServer) return talvane_uri(record);
    for (const auto* field : {&record.uri_azure_us1, &record.uri_azure_eu1, &record.uri_tv1}) {
        if (auto u = usable(*field)) return u;
    }
    return std::nullopt;
}

bool method_accepts_uri(DownloadMethod method, std::string_view uri) {
    if (method == DownloadMethod::Http) return is_http_url(uri);
    const auto host = url_host(uri);
    if (!host) return false;
    // url_host has already folded the host's ASCII letters to lower case.
    return host->size() >= AZURE_BLOB_HOST_SUFFIX.size() && host->ends_with(AZURE_BLOB_HOST_SUFFIX);
}

}  // namespace velmora
