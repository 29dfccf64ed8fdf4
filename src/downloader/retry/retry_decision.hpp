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
// unlikely to help: its breaker is open, its name does not resolve, it refuses connections, it
// answered with a client error (4xx) other than 408 and 429 (answers to wait on), or what it
// serves is not the catalogue's file.
bool mirror_cannot_serve(const DownloadError& error);

// Whether the failure lies with the mirror at all: Network failures and breaker refusals. A
// local fault (the disk, a file another program holds) is never a reason to leave a mirror.
bool mirror_failure(const DownloadError& error);

// The failure that ends a job whose server file changed SOURCE_CHANGE_LIMIT times.
DownloadError keeps_changing_error(std::uint32_t changes);

// Counts fruitless failures in a row across one job's attempts.
class RetryDecision {
public:
    // After a failed attempt that gained `bytes_gained` bytes: the wait before the next attempt,
    // or nullopt when the job ends (with ending_error(error)): not retried, the failure budget is
    // spent, or the server's file changed SOURCE_CHANGE_LIMIT times. A breaker refusal always
    // counts as fruitless and waits the breaker's open interval; a Retry-After the server sent is
    // waited instead of the back-off (up to RETRY_AFTER_LIMIT_SECS). With `another_mirror`, a
    // failure the mirror cannot mend (mirror_cannot_serve) and a budget spent on the mirror's own
    // failures move on to that mirror instead, with a fresh budget; a failure no attempt can mend
    // and a budget spent on local faults still end the job.
    std::optional<RetryStep> after_failure(const DownloadError& error, std::uint64_t bytes_gained,
                                           bool another_mirror = false);
    // What the job ends with once after_failure said no more: `error`, or keeps_changing_error.
    DownloadError ending_error(DownloadError error) const;

private:
    // The retry policy on the mirror in use: nullopt when its budget is spent.
    std::optional<RetryStep> on_this_mirror(const DownloadError& error, std::uint64_t bytes_gained);

    std::uint32_t failures_ = 0;
    std::uint32_t source_changes_ = 0;
};

}  // namespace velmora
