// run_attempts: the loop that repeats whole attempts after retryable failures, with back-off,
// publishing a Retrying notice before each wait.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/result.hpp"
#include "downloader/mirror/mirror_cursor.hpp"
#include "downloader/progress/progress_channel.hpp"
#include "errors/download_error.hpp"
#include "runtime/cancellation.hpp"

namespace velmora {

// How one attempt ended, and how many bytes of the file it added to the part files on the way
// (what tells a fruitless failure from one that made progress).
struct AttemptOutcome {
    Result<void, DownloadError> result;
    std::uint64_t bytes_gained = 0;
};

using AttemptFn = std::function<boost::asio::awaitable<AttemptOutcome>()>;

// Runs `attempt` until it succeeds, RetryDecision ends the job, or the job is cancelled.
// `retry_second` is the real length of one second of delay. `mirrors` (null: no cursor) is the
// job's cursor: when RetryDecision moves on to the next mirror, the cursor advances, the
// change is published as the snapshot's message and the next attempt follows at once; the job
// ends with the last mirror's error.
boost::asio::awaitable<Result<void, DownloadError>> run_attempts(
    AttemptFn attempt, ProgressPublisher progress, CancellationToken job_token,
    std::chrono::nanoseconds retry_second = std::chrono::seconds(1), std::shared_ptr<MirrorCursor> mirrors = nullptr);

}  // namespace velmora
