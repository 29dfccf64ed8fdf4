// The attempt loop: asks RetryDecision after each failed attempt, publishes its Retrying notice
// and waits the delay it chose.
#include "downloader/attempt_loop.hpp"

#include "downloader/retry/retry_decision.hpp"
#include "downloader/retry/sleep_or_cancel.hpp"

namespace velmora {

boost::asio::awaitable<Result<void, DownloadError>> run_attempts(AttemptFn attempt, ProgressPublisher progress,
                                                                 CancellationToken job_token,
                                                                 std::chrono::nanoseconds retry_second,
                                                                 std::shared_ptr<MirrorCursor> mirrors) {
    RetryDecision decision;
    for (;;) {
        AttemptOutcome outcome = co_await attempt();
        if (outcome.result) co_return std::move(outcome.result);
        DownloadError e = std::move(outcome.result.error());
        const bool another_mirror = mirrors && mirrors->has_next();
        const std::optional<RetryStep> step = decision.after_failure(e, outcome.bytes_gained, another_mirror);
        if (!step) co_return fail(decision.ending_error(std::move(e)));
        if (step->next_mirror) {
            if (job_token.is_cancelled()) co_return fail(DownloadError::cancelled());
            mirrors->advance(e);
            const MirrorView now = mirrors->view();
            ProgressSnapshot notice = progress.current();
            notice.message = now.notice + ": " + now.reason;
            progress.publish(std::move(notice));
            continue;
        }

        // The notice keeps the figures of the snapshot it replaces; a breaker refusal also keeps
        // its message.
        ProgressSnapshot notice = progress.current();
        notice.status = DownloadStatus::retrying(step->shown_attempt, step->delay_secs);
        if (step->shows_error) notice.message = e.display();
        progress.publish(std::move(notice));

        const auto delay = retry_second * static_cast<std::int64_t>(step->delay_secs);
        if (auto w = co_await sleep_or_cancel(delay, job_token); !w) co_return w;
    }
}

}  // namespace velmora
