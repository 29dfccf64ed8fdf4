// One attempt in named phases: probe, plan and prepare the parts, start one worker task per
// chunk (hashing what is already in order on a background thread), the transfer loop with its
// throttled Downloading snapshots, join in chunk order, then the one-pass finishing step and Done.
#include "downloader/attempt.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "downloader/plan/chunk_plan.hpp"
#include "downloader/workers/chunk_worker.hpp"
#include "downloader/parts/part_preparation.hpp"
#include "downloader/finish/finish_download.hpp"
#include "downloader/parts/paths.hpp"
#include "downloader/finish/prefix_hasher.hpp"
#include "downloader/progress/downloading_snapshot.hpp"
#include "downloader/probe/size_probe.hpp"
#include "files/files.hpp"
#include "runtime/waiter.hpp"

namespace velmora {

using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

using Outcome = Result<void, DownloadError>;

Outcome cancelled() { return fail(DownloadError::cancelled()); }

// What the attempt works with once the size is known.
struct AttemptPlan {
    std::string target;
    std::filesystem::path final_path;
    std::filesystem::path record_path;  // the resume record, later assembly's output
    std::uint64_t total = 0;
    bool ranges = false;
    std::string validator;   // the probe's
    std::string unanswered;  // the probe's: why no answer settled the plan, empty when one did
    std::vector<ChunkRange> chunks;
    std::vector<std::filesystem::path> parts;
    std::vector<std::uint64_t> sizes;
};

// The figures of the Downloading snapshots: bytes of each chunk on disk and their sum.
struct TransferCounts {
    std::vector<std::uint64_t> counters;
    std::uint64_t bytes_done = 0;
    std::string resume_validator;  // the workers' validator (If-Range, checked against each 206)
};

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

// The running workers of an attempt: their join, the channel they report on, their token.
struct Workers {
    std::shared_ptr<WorkerJoin> join;
    std::optional<ChunkProgressReceiver> reports;
    CancellationToken token;      // the attempt token, a child of the job token
    bool source_changed = false;  // a worker saw the server's file change under it
};

ProgressSnapshot phase_snapshot(DownloadStatus::Tag tag, std::uint64_t done, std::uint64_t total) {
    ProgressSnapshot s;
    s.status = DownloadStatus{tag};
    s.bytes_done = done;
    s.bytes_total = total;
    return s;
}

std::uint64_t saturating_sum(const std::vector<std::uint64_t>& values) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t sum = 0;
    for (auto v : values) sum = max - sum < v ? max : sum + v;
    return sum;
}

// Probe: the planned total and whether ranges are served; Cancelled, or the unknown-size error.
asio::awaitable<Result<ProbeResult, DownloadError>> probe_attempt(const JobInputs& in) {
    const std::uint64_t catalogue_size = in.record.size > 0 ? static_cast<std::uint64_t>(in.record.size) : 0;
    auto probe = co_await probe_size(engine_client(in.settings), in.uri(), catalogue_size, in.controls.token,
                                     in.has_next_mirror());
    if (in.controls.token.is_cancelled()) co_return fail(DownloadError::cancelled());
    if (!probe) co_return fail(std::move(probe.error()));
    if (probe->total == 0) co_return fail(DownloadError::other(SIZE_UNKNOWN_MESSAGE));
    co_return std::move(probe.value());
}

AttemptPlan plan_attempt(const JobInputs& in, const ProbeResult& probe) {
    AttemptPlan p;
    p.target = in.target();
    p.final_path = final_file_path(in.save_dir, p.target);
    p.record_path = resume_record_path(in.save_dir, p.target);
    p.total = probe.total;
    p.ranges = probe.ranges;
    p.validator = probe.validator;
    p.unanswered = probe.unanswered;
    p.chunks = plan_chunks(probe.total, probe.ranges);
    p.parts = part_file_paths(in.save_dir, p.target, p.chunks.size());
    for (const auto& c : p.chunks) p.sizes.push_back(c.size());
    return p;
}

