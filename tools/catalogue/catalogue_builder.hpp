// Turns manifest entries and the installer files beside them into catalogue records.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "api/record.hpp"
#include "common/result.hpp"
#include "manifest.hpp"

namespace velmora::tools {

// Checks every entry (known product code, plain and unique file name, readable regular file),
// hashes the files and builds one record per entry in manifest order. The download URL of each
// file is base_url + the percent-encoded file name, in uri_azure_us1, and for the database
// product also in uri_tv1 so that both of its sources work.
Result<Catalogue, std::string> build_catalogue(const std::vector<ManifestEntry>& entries,
                                               const std::filesystem::path& installer_dir, std::string_view base_url);

}  // namespace velmora::tools
