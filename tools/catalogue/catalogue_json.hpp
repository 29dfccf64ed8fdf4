// Writes catalogue records as the JSON array the download service answers with: every record
// carries all 18 keys in field order, absent optional texts as null.
#pragma once

#include <string>
#include <string_view>

#include "api/record.hpp"

namespace velmora::tools {

// A JSON string literal (quotes included) for UTF-8 text.
std::string json_string(std::string_view text);

std::string encode_catalogue(const Catalogue& catalogue);

}  // namespace velmora::tools
