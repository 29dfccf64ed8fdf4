// The two listings. Cells are measured in terminal columns, so a wide character in a file name
// keeps the table aligned; strings go into the JSON through Boost.JSON's own escaping.
#include "cli/catalogue_listing.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/string_view.hpp>

#include <algorithm>
#include <array>
#include <vector>

#include "api/products.hpp"
#include "common/ascii.hpp"
#include "common/printable_text.hpp"
#include "tui/text_width.hpp"
#include "wizard/display_text.hpp"

namespace velmora::cli {
namespace {

// Turns a catalogue into text in two separate ways that share the same small readers of a record,
// so product name, size and digests are worked out once for both. For the table, each record first
// becomes a row of finished cells, and lines are put together only when the widest cell of each
// column is known. The JSON is appended record by record in a single pass, with strings escaped
// rather than made printable.
constexpr std::size_t COLUMNS = 8;
using Row = std::array<std::string, COLUMNS>;
// HEADER, RIGHT and the cells in row_of are matched by position alone, so a column moved or added
// in one must be moved or added in all three.
constexpr std::array<std::string_view, COLUMNS> HEADER{"PRODUCT", "CODE", "VERSION", "DATE",
                                                       "BYTES",   "MB",   "DIGEST",  "FILE"};
// Numbers are aligned to the right.
constexpr std::array<bool, COLUMNS> RIGHT{false, false, false, false, true, true, false, false};
constexpr std::string_view GAP = "  ";
constexpr std::string_view NONE = "-";

// The catalogue counts a size that is not above 0 as 0.
std::int64_t size_of(const Velmora580Download& d) { return d.size > 0 ? d.size : 0; }

std::string digests_of(const Velmora580Download& d) {
    const bool sha512 = is_published(d.hash_sha512);
    const bool sha256 = is_published(d.hash_sha256);
    if (sha512 && sha256) return "SHA-512, SHA-256";
    if (sha512) return "SHA-512";
    if (sha256) return "SHA-256";
    return "none";
}

std::string cell(std::string_view text) { return text.empty() ? std::string(NONE) : printable_text(text); }

Row row_of(const Velmora580Download& d) {
    return Row{cell(product_name_of(d)),   cell(d.application_code),   cell(d.version), cell(d.date.value_or("")),
               std::to_string(size_of(d)), megabytes_text(size_of(d)), digests_of(d),   cell(d.filename)};
}

std::string json_string(std::string_view s) { return boost::json::serialize(boost::json::string_view(s)); }

// An absent value becomes a bare null, while a present but empty one stays a quoted empty string.
std::string json_string_or_null(const std::optional<std::string>& s) { return s ? json_string(*s) : "null"; }

}  // namespace

std::string product_name_of(const Velmora580Download& record) {
    for (const Product p : ALL_PRODUCTS) {
        if (codes_match(record.application_code, code(p))) return std::string(display_name(p));
    }
    return {};
}

bool is_published(const std::optional<std::string>& digest) { return digest && !ascii_trim(*digest).empty(); }

std::string catalogue_table(const Catalogue& catalogue) {
    // The header is row 0 and is measured with the rest, so a column is never narrower than its
    // title: BYTES keeps 5 columns even when each size is 0.
    std::vector<Row> rows(1);
    std::copy(HEADER.begin(), HEADER.end(), rows.front().begin());
    for (const Velmora580Download& d : catalogue) rows.push_back(row_of(d));
    std::array<std::size_t, COLUMNS> widths{};
    for (const Row& r : rows) {
        for (std::size_t c = 0; c < COLUMNS; ++c) widths[c] = std::max(widths[c], tui::text_width(r[c]));
    }
    std::string out;
    for (const Row& r : rows) {
        std::string line;
        for (std::size_t c = 0; c < COLUMNS; ++c) {
            // Cannot wrap below zero, because widths[c] is the maximum over these same rows. With
            // width 5, the cell "42" gets 3 spaces, put in front in a right-aligned column.
            const std::string pad(widths[c] - tui::text_width(r[c]), ' ');
            if (c > 0) line += GAP;
            // The last column gets no padding, so lines do not end in spaces.
            line += RIGHT[c] ? pad + r[c] : r[c] + (c + 1 < COLUMNS ? pad : "");
        }
        out += line + "\n";
    }
    return out;
}

std::string catalogue_json(const Catalogue& catalogue) {
    std::string out = "[";
    for (std::size_t i = 0; i < catalogue.size(); ++i) {
        const Velmora580Download& d = catalogue[i];
        const std::string product = product_name_of(d);
        // The comma goes before each object but the first, which leaves none after the last.
        out += i == 0 ? "\n  {" : ",\n  {";
        out += "\"product\": " + (product.empty() ? std::string("null") : json_string(product));
        out += ", \"application_code\": " + json_string(d.application_code);
        out += ", \"version\": " + json_string(d.version);
        out += ", \"date\": " + json_string_or_null(d.date);
        out += ", \"size\": " + std::to_string(size_of(d));
        // Written without quotes, so the text of megabytes_text has to be a valid JSON number.
        out += ", \"size_mb\": " + megabytes_text(size_of(d));
        out += ", \"filename\": " + json_string(d.filename);
        out += ", \"sha512\": " + std::string(is_published(d.hash_sha512) ? "true" : "false");
        out += ", \"sha256\": " + std::string(is_published(d.hash_sha256) ? "true" : "false");
        out += "}";
    }
    out += catalogue.empty() ? "]\n" : "\n]\n";
    return out;
}

}  // namespace velmora::cli
