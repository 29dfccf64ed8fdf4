// One attempt: probe, plan, resume record and part lengths, one worker task per chunk, throttled
// Downloading snapshots, join in chunk order, then assembly and verification.
#include "downloader/attempt.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include "downloader/assemble/assemble.hpp"
#include "downloader/chunk_plan.hpp"
#include "downloader/chunk_worker/chunk_worker.hpp"
#include "downloader/paths.hpp"
#include "downloader/size_probe.hpp"
#include "downloader/verify/verify.hpp"
#include "runtime/waiter.hpp"

namespace velmora {

using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

using Outcome = Result<void, DownloadError>;

// Collects the workers' outcomes; `all_done` fires when the last one has ended.
struct WorkerJoin {
    explicit WorkerJoin(std::size_t n) : crashes(n), outcomes(n), remaining(n) {}
    std::mutex mutex;
    std::vector<std::exception_ptr> crashes;
    std::vector<std::optional<Outcome>> outcomes;
    std::size_t remaining;
    std::shared_ptr<Waiter> all_done = std::make_shared<Waiter>();

    void finished(std::size_t i, std::exception_ptr e, Outcome r) {
        bool last = false;
        {
            std::lock_guard lock(mutex);
            crashes[i] = e;
            outcomes[i].emplace(std::move(r));
            last = --remaining == 0;
        }
        if (last) all_done->fire();
    }
};

std::vector<ChunkTelemetry> telemetry(const std::vector<ChunkRange>& plan, const std::vector<std::uint64_t>& counters) {
    std::vector<ChunkTelemetry> t;
    t.reserve(plan.size());
    for (std::size_t i = 0; i < plan.size(); ++i) {
        t.push_back({i, counters[i], plan[i].size(), counters[i] >= plan[i].size()});
    }
    return t;
}

ProgressSnapshot phase_snapshot(DownloadStatus::Tag tag, std::uint64_t done, std::uint64_t total) {
    ProgressSnapshot s;
    s.status = DownloadStatus{tag};
    s.bytes_done = done;
    s.bytes_total = total;
    return s;
}

}  // namespace

