// The catalogue fetch: one GET of the catalogue service, decoded into the ordered record list.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string_view>

#include "api/record.hpp"
#include "common/result.hpp"
#include "errors/download_error.hpp"
#include "http/http_client.hpp"

namespace velmora {

inline constexpr std::string_view DOWNLOADS_PATH = "api/velmora580publicdownloads/v1/downloads";

// The largest catalogue body taken in: the real one is a few kilobytes, and a server that sends
// more would only fill memory.
inline constexpr std::uint64_t MAX_CATALOGUE_BYTES = 16 << 20;

// GETs base_url + DOWNLOADS_PATH through the given HTTP client. Every failure (request, status
// 400 to 599, body, decoding, a body over MAX_CATALOGUE_BYTES) is a Network error carrying the
// client's description.
boost::asio::awaitable<Result<Catalogue, DownloadError>> fetch_downloads(http::HttpClient& client,
                                                                         std::string_view base_url);

}  // namespace velmora
