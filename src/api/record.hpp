// One catalogue entry (Velmora580Download) and the strict decoder of the catalogue array.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace velmora {

struct Velmora580Download {
    std::string application_code;
    std::string filename;
    std::string product_grpoup;
    std::string description;
    std::optional<std::string> date;
    std::int64_t size = 0;
    std::string version;
    std::optional<std::string> uri_azure_us1;
    std::optional<std::string> uri_azure_us2;
    std::optional<std::string> uri_azure_us3;
    std::optional<std::string> uri_azure_eu1;
    std::optional<std::string> uri_azure_eu2;
    std::optional<std::string> uri_azure_eu3;
    std::optional<std::string> uri_tv1;
    std::optional<std::string> uri_tv2;
    std::optional<std::string> uri_tv3;
    std::optional<std::string> hash_sha512;
    std::optional<std::string> hash_sha256;

    bool operator==(const Velmora580Download&) const = default;
};

using Catalogue = std::vector<Velmora580Download>;

// Decodes a whole catalogue body: optional white space, one JSON array of records, optional
// white space. Any bad record fails the whole catalogue; the error text is a detail for
// diagnostics only (users see "error decoding response body").
Result<Catalogue, std::string> decode_catalogue(std::string_view body);

}  // namespace velmora
