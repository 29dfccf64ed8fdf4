// The transport-independent parts of a response: header look-up and whole-body reads.
#include <algorithm>

#include "common/ascii.hpp"
#include "http/http_client.hpp"

namespace velmora::http {

std::optional<std::string_view> ResponseHead::header(std::string_view name) const {
    for (const auto& h : headers) {
        // The first match wins when a name repeats; the view points into this head's storage and
        // must not outlive it.
        if (ascii_iequals(h.name, name)) return std::string_view(h.value);
    }
    return std::nullopt;
}

asio::awaitable<Result<std::string, HttpError>> Response::read_all() {
    std::string body;
    for (;;) {
        auto piece = co_await read();
        // A failure midway discards the pieces gathered so far.
        if (!piece) co_return fail(std::move(piece.error()));
        // An empty piece marks the end, so a body without data yields an empty string.
        if (piece->empty()) co_return body;
        if (body.empty()) {
            body = std::move(*piece);
        } else {
            body += *piece;
        }
    }
}

}  // namespace velmora::http
