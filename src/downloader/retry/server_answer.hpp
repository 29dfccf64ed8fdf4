// What an error status from a download server means for the next attempt: the Network failure
// it becomes, with the wait the server asked for, and whether it is an answer to wait on rather
// than a sign that the mirror cannot serve the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "errors/download_error.hpp"
#include "http/http_client.hpp"

namespace velmora {

// The longest Retry-After the attempt loop honours; a longer one is cut to this.
inline constexpr std::uint64_t RETRY_AFTER_LIMIT_SECS = 60;

// 408 (Request Timeout) and 429 (Too Many Requests): the server is there and will serve the
// file, later.
bool is_transient_status(int status);

// A Retry-After value in delta-seconds ("120"), trimmed; nullopt for anything else (an HTTP
// date is not used: the server's clock says nothing reliable about ours).
std::optional<std::uint64_t> retry_after_secs(std::optional<std::string_view> value);

// The Network failure for a head whose status is 400..599: the transport's text, the status and
// the server's Retry-After.
DownloadError status_failure(const http::ResponseHead& head);

}  // namespace velmora
