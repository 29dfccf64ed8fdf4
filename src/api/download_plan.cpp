// The address rules of a catalogue record per source (the Talvane rule, the Azure fallbacks, the
// trimming) and the per-method address check.
#include "api/download_plan.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "api/products.hpp"
#include "api/url_host.hpp"
#include "common/utf8.hpp"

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

using UriField = std::optional<std::string> Velmora580Download::*;

// The Azure source takes the first usable of these, uri_tv1 last whatever the product.
constexpr std::array<UriField, 3> AZURE_FIELDS{&Velmora580Download::uri_azure_us1, &Velmora580Download::uri_azure_eu1,
                                               &Velmora580Download::uri_tv1};

// The mirrors that follow the chosen address, in field order: US, then EU, then Talvane.
constexpr std::array<UriField, 9> AZURE_MIRROR_FIELDS{
    &Velmora580Download::uri_azure_us1, &Velmora580Download::uri_azure_us2, &Velmora580Download::uri_azure_us3,
    &Velmora580Download::uri_azure_eu1, &Velmora580Download::uri_azure_eu2, &Velmora580Download::uri_azure_eu3,
    &Velmora580Download::uri_tv1,       &Velmora580Download::uri_tv2,       &Velmora580Download::uri_tv3};
constexpr std::array<UriField, 3> TALVANE_MIRROR_FIELDS{&Velmora580Download::uri_tv1, &Velmora580Download::uri_tv2,
                                                        &Velmora580Download::uri_tv3};

// `chosen` first, then every other usable field once. A source that has no chosen address gets
// no mirrors either: the other fields only back up an address the source really offers.
template <std::size_t N>
std::vector<std::string> with_mirrors(std::optional<std::string_view> chosen, const Velmora580Download& record,
                                      const std::array<UriField, N>& fields) {
    if (!chosen) return {};
    std::vector<std::string> uris{std::string(*chosen)};
    for (const UriField field : fields) {
        const auto u = usable(record.*field);
        if (u && std::find(uris.begin(), uris.end(), *u) == uris.end()) uris.emplace_back(*u);
    }
    return uris;
}

std::vector<std::string> azure_uris(const Velmora580Download& record) {
    for (const UriField field : AZURE_FIELDS) {
        if (auto u = usable(record.*field)) return with_mirrors(u, record, AZURE_MIRROR_FIELDS);
    }
    return {};
}

// uri_tv1, for a record of the database product only.
std::vector<std::string> talvane_uris(const Velmora580Download& record) {
    if (!codes_match(record.application_code, code(Product::Database))) return {};
    return with_mirrors(usable(record.uri_tv1), record, TALVANE_MIRROR_FIELDS);
}

SourcePlan source_plan(DownloadSource source, std::vector<std::string> uris) {
    SourcePlan plan{source, std::move(uris), {DownloadMethod::Http}};
    if (plan.uris.empty() || method_accepts_uri(DownloadMethod::AzureBlobSdk, plan.uris.front())) {
        plan.methods.push_back(DownloadMethod::AzureBlobSdk);
    }
    return plan;
}

}  // namespace

std::string_view source_name(DownloadSource s) {
    return s == DownloadSource::TalvaneServer ? "Talvane Server" : "Microsoft Azure Blob";
}

std::string_view method_name(DownloadMethod m) { return m == DownloadMethod::AzureBlobSdk ? "Azure Blob SDK" : "HTTP"; }

bool is_http_url(std::string_view text) { return text.starts_with("https://") || text.starts_with("http://"); }

bool method_accepts_uri(DownloadMethod method, std::string_view uri) {
    if (method == DownloadMethod::Http) return is_http_url(uri);
    const auto host = url_host(uri);
    // url_host has already folded the host's ASCII letters to lower case.
    return host && host->ends_with(AZURE_BLOB_HOST_SUFFIX);
}

DownloadPlan plan_download(const Velmora580Download& record) {
    DownloadPlan plan;
    plan.sources.push_back(source_plan(DownloadSource::AzureBlob, azure_uris(record)));
    if (auto talvane = talvane_uris(record); !talvane.empty()) {
        plan.sources.push_back(source_plan(DownloadSource::TalvaneServer, std::move(talvane)));
    }
    return plan;
}

std::optional<DownloadRoute> route_for(const SourcePlan& source, DownloadMethod method) {
    if (source.uris.empty()) return std::nullopt;
    const bool sdk = method == DownloadMethod::AzureBlobSdk &&
                     std::find(source.methods.begin(), source.methods.end(), method) != source.methods.end();
    return DownloadRoute{source.source, source.uris, sdk};
}

}  // namespace velmora
