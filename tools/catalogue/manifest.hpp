// The installer manifest read by velmora-catalogue: one "[file name]" section per installer with
// its product code, version, group, description and optional date.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace velmora::tools {

struct ManifestEntry {
    std::string filename;
    std::string code;
    std::string version;
    std::string group;
    std::string description;
    std::optional<std::string> date;
    int line = 0;  // line of the "[file name]" header, for error messages
};

// Parses the whole manifest. The error names the line and what is wrong with it.
Result<std::vector<ManifestEntry>, std::string> parse_manifest(std::string_view text);

}  // namespace velmora::tools
