// URI choice per source and the per-method URI check.
#include "wizard/download_uri.hpp"

#include "common/utf8.hpp"
#include "wizard/url_host.hpp"

#include <algorithm>
#include <cstdint>

namespace velmora {
namespace {

// Unicode White_Space, so that a no-break or ideographic space around a URI goes as well.
bool is_white_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f ||
           cp == 0x3000;
}

// True when `s` is exactly one well-formed character, and that character is white space.
bool is_white_space_sequence(std::string_view s) {
    const auto d = decode_utf8(s);
    return d.valid() && d.length == s.size() && is_white_space(d.code_point);
}

std::string_view trim(std::string_view s) {
    while (!s.empty()) {
        const auto d = decode_utf8(s);
        if (!d.valid() || !is_white_space(d.code_point)) break;
        s.remove_prefix(d.length);
    }
    while (!s.empty()) {
        // The last character starts at most three continuation bytes before the end.
        std::size_t start = s.size() - 1;
        while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) {
            --start;
        }
        if (!is_white_space_sequence(s.substr(start))) break;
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

bool is_http_url(std::string_view text) { return text.starts_with("https://") || text.starts_with("http://"); }

std::optional<std::string_view> talvane_uri(const Velmora580Download& record) {
    if (!codes_match(record.application_code, code(Product::Database))) return std::nullopt;
    return usable(record.uri_tv1);
}

std::optional<std::string_view> uri_for_source(const Velmora580Download& record, DownloadSource source) {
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