// Decides what the save directory keeps, writes the new record and checks the free space, off
// the runtime's threads.
asio::awaitable<Result<TransferCounts, DownloadError>> prepare_parts(const JobInputs& in, const AttemptPlan& plan,
                                                                     HeldRecord& record) {
    // Blocking jobs get named function objects (HACKING.md, coroutine rule 1).
    PartsPlan parts_plan{in.save_dir, plan.target,          plan.total,
                         plan.sizes,  plan.validator,       plan.unanswered,
                         in.uri(),    in.several_mirrors(), digest_check_for(in.record).has_value()};
    auto prepare = [parts_plan = std::move(parts_plan), held = &record] {
        return prepare_part_files(parts_plan, *held);
    };
    auto prepared = co_await spawn_blocking(in.runtime.blocking, std::move(prepare));
    if (!prepared) co_return fail(DownloadError::other("prepare thread panicked: " + prepared.error()));
    if (!*prepared) co_return fail(std::move(prepared->error()));
    TransferCounts counts;
    counts.counters = std::move(prepared->value().lengths);
    counts.bytes_done = saturating_sum(counts.counters);
    counts.resume_validator = std::move(prepared->value().resume_validator);
    co_return counts;
}

// After a worker saw the server's file change: nothing of the old version may be combined with
// the new one, so every part and the record go, off the runtime's threads.
asio::awaitable<void> discard_parts(const JobInputs& in, const AttemptPlan& plan, HeldRecord& record) {
    auto discard = [dir = in.save_dir, target = plan.target, held = &record] {
        discard_download(dir, target, *held);
        return true;  // blocking jobs return a value
    };
    static_cast<void>(co_await spawn_blocking(in.runtime.blocking, std::move(discard)));
}

// An attempt that stops short of finishing leaves its complete parts for the next one: make
// them durable (the workers sync only the parts they leave short), off the runtime's threads.
asio::awaitable<void> sync_parts(const JobInputs& in, const AttemptPlan& plan) {
    auto sync = [parts = plan.parts] {
        for (const auto& p : parts) {
            if (auto f = File::open_append(p)) static_cast<void>(f->sync());
        }
        return true;  // blocking jobs return a value
    };
    static_cast<void>(co_await spawn_blocking(in.runtime.blocking, std::move(sync)));
}

// One worker task per chunk, all at once, also for chunks already complete. `written`, when
// set, follows each part's length on disk for hashing while downloading. `digest_checked`: the
// combined file will be checked against a digest, so complete parts need no sync of their own.
Workers start_workers(const JobInputs& in, const AttemptPlan& plan, const TransferCounts& counts,
                      const std::shared_ptr<WrittenLengths>& written, bool digest_checked) {
    Workers w;
    w.token = in.controls.token.child();
    w.join = std::make_shared<WorkerJoin>(plan.chunks.size());
    auto channel = make_bounded_channel<ChunkProgress>(CHUNK_PROGRESS_CAPACITY);
    w.reports.emplace(std::move(channel.second));
    const ChunkWorkerEnv env{in.runtime.blocking, &engine_client(in.settings), &engine_breaker(in.settings, in.uri()),
                             in.settings.report_interval, in.settings.pause_poll_interval};
    for (std::size_t i = 0; i < plan.chunks.size(); ++i) {
        ChunkWorkerInputs wi{in.uri(),
                             plan.parts[i],
                             channel.first,
                             in.controls.paused,
                             in.controls.resume,
                             w.token,
                             i,
                             plan.chunks[i].start,
                             plan.chunks[i].end,
                             plan.total,
                             plan.ranges,
                             counts.resume_validator,
                             written,
                             !digest_checked};
        // A worker that saw the server's file change stops the others at once: every byte they
        // would still fetch is thrown away with the parts.
        asio::co_spawn(asio::make_strand(in.runtime.executor), run_chunk_worker(std::move(wi), env),
                       [join = w.join, i, token = w.token](std::exception_ptr e, Outcome r) {
                           if (!r && r.error().is_source_changed()) token.cancel();
                           join->finished(i, e, std::move(r));
                       });
    }
    return w;  // the attempt's own sender goes here: the channel closes with the last worker
}

