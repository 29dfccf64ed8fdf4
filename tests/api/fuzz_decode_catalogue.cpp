// libFuzzer entry for the catalogue decoder: any input must decode or fail cleanly, and whatever
// decodes must also be a JSON array of as many elements to a general-purpose JSON parser.
#include <boost/json/parse.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api/record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    auto decoded = velmora::decode_catalogue(body);
    if (!decoded) return 0;
    boost::json::parse_options options;
    options.max_depth = 512;
    boost::json::error_code ec;
    boost::json::value value = boost::json::parse(body, ec, {}, options);
    if (ec || !value.is_array() || value.as_array().size() != decoded->size()) std::abort();
    return 0;
}
