// run_attempts: the loop that repeats whole attempts after retryable failures, with back-off,
// publishing a Retrying notice before each wait.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>

#include "common/result.hpp"
#include "errors/download_error.hpp"
#include "downloader/progress/progress_channel.hpp"
#include "runtime/cancellation.hpp"

namespace velmora {

using AttemptFn = std::function<boost::asio::awaitable<Result<void, DownloadError>>()>;

// Runs `attempt` until it succeeds, fails with a kind that is not retried, the failure budget
// is spent, or the job is cancelled. `retry_second` is the real length of one second of delay.
boost::asio::awaitable<Result<void, DownloadError>> run_attempts(
    AttemptFn attempt, ProgressSender progress, RepaintHook repaint, CancellationToken job_token,
    std::chrono::nanoseconds retry_second = std::chrono::seconds(1));

}  // namespace velmora
