// The product table and the code-matching rules that tie products to catalogue records.
#include <gtest/gtest.h>

#include "api/products.hpp"

using namespace velmora;

namespace {

// The filename only matters where two records share a code and the test must tell which one came
// back; the others keep the default.
Velmora580Download record_with_code(std::string code, std::string filename = "f") {
    Velmora580Download d;
    d.application_code = std::move(code);
    d.filename = std::move(filename);
    return d;
}

}  // namespace

TEST(Products, TableInListingOrder) {
    const std::pair<const char*, const char*> expected[] = {{"Velmora 580 Workstation", "V580W"},
                                                            {"Velmora 580 Server", "V580S"},
                                                            {"Velmora 580 Client Only", "V580C"},
                                                            {"Velmora 580 Database", "DB580"}};
    // The loop runs over ALL_PRODUCTS and indexes expected with the same i, so a product added to
    // the table needs its row here in the same place.
    for (std::size_t i = 0; i < ALL_PRODUCTS.size(); ++i) {
        EXPECT_EQ(display_name(ALL_PRODUCTS[i]), expected[i].first);
        EXPECT_EQ(code(ALL_PRODUCTS[i]), expected[i].second);
    }
}

TEST(Products, CodesMatchFoldsOnlyAsciiLettersAndTrimsNothing) {
    struct Case {
        std::string application_code;
        const char* product_code;
        bool match;
    };
    // Folding by flipping bit 0x20 on any byte would wrongly join '@' (0x40) with '`' (0x60), and
    // the final bytes 0x97 and 0xB7 of the two UTF-8 signs. The explicit length 5 keeps the NUL in
    // the string; without it the constructor would stop at "V580" and repeat an earlier row.
    for (const Case& c :
         {Case{"V580W", "V580W", true}, Case{"v580w", "V580W", true}, Case{"v580W", "V580W", true},
          Case{"dB580", "DB580", true}, Case{"V580W ", "V580W", false}, Case{" V580W", "V580W", false},
          Case{"V580", "V580W", false}, Case{"", "V580W", false}, Case{"V580S", "V580W", false},
          Case{"@580W", "`580W", false},  // differ by 0x20 but are not letters
          Case{"V580\xC3\x97", "V580\xC3\xB7", false}, Case{std::string("V580\0", 5), "V580W", false}}) {
        EXPECT_EQ(codes_match(c.application_code, c.product_code), c.match)
            << '"' << c.application_code << "\" vs " << c.product_code;
    }
}

TEST(Products, AvailableProductsFollowTableOrderNotCatalogueOrder) {
    // The database record comes before the server one here, yet Server is expected first. "V580W "
    // does not match because of its trailing space, so Workstation is not offered.
    Catalogue catalogue{record_with_code("XXXXX"), record_with_code("db580"), record_with_code("V580S"),
                        record_with_code("V580W ")};
    EXPECT_EQ(available_products(catalogue), (std::vector<Product>{Product::Server, Product::Database}));
    EXPECT_TRUE(product_has_download(catalogue, Product::Database));
    EXPECT_FALSE(product_has_download(catalogue, Product::Workstation));

    Catalogue foreign{record_with_code("ABCDE"), record_with_code("V580X")};
    EXPECT_TRUE(available_products(foreign).empty());
    EXPECT_TRUE(available_products({}).empty());
}

TEST(Products, FindDownloadReturnsACopyOfTheFirstMatch) {
    // The first and second records for the server differ in the case of their code: a search that
    // compared exactly would skip "v580s" and return "second".
    Catalogue catalogue{record_with_code("V580W", "ws"), record_with_code("v580s", "first"),
                        record_with_code("V580S", "second")};
    auto found = find_download_for_product(catalogue, Product::Server);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->filename, "first");
    // Changing the result must leave the catalogue as it was, which the next line checks.
    found->filename = "changed";
    EXPECT_EQ(catalogue[1].filename, "first");

    EXPECT_FALSE(find_download_for_product(catalogue, Product::ClientOnly).has_value());
}
