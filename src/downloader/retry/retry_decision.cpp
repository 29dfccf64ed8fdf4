// The retry decision: which failures are final, the count of fruitless ones and the back-off.
#include "downloader/retry/retry_decision.hpp"

#include <algorithm>

#include "downloader/retry/retry_policy.hpp"
#include "downloader/retry/server_answer.hpp"

namespace velmora {

namespace {

// The wait the server asked for with its answer, capped.
std::optional<std::uint64_t> asked_wait(const DownloadError& error) {
    // `as` yields null for an error of another kind, so only Network failures can carry a wait.
    const auto* n = error.as<DownloadError::Network>();
    if (!n || !n->retry_after_secs) return std::nullopt;
    return std::min(*n->retry_after_secs, RETRY_AFTER_LIMIT_SECS);
}

}  // namespace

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
    // Reached only by a value outside the cases above, which is not retried. With no default
    // label, compilers can warn when a new Kind is left out.
    return false;
}

// A 404 gives true. A 503 gives false unless the error is also marked unreachable or wrong_file,
// so the mirror keeps its retries.
bool mirror_cannot_serve(const DownloadError& error) {
    if (error.kind() == DownloadError::Kind::CircuitOpen) return true;
    const auto* n = error.as<DownloadError::Network>();
    if (!n) return false;
    const bool client_error =
        n->http_status && *n->http_status >= 400 && *n->http_status <= 499 && !is_transient_status(*n->http_status);
    return n->unreachable || n->wrong_file || client_error;
}

bool mirror_failure(const DownloadError& error) {
    return error.kind() == DownloadError::Kind::Network || error.kind() == DownloadError::Kind::CircuitOpen;
}

DownloadError keeps_changing_error(std::uint32_t changes) {
    return DownloadError::final_other("The server's file keeps changing: it changed " + std::to_string(changes) +
                                      " times during the download, so no copy could be finished. Try again later.");
}

// Final failures leave before any counter is touched. Source changes are counted next, ahead of
// the choice of mirror, so a switch does not forget them.
std::optional<RetryStep> RetryDecision::after_failure(const DownloadError& error, std::uint64_t bytes_gained,
                                                      bool another_mirror) {
    if (!may_retry(error)) return std::nullopt;
    // The increment runs only for a source change. With a limit of 3, the first two go on and the
    // third ends the job.
    if (error.is_source_changed() && ++source_changes_ >= RetryPolicy::SOURCE_CHANGE_LIMIT) return std::nullopt;
    if (another_mirror && mirror_failure(error)) {
        std::optional<RetryStep> here;
        // A mirror that cannot serve is left without using its budget. Any other mirror failure is
        // retried here until on_this_mirror returns nullopt.
        if (!mirror_cannot_serve(error)) here = on_this_mirror(error, bytes_gained);
        if (here) return here;
        failures_ = 0;  // the next mirror starts with the whole budget
        return RetryStep{0, 0, true, true};
    }
    return on_this_mirror(error, bytes_gained);
}

// `source_changes_` is never reset, so this test agrees with the one that ended the job in
// after_failure.
DownloadError RetryDecision::ending_error(DownloadError error) const {
    if (source_changes_ >= RetryPolicy::SOURCE_CHANGE_LIMIT) return keeps_changing_error(source_changes_);
    return error;
}

std::optional<RetryStep> RetryDecision::on_this_mirror(const DownloadError& error, std::uint64_t bytes_gained) {
    // Handled before the gained bytes are looked at, so a refusal never resets the count.
    if (error.kind() == DownloadError::Kind::CircuitOpen) {
        if (++failures_ > RetryPolicy::FAILURE_LIMIT) return std::nullopt;
        return RetryStep{failures_, RetryPolicy::CIRCUIT_OPEN_DELAY_SECS, false};
    }
    // Progress restores the whole budget: the next fruitless failure counts as the first again.
    if (bytes_gained > 0) {
        failures_ = 0;
        return RetryStep{0, asked_wait(error).value_or(RetryPolicy::FIRST_DELAY_SECS), true};
    }
    // The back-off takes the count before this failure. Four fruitless failures in a row wait 1,
    // 2, 4 and 8 seconds unless the server named a wait, and the fifth gives nullopt. Breaker
    // refusals share the counter, so one refusal makes the next back-off 2 seconds.
    const std::uint32_t before = failures_++;
    if (failures_ > RetryPolicy::FAILURE_LIMIT) return std::nullopt;
    return RetryStep{failures_, asked_wait(error).value_or(RetryPolicy::backoff_secs(before)), true};
}

}  // namespace velmora
