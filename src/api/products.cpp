// The constant product table and the rule that ties products to catalogue records.
#include "api/products.hpp"

#include <algorithm>

#include "common/ascii.hpp"

namespace velmora {
namespace {

// Keeps each product's display name and code together in one switch, and finds a product's
// catalogue record by comparing codes. The availability check and the record lookup share one
// search, so they agree on which products can be downloaded. Where several records carry the same
// code, the first in catalogue order wins.
struct ProductInfo {
    std::string_view display_name;
    std::string_view code;
};

constexpr ProductInfo info(Product p) {
    switch (p) {
        case Product::Workstation: return {"Velmora 580 Workstation", "V580W"};
        case Product::Server: return {"Velmora 580 Server", "V580S"};
        case Product::ClientOnly: return {"Velmora 580 Client Only", "V580C"};
        case Product::Database: return {"Velmora 580 Database", "DB580"};
    }
    // Reached only by a value outside the enum. Its empty code can never match a record, because
    // codes_match demands five bytes.
    return {"", ""};
}

constexpr std::size_t CODE_LENGTH = 5;

}  // namespace

std::string_view display_name(Product p) { return info(p).display_name; }

std::string_view code(Product p) { return info(p).code; }

bool codes_match(std::string_view application_code, std::string_view product_code) {
    if (application_code.size() != CODE_LENGTH || product_code.size() != CODE_LENGTH) return false;
    // Only A-Z are folded: other bytes, including non-ASCII UTF-8, compare as they are.
    return ascii_iequals(application_code, product_code);
}

namespace {

Catalogue::const_iterator first_match(const Catalogue& catalogue, Product p) {
    return std::find_if(catalogue.begin(), catalogue.end(),
                        [p](const Velmora580Download& d) { return codes_match(d.application_code, code(p)); });
}

}  // namespace

bool product_has_download(const Catalogue& catalogue, Product p) {
    return first_match(catalogue, p) != catalogue.end();
}

std::vector<Product> available_products(const Catalogue& catalogue) {
    std::vector<Product> products;
    // Walking the fixed table keeps the result in table order and free of duplicates, whatever the
    // order of the catalogue.
    for (Product p : ALL_PRODUCTS) {
        if (product_has_download(catalogue, p)) products.push_back(p);
    }
    return products;
}

std::optional<Velmora580Download> find_download_for_product(const Catalogue& catalogue, Product p) {
    auto it = first_match(catalogue, p);
    if (it == catalogue.end()) return std::nullopt;
    // Returns a copy, so the result stays valid after the catalogue is gone.
    return *it;
}

}  // namespace velmora
