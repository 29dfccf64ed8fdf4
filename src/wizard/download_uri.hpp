// Which URI of a catalogue record a download source uses, and which download methods accept
// a URI.
#pragma once

#include <optional>
#include <string_view>

#include "api/record.hpp"
#include "wizard/wizard_state.hpp"

namespace velmora {

// Host-name suffix of Azure Blob Storage account endpoints (<account>.blob.core.windows.net).
inline constexpr std::string_view AZURE_BLOB_HOST_SUFFIX = ".blob.core.windows.net";
static_assert(AZURE_BLOB_HOST_SUFFIX.size() == 22);

// True for text beginning with "https://" or "http://" (case-sensitive).
bool is_http_url(std::string_view text);

// uri_tv1, trimmed, for a record of the database product, when it is an http(s) URL.
std::optional<std::string_view> talvane_uri(const Velmora580Download& record);

// The trimmed URI a source downloads from; views into the record's fields.
std::optional<std::string_view> uri_for_source(const Velmora580Download& record, DownloadSource source);

bool method_accepts_uri(DownloadMethod method, std::string_view uri);

}  // namespace velmora
