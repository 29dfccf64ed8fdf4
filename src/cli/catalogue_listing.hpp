// --list: the catalogue as a table for people and as one JSON array for scripts, with the same
// facts in both: product name, application code, version, date, size in bytes and in MB, file
// name, and which digests are published.
#pragma once

#include <optional>
#include <string>

#include "api/record.hpp"

namespace velmora::cli {

// The display name of the product the record is for; empty for a code outside the product table.
std::string product_name_of(const Velmora580Download& record);

// Whether the catalogue publishes a digest in this field: present and not only white space.
bool is_published(const std::optional<std::string>& digest);

// A header row and one row per record, in catalogue order, columns aligned; every text from the
// catalogue made printable. Ends with a line feed.
std::string catalogue_table(const Catalogue& catalogue);

// One JSON array, one object per record in catalogue order: "product" (null outside the product
// table), "application_code", "version", "date" (null when absent), "size", "size_mb" (one
// decimal, as the table shows it), "filename", "sha512" and "sha256" (true when published).
// Ends with a line feed.
std::string catalogue_json(const Catalogue& catalogue);

}  // namespace velmora::cli
