// --list: the table people read and the JSON scripts parse, from one catalogue.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <sstream>
#include <string>
#include <vector>

#include "cli/catalogue_listing.hpp"

namespace velmora::cli {
namespace {

Velmora580Download record(std::string code, std::string file, std::int64_t size) {
    Velmora580Download d;
    d.application_code = std::move(code);
    d.filename = std::move(file);
    d.product_grpoup = "Velmora 580";
    d.description = "installer";
    d.version = "3.0.28";
    d.size = size;
    return d;
}

// Workstation with both digests and a date, Database with SHA-256 only (white space around it),
// a code outside the product table with a blank digest, a negative size and texts a terminal
// would obey, and a version and a file name in wide characters.
Catalogue sample() {
    Catalogue c;
    c.push_back(record("V580W", "Velmora580_Workstation_3.0.28_x64.exe", 104857600));
    c.back().date = "2026-12-01";
    c.back().hash_sha512 = std::string(128, 'a');
    c.back().hash_sha256 = std::string(64, 'b');
    c.push_back(record("db580", "Velmora580_Database.exe", 3158073));
    c.back().hash_sha256 = " " + std::string(64, 'c') + "\n";
    c.push_back(record("X1\x1b[2J", "evil\x1b]2;owned\x07.exe", -5));
    c.back().version = "1\r2";
    c.back().hash_sha512 = "  ";
    c.push_back(record("V580C", "\xE5\xAE\x89\xE8\xA3\x85.exe", 1));
    c.back().version = "\xE7\x89\x88\xE6\x9C\xAC";  // two wide characters, four columns
    return c;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(CatalogueListing, TableHasAHeaderAndOneAlignedRowPerRecord) {
    const std::string table = catalogue_table(sample());
    const auto lines = lines_of(table);
    ASSERT_EQ(lines.size(), 5u) << table;
    EXPECT_EQ(lines[0],
              "PRODUCT                  CODE    VERSION  DATE            BYTES     MB  DIGEST            FILE");
    EXPECT_EQ(lines[1],
              "Velmora 580 Workstation  V580W   3.0.28   2026-12-01  104857600  100.0  SHA-512, SHA-256  "
              "Velmora580_Workstation_3.0.28_x64.exe");
    EXPECT_EQ(lines[2],
              "Velmora 580 Database     db580   3.0.28   -             3158073    3.0  SHA-256           "
              "Velmora580_Database.exe");
    // Nothing from the catalogue reaches the terminal as a control; a size below 0 counts as 0.
    EXPECT_EQ(lines[3],
              "-                        X1\xEF\xBF\xBD[2J  1\xEF\xBF\xBD"
              "2      -                   0    0.0  none              evil\xEF\xBF\xBD]2;owned\xEF\xBF\xBD.exe");
    // Two wide characters take four columns, and the columns after them stay aligned.
    EXPECT_EQ(lines[4],
              "Velmora 580 Client Only  V580C   \xE7\x89\x88\xE6\x9C\xAC     -                   1    0.0  none    "
              "          \xE5\xAE\x89\xE8\xA3\x85.exe");
    EXPECT_EQ(table.find_first_of("\x1b\x07\r"), std::string::npos);
}

TEST(CatalogueListing, JsonParsesAndHoldsWhatTheCatalogueSays) {
    const Catalogue catalogue = sample();
    const std::string json = catalogue_json(catalogue);
    boost::system::error_code ec;
    const boost::json::value parsed = boost::json::parse(json, ec);
    ASSERT_FALSE(ec) << ec.message() << "\n" << json;
    const boost::json::array& rows = parsed.as_array();
    ASSERT_EQ(rows.size(), catalogue.size());
    const char* products[] = {"Velmora 580 Workstation", "Velmora 580 Database", nullptr, "Velmora 580 Client Only"};
    const double megabytes[] = {100.0, 3.0, 0.0, 0.0};
    const bool sha512[] = {true, false, false, false};
    const bool sha256[] = {true, true, false, false};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        const boost::json::object& o = rows[i].as_object();
        EXPECT_EQ(o.size(), 9u);
        if (products[i] == nullptr) {
            EXPECT_TRUE(o.at("product").is_null());
        } else {
            EXPECT_EQ(o.at("product").as_string(), products[i]);
        }
        EXPECT_EQ(o.at("application_code").as_string(), catalogue[i].application_code);
        EXPECT_EQ(o.at("version").as_string(), catalogue[i].version);
        if (catalogue[i].date) {
            EXPECT_EQ(o.at("date").as_string(), *catalogue[i].date);
        } else {
            EXPECT_TRUE(o.at("date").is_null());
        }
        EXPECT_EQ(o.at("size").to_number<std::int64_t>(), catalogue[i].size > 0 ? catalogue[i].size : 0);
        EXPECT_EQ(o.at("size_mb").to_number<double>(), megabytes[i]);
        EXPECT_EQ(o.at("filename").as_string(), catalogue[i].filename);
        EXPECT_EQ(o.at("sha512").as_bool(), sha512[i]);
        EXPECT_EQ(o.at("sha256").as_bool(), sha256[i]);
    }
    EXPECT_EQ(catalogue_json({}), "[]\n");
}

}  // namespace
}  // namespace velmora::cli
