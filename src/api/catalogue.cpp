// The catalogue fetch over the shared HTTP client; no retry and no partial catalogue.
#include "api/catalogue.hpp"

#include <string>

#include "http/errors.hpp"
#include "http/http_client.hpp"

namespace velmora {

namespace {

// "error decoding response body: catalogue larger than 16 MiB": the limit, named.
http::HttpError too_large_error() {
    http::HttpError e = http::body_error();
    e.description += ": catalogue larger than " + std::to_string(MAX_CATALOGUE_BYTES >> 20) + " MiB";
    return e;
}

// The whole body, refused as soon as it is known to pass the limit (from its announced length,
// or while it arrives).
boost::asio::awaitable<Result<std::string, http::HttpError>> read_body(http::Response& response) {
    const auto& length = response.head().content_length;
    if (length && *length > MAX_CATALOGUE_BYTES) co_return fail(too_large_error());
    std::string body;
    for (;;) {
        auto piece = co_await response.read();
        if (!piece) co_return fail(std::move(piece.error()));
        if (piece->empty()) co_return body;
        if (piece->size() > MAX_CATALOGUE_BYTES - body.size()) co_return fail(too_large_error());
        body += *piece;
    }
}

}  // namespace

boost::asio::awaitable<Result<Catalogue, DownloadError>> fetch_downloads(http::HttpClient& client,
                                                                         std::string_view base_url) {
    std::string url(base_url);
    url += DOWNLOADS_PATH;

    http::Request request{http::Method::Get, url, {}};
    auto response = co_await client.send(std::move(request));
    if (!response) co_return fail(DownloadError::network(response.error().description));
    if (auto status = http::status_error((*response)->head())) {
        co_return fail(DownloadError::network(status->description));
    }
    auto body = co_await read_body(**response);
    if (!body) co_return fail(DownloadError::network(body.error().description));

    // The decoder's detail is for diagnostics only; users read the client's body description.
    auto catalogue = decode_catalogue(*body);
    if (!catalogue) co_return fail(DownloadError::network(http::body_error().description));
    co_return std::move(*catalogue);
}

}  // namespace velmora
