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
    // Go on with the job's next mirror at once (no wait, no notice of a retry): set only when
    // the caller said another mirror follows the one that failed.
    bool next_mirror = false;
};

// Whether any later attempt could end differently: false for a mismatching digest, a
// cancellation and a lasting Other failure.
bool may_retry(const DownloadError& error);

// Whether the failure says the mirror itself cannot serve the file, so that trying it again is
// unlikely to help: its breaker is open, its name does not resolve, it refuses connections, or
// it answered with a client error (4xx).
bool mirror_cannot_serve(const DownloadError& error);

// Counts fruitless failures in a row across one job's attempts.
class RetryDecision {
public:
    // After a failed attempt that gained `bytes_gained` bytes: the wait before the next attempt,
    // or nullopt when the job ends with `error` (not retried, or the failure budget is spent).
    // A breaker refusal always counts as fruitless and waits the breaker's open interval.
    // With `another_mirror`, a failure the mirror cannot mend (mirror_cannot_serve) and a spent
    // failure budget move on to that mirror instead, with a fresh budget; a failure no attempt
    // can mend still ends the job.
    std::optional<RetryStep> after_failure(const DownloadError& error, std::uint64_t bytes_gained,
                                           bool another_mirror = false);

private:
    // The retry policy on the mirror in use: nullopt when its budget is spent.
    std::optional<RetryStep> on_this_mirror(const DownloadError& error, std::uint64_t bytes_gained);

    std::uint32_t failures_ = 0;
};

}  // namespace velmora