// Adds the workers' reports to the counts until every worker has ended (false) or the job is
// cancelled (true), publishing a Downloading snapshot at most every snapshot interval.
asio::awaitable<bool> transfer_loop(const JobInputs& in, const AttemptPlan& plan, TransferCounts& counts,
                                    Workers& workers) {
    const CancellationToken& job_token = in.controls.token;
    const auto start = Clock::now();
    const std::uint64_t at_start = counts.bytes_done;  // resumed bytes did not arrive in this time
    auto last_publication = start;
    for (;;) {
        if (job_token.is_cancelled()) co_return true;
        auto ev = co_await (job_token.cancelled() || workers.reports->receive());
        if (job_token.is_cancelled()) co_return true;
        auto& msg = std::get<1>(ev);
        if (!msg) co_return false;
        if (msg->index < counts.counters.size()) {
            // Capped at the chunk's size, so the figures on screen never pass the total.
            auto& counter = counts.counters[msg->index];
            counter = std::min(plan.sizes[msg->index], counter + std::min(msg->bytes, plan.sizes[msg->index]));
            counts.bytes_done = std::min(plan.total, saturating_sum(counts.counters));
        }
        const auto now = Clock::now();
        if (std::chrono::duration_cast<std::chrono::milliseconds>(now - last_publication) >=
            in.settings.snapshot_interval) {
            const TransferRate rate = transfer_rate(counts.bytes_done, at_start, plan.total, now - start);
            in.progress.publish(
                downloading_snapshot(plan.chunks, counts.counters, counts.bytes_done, plan.total, rate));
            last_publication = now;
        }
    }
}

// Waits for every worker, then folds their outcomes in chunk order into the first failure.
asio::awaitable<std::optional<DownloadError>> join_workers(Workers& workers, bool user_cancel) {
    co_await workers.join->all_done->wait();
    std::optional<DownloadError> first_failure;
    for (std::size_t i = 0; i < workers.join->outcomes.size(); ++i) {
        std::exception_ptr crash;
        std::optional<Outcome> out;
        {
            std::lock_guard lock(workers.join->mutex);
            crash = workers.join->crashes[i];
            out = std::move(workers.join->outcomes[i]);
        }
        if (crash) {
            if (!first_failure) first_failure = DownloadError::other("chunk worker panicked: " + describe_panic(crash));
        } else if (!*out) {
            DownloadError e = std::move(out->error());
            workers.source_changed = workers.source_changed || e.is_source_changed();
            if (e.is_cancelled() || user_cancel) {
                if (!first_failure) first_failure = DownloadError::cancelled();
            } else {
                workers.token.cancel();
                if (!first_failure) first_failure = std::move(e);
            }
        }
    }
    co_return first_failure;
}

// Hashing while downloading: started when there is a digest to check, at the bytes already on
// disk.
std::unique_ptr<PrefixHasher> start_prefix_hasher(const AttemptPlan& plan, const std::optional<DigestCheck>& digest,
                                                  const TransferCounts& counts,
                                                  std::shared_ptr<WrittenLengths>& written) {
    if (!digest) return nullptr;
    auto hasher = make_hasher(digest->algorithm);
    if (!hasher) return nullptr;  // the finishing step reports it
    written = std::make_shared<WrittenLengths>(counts.counters);
    return std::make_unique<PrefixHasher>(std::move(hasher), plan.parts, plan.sizes, written);
}

// Stops hashing while downloading and takes over its state. Off the runtime's threads: the
// background thread may wait for a processor before it sees the request to stop.
asio::awaitable<HashedPrefix> stop_prefix_hasher(const JobInputs& in, std::unique_ptr<PrefixHasher> hasher) {
    if (!hasher) co_return HashedPrefix{};
    auto holder = std::make_shared<std::unique_ptr<PrefixHasher>>(std::move(hasher));
    auto stop = [holder] { return std::make_shared<HashedPrefix>((*holder)->stop()); };
    auto stopped = co_await spawn_blocking(in.runtime.blocking, std::move(stop));
    if (!stopped) co_return HashedPrefix{};  // nothing handed over: everything is hashed again
    co_return std::move(*stopped.value());
}