asio::awaitable<Result<void, DownloadError>> run_attempt(const JobInputs& in) {
    const CancellationToken& job_token = in.controls.token;
    auto cancelled = [] { return Outcome(fail(DownloadError::cancelled())); };

    // 1. Preparation.
    const std::string target = target_file_name(in.record.filename);
    const auto final_path = final_file_path(in.save_dir, target);
    const std::uint64_t catalogue_size = in.record.size > 0 ? static_cast<std::uint64_t>(in.record.size) : 0;

    // 2-3. Size probe.
    auto probe = co_await probe_size(engine_client(in.settings), in.uri, catalogue_size, job_token);
    // 4.
    if (!probe || job_token.is_cancelled()) co_return cancelled();
    const std::uint64_t total = probe->total;
    if (total == 0) co_return fail(DownloadError::other(SIZE_UNKNOWN_MESSAGE));

    // 5. Chunk plan.
    const std::vector<ChunkRange> plan = plan_chunks(total, probe->ranges);
    const auto parts = part_file_paths(in.save_dir, target, plan.size());
    std::vector<std::uint64_t> sizes;
    for (const auto& c : plan) sizes.push_back(c.size());

    // 6. Resume record and part lengths, off the runtime's threads.
    const auto record_path = resume_record_path(in.save_dir, target);
    // Blocking jobs get named function objects: g++ 12 mishandles a lambda temporary that lives
    // across a co_await in the same full-expression.
    auto prepare_files = [record_path, target, total, parts] {
        static_cast<void>(write_resume_record(record_path, target, total));  // ignored on purpose
        return measure_parts(parts);
    };
    auto measured = co_await spawn_blocking(in.runtime.blocking, std::move(prepare_files));
    std::vector<std::uint64_t> counters = measured ? std::move(*measured) : std::vector<std::uint64_t>(plan.size(), 0);
    std::uint64_t bytes_done = 0;
    for (auto c : counters) bytes_done = (std::numeric_limits<std::uint64_t>::max() - bytes_done < c) ? std::numeric_limits<std::uint64_t>::max() : bytes_done + c;

    // 7. First Downloading snapshot.
    auto downloading = [&](double speed, double eta) {
        ProgressSnapshot s = phase_snapshot(DownloadStatus::Tag::Downloading, bytes_done, total);
        s.chunks = telemetry(plan, counters);
        s.speed = speed;
        s.eta_secs = eta;
        publish_progress(in.progress, in.repaint, std::move(s));
    };
    downloading(0.0, std::numeric_limits<double>::infinity());

    // 8. Workers, each a task of its own, all at once.
    CancellationToken attempt_token = job_token.child();
    auto join = std::make_shared<WorkerJoin>(plan.size());
    std::optional<ChunkProgressReceiver> rx;
    {
        auto [tx, receiver] = make_bounded_channel<ChunkProgress>(CHUNK_PROGRESS_CAPACITY);
        rx.emplace(std::move(receiver));
        ChunkWorkerEnv env{in.runtime.blocking, &engine_client(in.settings), &engine_breaker(in.settings),
                           in.settings.report_interval, in.settings.pause_poll_interval};
        for (std::size_t i = 0; i < plan.size(); ++i) {
            ChunkWorkerInputs wi{in.uri, parts[i], tx, in.controls.paused, in.controls.resume,
                                 attempt_token, i, plan[i].start, plan[i].end};
            asio::co_spawn(asio::make_strand(in.runtime.executor), run_chunk_worker(std::move(wi), env),
                           [join, i](std::exception_ptr e, Outcome r) { join->finished(i, e, std::move(r)); });
        }
    }  // the attempt's own sender is gone: the channel closes with the last worker
    const auto transfer_start = Clock::now();
    auto last_publication = transfer_start;

    // 9. Transfer loop.
    bool user_cancel = false;
    auto on_cancel = [&] {
        publish_progress(in.progress, in.repaint, phase_snapshot(DownloadStatus::Tag::Cancelled, bytes_done, total));
        attempt_token.cancel();
        user_cancel = true;
    };
    for (;;) {
        if (job_token.is_cancelled()) {
            on_cancel();
            break;
        }
        auto ev = co_await (job_token.cancelled() || rx->receive());
        if (job_token.is_cancelled()) {
            on_cancel();
            break;
        }
        auto& msg = std::get<1>(ev);
        if (!msg) break;  // every worker has ended
        if (msg->index < counters.size()) counters[msg->index] += msg->bytes;
        bytes_done += msg->bytes;
        const auto now = Clock::now();
        if (std::chrono::duration_cast<std::chrono::milliseconds>(now - last_publication) >= in.settings.snapshot_interval) {
            const double elapsed = std::chrono::duration<double>(now - transfer_start).count();
            const double speed = elapsed > 0 ? static_cast<double>(bytes_done) / elapsed : 0.0;
            const std::uint64_t remaining = bytes_done > total ? 0 : total - bytes_done;
            const double eta = speed > 0 ? static_cast<double>(remaining) / speed : std::numeric_limits<double>::infinity();
            downloading(speed, eta);
            last_publication = now;
        }
    }

    // 10. Join in chunk order.
    co_await join->all_done->wait();
    std::optional<DownloadError> first_failure;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        std::exception_ptr crash;
        std::optional<Outcome> out;
        {
            std::lock_guard lock(join->mutex);
            crash = join->crashes[i];
            out = std::move(join->outcomes[i]);
        }
        if (crash) {
            if (!first_failure) first_failure = DownloadError::other("chunk worker panicked: " + describe_panic(crash));
        } else if (!*out) {
            DownloadError e = std::move(out->error());
            if (e.is_cancelled() || user_cancel) {
                if (!first_failure) first_failure = DownloadError::cancelled();
            } else {
                attempt_token.cancel();
                if (!first_failure) first_failure = std::move(e);
            }
        }
    }

    // 11. Outcome of the transfer.
    if (user_cancel) co_return cancelled();
    if (first_failure) co_return fail(std::move(*first_failure));
    if (job_token.is_cancelled()) co_return cancelled();

    // 12. Assembly.
    publish_progress(in.progress, in.repaint, phase_snapshot(DownloadStatus::Tag::Assembling, 0, total));
    if (auto a = co_await run_assembly(in.runtime, record_path, parts, sizes, final_path, job_token, in.progress,
                                       in.repaint);
        !a) {
        co_return a;
    }

    // 13-14. Verification.
    if (job_token.is_cancelled()) co_return cancelled();
    publish_progress(in.progress, in.repaint, phase_snapshot(DownloadStatus::Tag::Verifying, total, total));
    if (auto v = co_await run_verification(in.runtime, final_path, in.record, total, job_token, in.progress,
                                           in.repaint);
        !v) {
        co_return v;
    }

    // 15. Done.
    publish_progress(in.progress, in.repaint, phase_snapshot(DownloadStatus::Tag::Done, total, total));
    co_return Outcome{};
}

}  // namespace velmora
