// Validation and hashing behind velmora-catalogue.
#include "catalogue_builder.hpp"

#include <map>

#include "api/products.hpp"
#include "common/ascii.hpp"
#include "download_url.hpp"
#include "file_digest.hpp"

namespace velmora::tools {
namespace {

std::string at_entry(const ManifestEntry& e, std::string_view what) {
    return "manifest line " + std::to_string(e.line) + " [" + e.filename + "]: " + std::string(what);
}

std::string known_codes() {
    std::string out;
    for (const auto p : ALL_PRODUCTS) {
        if (!out.empty()) out += ", ";
        out += code(p);
    }
    return out;
}

// Exact comparison against the codes of ALL_PRODUCTS, so a code in a different case is unknown.
bool is_known_code(std::string_view c) {
    for (const auto p : ALL_PRODUCTS) {
        if (code(p) == c) return true;
    }
    return false;
}

// The downloader saves under the final component of the name; a name with directory parts would
// land somewhere other than the mirror serves it from, and Windows clients also split at '\' and
// drive prefixes.
bool is_plain_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (const char ch : name) {
        if (ch == '/' || ch == '\\' || ch == ':' || static_cast<unsigned char>(ch) < 0x20) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Works in two passes: the first checks each entry without touching the disk, the second hashes. A
// mistake in the last section therefore shows before any time goes into reading large files. The
// first error ends the build, and no partial catalogue is returned.
Result<Catalogue, std::string> build_catalogue(const std::vector<ManifestEntry>& entries,
                                               const std::filesystem::path& installer_dir, std::string_view base_url) {
    if (!is_valid_base_url(base_url)) {
        return fail("base URL must start with http:// or https://, name a host and end with \"/\"; got \"" +
                    std::string(base_url) + "\"");
    }

    // Names that differ only in case collide in a Windows save directory, so they count as one.
    std::map<std::string, const ManifestEntry*> seen;
    for (const auto& e : entries) {
        if (!is_known_code(e.code)) {
            return fail(at_entry(e, "unknown product code '" + e.code + "' (known: " + known_codes() + ")"));
        }
        if (!is_plain_file_name(e.filename)) {
            return fail(at_entry(e, "file name must be a plain name without directory parts"));
        }
        const auto [it, inserted] = seen.emplace(ascii_lower(e.filename), &e);
        if (!inserted) {
            return fail(
                at_entry(e, "duplicate file name (also at manifest line " + std::to_string(it->second->line) + ")"));
        }
    }

    Catalogue out;
    out.reserve(entries.size());
    for (const auto& e : entries) {
        // The first pass has refused separators and "..", so this join cannot leave installer_dir.
        auto digests = digest_file(installer_dir / e.filename);
        if (!digests) return fail(at_entry(e, digests.error()));
        // The record holds a signed size; without this check the cast below would turn such a
        // count negative.
        if (digests->size > static_cast<std::uint64_t>(INT64_MAX)) {
            return fail(at_entry(e, "file too large"));
        }
        Velmora580Download r;
        r.application_code = e.code;
        r.filename = e.filename;
        r.product_grpoup = e.group;
        r.description = e.description;
        r.date = e.date;
        r.size = static_cast<std::int64_t>(digests->size);
        r.version = e.version;
        const std::string uri = std::string(base_url) + percent_encode(e.filename);
        r.uri_azure_us1 = uri;
        if (e.code == code(Product::Database)) r.uri_tv1 = uri;
        r.hash_sha512 = std::move(digests->sha512);
        r.hash_sha256 = std::move(digests->sha256);
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace velmora::tools
