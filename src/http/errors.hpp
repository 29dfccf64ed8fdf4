// The client's error values with the fixed description texts users read after "Network error: ".
#pragma once

#include <string>
#include <string_view>

#include "http/http_client.hpp"

namespace velmora::http {

HttpError builder_error();
HttpError request_error(std::string_view url);
HttpError redirect_error(std::string_view url);
HttpError body_error();
HttpError cancelled_error();

}  // namespace velmora::http
