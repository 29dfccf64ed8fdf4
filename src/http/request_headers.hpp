// What both transports send besides the request's own headers: the client's User-Agent (set
// through each transport's own option) and Accept: */* unless the request brings an Accept.
#pragma once

#include <vector>

#include "http/http_client.hpp"

namespace velmora::http::detail {

// The request's headers in order, then Accept: */* when none of them is an Accept.
std::vector<Header> with_default_headers(const std::vector<Header>& headers);

}  // namespace velmora::http::detail
