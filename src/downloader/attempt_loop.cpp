// The attempt loop: counts fruitless failures, resets on progress, waits 1/2/4/8 s (30 s after
// a breaker refusal) and gives up after the fifth fruitless failure in a row.
#include "downloader/attempt_loop.hpp"

#include <optional>
#include <string>

#include "downloader/retry/retry_policy.hpp"
#include "downloader/retry/sleep_or_cancel.hpp"

namespace velmora {

boost::asio::awaitable<Result<void, DownloadError>> run_attempts(AttemptFn attempt, ProgressPublisher progress,
                                                                 CancellationToken job_token,
                                                                 std::chrono::nanoseconds retry_second) {
    std::uint32_t failures = 0;
    for (;;) {
        const std::uint64_t progress_mark = progress.current().bytes_done;
        auto r = co_await attempt();
        if (r) co_return r;
        DownloadError e = std::move(r.error());
        if (!e.is_retryable()) co_return fail(std::move(e));

        std::uint32_t shown = 0;
        std::uint64_t delay_secs = 0;
        std::optional<std::string> message;  // nullopt: the snapshot's message stays
        switch (e.kind()) {
            case DownloadError::Kind::HashMismatch:
            case DownloadError::Kind::NoValidUri:
            case DownloadError::Kind::Cancelled: co_return fail(std::move(e));
            case DownloadError::Kind::CircuitOpen:
                if (++failures > RetryPolicy::FAILURE_LIMIT) co_return fail(std::move(e));
                shown = failures;
                delay_secs = RetryPolicy::CIRCUIT_OPEN_DELAY_SECS;
                break;
            default:
                if (progress.current().bytes_done > progress_mark) {
                    failures = 0;
                    shown = 0;
                    delay_secs = RetryPolicy::FIRST_DELAY_SECS;
                } else {
                    const std::uint32_t before = failures++;
                    if (failures > RetryPolicy::FAILURE_LIMIT) co_return fail(std::move(e));
                    shown = failures;
                    delay_secs = RetryPolicy::backoff_secs(before);
                }
                message = e.display();
                break;
        }

        ProgressSnapshot notice = progress.current();
        notice.status = DownloadStatus::retrying(shown, delay_secs);
        if (message) notice.message = std::move(message);
        progress.publish(std::move(notice));

        if (auto w = co_await sleep_or_cancel(retry_second * static_cast<std::int64_t>(delay_secs), job_token); !w) {
            co_return w;
        }
    }
}

}  // namespace velmora
