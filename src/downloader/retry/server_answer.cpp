// Error statuses as failures, with the server's Retry-After.
#include "downloader/retry/server_answer.hpp"

#include "common/ascii.hpp"

namespace velmora {

// Turns the head of a failed response into a DownloadError, reading its retry-after header as
// plain seconds; RETRY_AFTER_LIMIT_SECS is not applied here, so a longer wait passes through
// uncut.
bool is_transient_status(int status) { return status == 408 || status == 429; }

std::optional<std::uint64_t> retry_after_secs(std::optional<std::string_view> value) {
    if (!value) return std::nullopt;
    return parse_decimal_u64(ascii_trim(*value));
}

DownloadError status_failure(const http::ResponseHead& head) {
    auto e = http::status_error(head);
    // When status_error yields nothing the description is empty, yet status and wait are still
    // handed on.
    return DownloadError::network(e ? std::move(e->description) : std::string(), head.status,
                                  retry_after_secs(head.header("retry-after")));
}

}  // namespace velmora
