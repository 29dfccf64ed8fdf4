// The client's error values with the fixed description texts users read after "Network error: ".
// Every transport and every caller that reports a broken body takes its texts from here.
#pragma once

#include <string>
#include <string_view>

#include "http/http_client.hpp"

namespace velmora::http {

HttpError builder_error();
HttpError request_error(std::string_view url);
// request_error, marked unreachable: the name did not resolve or the connection was refused.
HttpError unreachable_error(std::string_view url);
HttpError redirect_error(std::string_view url);
// A redirect from https to http, refused; `location` is where it pointed.
HttpError insecure_redirect_error(std::string_view location);
// A response head larger than MAX_HEAD_BYTES.
HttpError head_too_large_error(std::string_view url);
// "error decoding response body": the body broke off, stalled, fell short or cannot be decoded.
HttpError body_error();
HttpError cancelled_error();

}  // namespace velmora::http
