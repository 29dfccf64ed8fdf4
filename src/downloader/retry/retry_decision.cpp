// The retry decision: which failures are final, the count of fruitless ones and the back-off.
#include "downloader/retry/retry_decision.hpp"

#include "downloader/retry/retry_policy.hpp"

namespace velmora {

bool may_retry(const DownloadError& error) {
    switch (error.kind()) {
        case DownloadError::Kind::HashMismatch:
        case DownloadError::Kind::Cancelled: return false;
        case DownloadError::Kind::Other: return !error.as<DownloadError::Other>()->lasting;
        case DownloadError::Kind::Network:
        case DownloadError::Kind::Io:
        case DownloadError::Kind::CircuitOpen:
        case DownloadError::Kind::AssemblyFailed: return true;
    }
    return false;
}

bool mirror_cannot_serve(const DownloadError& error) {
    if (error.kind() == DownloadError::Kind::CircuitOpen) return true;
    const auto* n = error.as<DownloadError::Network>();
    return n && (n->unreachable || (n->http_status && *n->http_status >= 400 && *n->http_status <= 499));
}

std::optional<RetryStep> RetryDecision::after_failure(const DownloadError& error, std::uint64_t bytes_gained,
                                                      bool another_mirror) {
    if (!may_retry(error)) return std::nullopt;
    if (another_mirror) {
        std::optional<RetryStep> here;
        if (!mirror_cannot_serve(error)) here = on_this_mirror(error, bytes_gained);
        if (here) return here;
        failures_ = 0;  // the next mirror starts with the whole budget
        return RetryStep{0, 0, true, true};
    }
    return on_this_mirror(error, bytes_gained);
}

std::optional<RetryStep> RetryDecision::on_this_mirror(const DownloadError& error, std::uint64_t bytes_gained) {
    if (error.kind() == DownloadError::Kind::CircuitOpen) {
        if (++failures_ > RetryPolicy::FAILURE_LIMIT) return std::nullopt;
        return RetryStep{failures_, RetryPolicy::CIRCUIT_OPEN_DELAY_SECS, false};
    }
    if (bytes_gained > 0) {
        failures_ = 0;
        return RetryStep{0, RetryPolicy::FIRST_DELAY_SECS, true};
    }
    const std::uint32_t before = failures_++;
    if (failures_ > RetryPolicy::FAILURE_LIMIT) return std::nullopt;
    return RetryStep{failures_, RetryPolicy::backoff_secs(before), true};
}

}  // namespace velmora
