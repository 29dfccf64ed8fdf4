// The fixed table of the four products and how products are matched to catalogue entries.
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "api/record.hpp"

namespace velmora {

enum class Product { Workstation, Server, ClientOnly, Database };

inline constexpr std::array<Product, 4> ALL_PRODUCTS{Product::Workstation, Product::Server, Product::ClientOnly,
                                                     Product::Database};

std::string_view display_name(Product p);
std::string_view code(Product p);

// True when application_code is exactly 5 bytes and equals code with ASCII letters folded.
bool codes_match(std::string_view application_code, std::string_view product_code);
bool product_has_download(const Catalogue& catalogue, Product p);
std::vector<Product> available_products(const Catalogue& catalogue);
std::optional<Velmora580Download> find_download_for_product(const Catalogue& catalogue, Product p);

}  // namespace velmora
