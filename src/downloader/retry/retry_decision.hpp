// RetryDecision: the one place that decides whether a failed attempt is followed by another, and
// after which wait. The attempt loop only asks it.
#pragma once

#include <cstdint>
#include <optional>

#include "errors/download_error.hpp"

namespace velmora {

// What the attempt loop does before its next attempt.
struct RetryStep {
    std::uint32_t shown_attempt = 0;  // the Retrying notice's count (0 after progress)
    std::uint64_t delay_secs = 0;
    bool shows_error = false;  // the notice's message becomes the error's text
};

// Whether any later attempt could end differently: false for a mismatching digest, a
// cancellation and a lasting Other failure.
bool may_retry(const DownloadError& error);

// Counts fruitless failures in a row across one job's attempts.
class RetryDecision {
public:
    // After a failed attempt that gained `bytes_gained` bytes: the wait before the next attempt,
    // or nullopt when the job ends with `error` (not retried, or the failure budget is spent).
    // A breaker refusal always counts as fruitless and waits the breaker's open interval.
    std::optional<RetryStep> after_failure(const DownloadError& error, std::uint64_t bytes_gained);

private:
    std::uint32_t failures_ = 0;
};

}  // namespace velmora