// The one-pass finishing step and the final Done snapshot.
asio::awaitable<Outcome> finish(const JobInputs& in, const AttemptPlan& plan, std::optional<DigestCheck> digest,
                                HashedPrefix prefix, HeldRecord& record) {
    in.progress.publish(phase_snapshot(DownloadStatus::Tag::Assembling, 0, plan.total));
    FinishPlan fp{in.save_dir,      assembling_file_path(in.save_dir, plan.target),
                  plan.final_path,  plan.record_path,
                  plan.parts,       plan.sizes,
                  std::move(digest)};
    fp.kept = &record.kept;  // awaited below: the record outlives the finishing job
    if (auto f = co_await run_finishing(in.runtime, std::move(fp), std::move(prefix), in.controls.token, in.progress);
        !f) {
        co_return f;
    }
    in.progress.publish(phase_snapshot(DownloadStatus::Tag::Done, plan.total, plan.total));
    co_return Outcome{};
}

// The bytes the transfer added on top of what the parts held when it began.
std::uint64_t gained_since(const TransferCounts& counts, std::uint64_t at_start) {
    return counts.bytes_done > at_start ? counts.bytes_done - at_start : 0;
}

// From the prepared parts to the end of the attempt; `counts` follows the transfer.
asio::awaitable<Outcome> transfer_and_finish(const JobInputs& in, const AttemptPlan& plan, TransferCounts& counts,
                                             HeldRecord& record) {
    // The first snapshot: nothing measured yet, so speed 0 and no end in sight.
    in.progress.publish(downloading_snapshot(plan.chunks, counts.counters, counts.bytes_done, plan.total,
                                             transfer_rate(counts.bytes_done, counts.bytes_done, plan.total, {})));

    std::optional<DigestCheck> digest = digest_check_for(in.record);
    std::shared_ptr<WrittenLengths> written;
    auto prefix_hasher = start_prefix_hasher(plan, digest, counts, written);
    Workers workers = start_workers(in, plan, counts, written, digest.has_value());
    const bool user_cancel = co_await transfer_loop(in, plan, counts, workers);
    if (user_cancel) {
        in.progress.publish(phase_snapshot(DownloadStatus::Tag::Cancelled, counts.bytes_done, plan.total));
        workers.token.cancel();
    }
    std::optional<DownloadError> first_failure = co_await join_workers(workers, user_cancel);
    HashedPrefix prefix = co_await stop_prefix_hasher(in, std::move(prefix_hasher));
    if (workers.source_changed && !user_cancel) {
        co_await discard_parts(in, plan, record);
        co_return fail(DownloadError::network("the file on the server has changed since the download began"));
    }
    if (user_cancel || first_failure || in.controls.token.is_cancelled()) {
        co_await sync_parts(in, plan);
        if (user_cancel || !first_failure) co_return cancelled();
        co_return fail(std::move(*first_failure));
    }

    co_return co_await finish(in, plan, std::move(digest), std::move(prefix), record);
}

}  // namespace

asio::awaitable<AttemptOutcome> run_attempt(const JobInputs& in, HeldRecord& record) {
    auto probed = co_await probe_attempt(in);
    if (!probed) co_return AttemptOutcome{fail(std::move(probed.error())), 0};
    const AttemptPlan plan = plan_attempt(in, probed.value());

    auto prepared = co_await prepare_parts(in, plan, record);
    if (!prepared) co_return AttemptOutcome{fail(std::move(prepared.error())), 0};
    TransferCounts counts = std::move(prepared.value());
    const std::uint64_t at_start = counts.bytes_done;
    auto outcome = transfer_and_finish(in, plan, counts, record);  // named (HACKING.md, coroutine rule 1)
    Outcome result = co_await std::move(outcome);
    co_return AttemptOutcome{std::move(result), gained_since(counts, at_start)};
}

}  // namespace velmora
