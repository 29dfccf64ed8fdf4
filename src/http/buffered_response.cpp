// The read loop over a transport's buffered body pieces.
#include "http/buffered_response.hpp"

#include "http/errors.hpp"

namespace velmora::http::detail {

std::optional<Result<std::string, HttpError>> take_piece(std::deque<std::string>& pieces, bool finished,
                                                         const std::optional<HttpError>& failure) {
    if (!pieces.empty()) {
        std::string piece = std::move(pieces.front());
        pieces.pop_front();
        return Result<std::string, HttpError>(std::move(piece));
    }
    if (!finished) return std::nullopt;
    if (failure) return Result<std::string, HttpError>(fail(*failure));
    return Result<std::string, HttpError>(std::string());
}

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
