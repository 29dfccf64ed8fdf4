// A response whose transport buffers the body pieces it receives for the reader to take: read()
// takes what is there and otherwise waits for it through wait_readable(). Shared by both
// transports.
#pragma once

#include <deque>
#include <optional>
#include <string>

#include "http/http_client.hpp"

namespace velmora::http::detail {

// What a reader takes from a transfer's buffered pieces (called under the transfer's lock): the
// oldest piece, else the clean end (an empty piece) or the failure once the transfer finished,
// else nothing.
std::optional<Result<std::string, HttpError>> take_piece(std::deque<std::string>& pieces, bool finished,
                                                         const std::optional<HttpError>& failure);

class BufferedResponse : public Response {
public:
    asio::awaitable<Result<std::string, HttpError>> read() final;

protected:
    // The next piece, the clean end (an empty piece) or the failure, when one is there; nothing
    // while the reader has to wait.
    virtual std::optional<Result<std::string, HttpError>> try_take() = 0;
};

}  // namespace velmora::http::detail
