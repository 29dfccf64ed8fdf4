// The catalogue fetch over the shared HTTP client; no retry and no partial catalogue.
#include "api/catalogue.hpp"

#include <string>

#include "http/http_client.hpp"

namespace velmora {

boost::asio::awaitable<Result<Catalogue, DownloadError>> fetch_downloads(std::string_view base_url) {
    std::string url(base_url);
    url += DOWNLOADS_PATH;
    http::HttpClient& client = http::shared_http_client();

    http::Request request{http::Method::Get, url, {}};
    auto response = co_await client.send(std::move(request));
    if (!response) co_return fail(DownloadError::network(response.error().description));
    if (auto status = http::status_error((*response)->head())) {
        co_return fail(DownloadError::network(status->description));
    }
    auto body = co_await (*response)->read_all();
    if (!body) co_return fail(DownloadError::network(body.error().description));

    // The decoder's detail is for diagnostics only; users read the client's body description.
    auto catalogue = decode_catalogue(*body);
    if (!catalogue) co_return fail(DownloadError::network("error decoding response body"));
    co_return std::move(*catalogue);
}

}  // namespace velmora
