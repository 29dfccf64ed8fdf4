// How one catalogue record can be downloaded: the sources it offers, the address each source
// downloads from, and the methods that apply to that address. Built once from the record; the
// wizard only picks from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/record.hpp"

namespace velmora {

enum class DownloadSource : std::uint8_t { AzureBlob = 0, TalvaneServer = 1 };
enum class DownloadMethod : std::uint8_t { Http = 0, AzureBlobSdk = 1 };

std::string_view source_name(DownloadSource s);
std::string_view method_name(DownloadMethod m);

// Host-name suffix of Azure Blob Storage account endpoints (<account>.blob.core.windows.net).
inline constexpr std::string_view AZURE_BLOB_HOST_SUFFIX = ".blob.core.windows.net";

// True for text beginning with "https://" or "http://" (case-sensitive).
bool is_http_url(std::string_view text);

// Whether `method` can fetch `uri`: HTTP any http(s) URL, the Azure Blob SDK only a host of
// Blob Storage.
bool method_accepts_uri(DownloadMethod method, std::string_view uri);

struct SourcePlan {
    DownloadSource source = DownloadSource::AzureBlob;
    // The record's addresses for this source, trimmed, in the order they are tried: the chosen
    // one first, then the record's other usable mirrors in field order (Azure: us1..us3,
    // eu1..eu3, tv1..tv3; Talvane: tv1..tv3), each once. Empty when the record gives the
    // source no usable chosen address.
    std::vector<std::string> uris;
    // The methods offered for this source, HTTP first. The Azure Blob SDK is left out when the
    // first address is not a Blob Storage host; a source without an address keeps both (starting
    // it reports the missing address).
    std::vector<DownloadMethod> methods;

    bool operator==(const SourcePlan&) const = default;
};

struct DownloadPlan {
    // "Microsoft Azure Blob" always; "Talvane Server" too for the database product when its
    // uri_tv1 is usable.
    std::vector<SourcePlan> sources;

    bool operator==(const DownloadPlan&) const = default;
};

DownloadPlan plan_download(const Velmora580Download& record);

// What starting a download from a source with a method really does: the addresses in the order
// the job tries them (the source's `uris`, never empty), and whether the Azure Blob SDK backend
// is used (only where the source offers it: decided by the first address, as the methods are).
struct DownloadRoute {
    DownloadSource source = DownloadSource::AzureBlob;
    std::vector<std::string> uris;
    bool azure_blob_sdk = false;

    bool operator==(const DownloadRoute&) const = default;
};

// Absent when the source has no address.
std::optional<DownloadRoute> route_for(const SourcePlan& source, DownloadMethod method);

}  // namespace velmora
