// The read loop over a transport's buffered body pieces.
#include "http/buffered_response.hpp"

#include "http/errors.hpp"

namespace velmora::http::detail {

asio::awaitable<Result<std::string, HttpError>> BufferedResponse::read() {
    // Two rounds: a wait that ends always leaves something to take.
    for (int round = 0; round < 2; ++round) {
        if (auto piece = try_take()) co_return std::move(*piece);
        auto ready = co_await wait_readable();
        if (!ready) co_return fail(std::move(ready.error()));
    }
    if (auto piece = try_take()) co_return std::move(*piece);
    co_return fail(body_error());
}

}  // namespace velmora::http::detail
