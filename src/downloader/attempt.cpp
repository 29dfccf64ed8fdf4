// One attempt in named phases: probe, plan and prepare the parts, start one worker task per
// chunk (hashing what is already in order on a background thread), the transfer loop that turns
// the part ledger into throttled Downloading snapshots, join in chunk order, then the one-pass
// finishing step and Done.
#include "downloader/attempt.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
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
#include "downloader/parts/part_ledger.hpp"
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
    std::string uri{};  // the mirror in use
    std::uint64_t total = 0;
    bool ranges = false;
    std::string validator{};   // the probe's
    std::string unanswered{};  // the probe's: why no answer settled the plan, empty when one did
    std::vector<ChunkRange> chunks{};
    std::vector<std::filesystem::path> parts{};
    std::vector<std::uint64_t> sizes{};
};

// The figures of the Downloading snapshots come from the ledger, the one count of the bytes on
// disk, which the workers keep.
struct TransferCounts {
    std::shared_ptr<PartLedger> ledger{};
    std::uint64_t at_start = 0;    // the bytes on disk when the transfer began
    std::string resume_validator;  // the workers' validator (If-Range, checked against each 206)

    // Bytes on disk, never more than the plan's total.
    std::uint64_t done(std::uint64_t total) const { return std::min(total, ledger->total()); }
    // What the transfer added to the parts.
    std::uint64_t gained() const {
        const std::uint64_t now = ledger->total();
        return now > at_start ? now - at_start : 0;
    }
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

// The running workers of an attempt: their join and their token.
struct Workers {
    std::shared_ptr<WorkerJoin> join;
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

// Without a digest nothing would check what the server sends, so a size the catalogue gives is
// the one fact that tells an installer from a page served in its place (a captive portal, a
// maintenance page): the server must agree with it.
std::optional<DownloadError> size_disagrees(const Velmora580Download& record, std::uint64_t total) {
    if (digest_check_for(record) || record.size <= 0 || total == static_cast<std::uint64_t>(record.size)) {
        return std::nullopt;
    }
    return DownloadError::wrong_file("the server's file is " + std::to_string(total) +
                                     " bytes, but the catalogue lists " + std::to_string(record.size) + " bytes for " +
                                     record.filename +
                                     " and publishes no digest to check it, so it is not taken for the installer");
}

// Probe: the planned total and whether ranges are served; Cancelled, the unknown-size error, or
// a size that is not the catalogue's file.
asio::awaitable<Result<ProbeResult, DownloadError>> probe_attempt(const JobInputs& in, std::string uri) {
    const std::uint64_t catalogue_size = in.record.size > 0 ? static_cast<std::uint64_t>(in.record.size) : 0;
    auto probe = co_await probe_size(engine_client(in.settings), std::move(uri), catalogue_size, in.controls.token,
                                     in.mirrors->has_next());
    if (in.controls.token.is_cancelled()) co_return fail(DownloadError::cancelled());
    if (!probe) co_return fail(std::move(probe.error()));
    if (probe->total == 0) co_return fail(DownloadError::other(SIZE_UNKNOWN_MESSAGE));
    if (auto wrong = size_disagrees(in.record, probe->total)) co_return fail(std::move(*wrong));
    co_return std::move(probe.value());
}

// The plan's chunks and everything that follows from them.
void set_chunks(const JobInputs& in, AttemptPlan& p, std::vector<ChunkRange> chunks) {
    p.chunks = std::move(chunks);
    p.parts = in.layout.parts(p.chunks.size());
    p.sizes.clear();
    for (const auto& c : p.chunks) p.sizes.push_back(c.size());
}

AttemptPlan plan_attempt(const JobInputs& in, std::string uri, ProbeResult probe) {
    AttemptPlan p{.uri = std::move(uri),
                  .total = probe.total,
                  .ranges = probe.ranges,
                  .validator = std::move(probe.validator),
                  .unanswered = std::move(probe.unanswered)};
    set_chunks(in, p, plan_chunks(p.total, p.ranges));
    return p;
}

// Decides what the save directory keeps, writes the new record and checks the free space, off
// the runtime's threads. Parts on disk that are one range reaching past the first chunk make the
// plan that one range.
asio::awaitable<Result<TransferCounts, DownloadError>> prepare_parts(const JobInputs& in, AttemptPlan& plan,
                                                                     HeldRecord& record) {
    // Blocking jobs get named function objects (HACKING.md, coroutine rule 1).
    PartsPlan parts_plan{.layout = in.layout,
                         .total = plan.total,
                         .chunk_sizes = plan.sizes,
                         .validator = plan.validator,
                         .unanswered = plan.unanswered,
                         .source_uri = plan.uri,
                         .note_mirror = in.mirrors->several(),
                         .digest_checks_file = digest_check_for(in.record).has_value()};
    auto prepare = [parts_plan = std::move(parts_plan), held = &record] {
        return prepare_part_files(parts_plan, *held);
    };
    auto prepared = co_await spawn_blocking(in.runtime.blocking, std::move(prepare));
    if (!prepared) co_return fail(DownloadError::other("prepare thread panicked: " + prepared.error()));
    if (!*prepared) co_return fail(std::move(prepared->error()));
    PreparedParts& kept = prepared->value();
    if (kept.one_range) set_chunks(in, plan, {ChunkRange{0, plan.total - 1}});
    TransferCounts counts{.ledger = std::make_shared<PartLedger>(kept.lengths),
                          .resume_validator = std::move(kept.resume_validator)};
    counts.at_start = counts.ledger->total();
    co_return counts;
}

// The record never notes a mirror that delivered no byte: once an attempt that fetched nothing is
// over, the mirror noted before it goes back, so that the next run does not start with a mirror
// only because it was the last one tried. Off the runtime's threads.
asio::awaitable<void> settle_record(const JobInputs& in, const AttemptPlan& plan, const TransferCounts& counts,
                                    HeldRecord& record, std::string noted_before) {
    if (!record.current || counts.gained() > 0 || record.current->mirror != plan.uri) co_return;
    std::optional<ResumeRecord> settled = record.current;
    settled->mirror = std::move(noted_before);
    if (settled == record.current) co_return;
    auto store = [held = &record, settled = std::move(settled)] {
        static_cast<void>(held->store(settled));  // a record left as it was only costs a later run its order
        return true;                              // blocking jobs return a value
    };
    static_cast<void>(co_await spawn_blocking(in.runtime.blocking, std::move(store)));
}

// After a worker saw the server's file change: nothing of the old version may be combined with
// the new one, so every part and the record go, off the runtime's threads.
asio::awaitable<void> discard_parts(const JobInputs& in, HeldRecord& record) {
    auto discard = [layout = in.layout, held = &record] {
        discard_download(layout, *held);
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

// One worker task per chunk, all at once, also for chunks already complete. Each keeps its
// part's length in the ledger. `digest_checked`: the combined file will be checked against a
// digest, so complete parts need no sync of their own.
Workers start_workers(const JobInputs& in, const AttemptPlan& plan, const TransferCounts& counts, bool digest_checked) {
    Workers w;
    w.token = in.controls.token.child();
    w.join = std::make_shared<WorkerJoin>(plan.chunks.size());
    const ChunkWorkerEnv env{.blocking = in.runtime.blocking,
                             .client = &engine_client(in.settings),
                             .breaker = &engine_breaker(in.settings, plan.uri),
                             .pause_poll_interval = in.settings.pause_poll_interval,
                             .write_interval = in.settings.write_interval};
    for (std::size_t i = 0; i < plan.chunks.size(); ++i) {
        ChunkWorkerInputs wi{.uri = plan.uri,
                             .part_path = plan.parts[i],
                             .paused = in.controls.paused,
                             .resume = in.controls.resume,
                             .token = w.token,
                             .index = i,
                             .start = plan.chunks[i].start,
                             .end = plan.chunks[i].end,
                             .total = plan.total,
                             .ranges = plan.ranges,
                             .validator = counts.resume_validator,
                             .ledger = counts.ledger,
                             .sync_when_complete = !digest_checked};
        // A worker that saw the server's file change stops the others at once: every byte they
        // would still fetch is thrown away with the parts.
        asio::co_spawn(asio::make_strand(in.runtime.executor), run_chunk_worker(std::move(wi), env),
                       [join = w.join, i, token = w.token](std::exception_ptr e, Outcome r) {
                           if (!r && r.error().is_source_changed()) token.cancel();
                           join->finished(i, e, std::move(r));
                       });
    }
    return w;
}

// The shortest wait between two looks at the ledger, so that a zero snapshot interval (tests)
// does not spin.
constexpr std::chrono::milliseconds LEAST_LEDGER_LOOK{5};

// Publishes a Downloading snapshot of the ledger at most every snapshot interval (and only when
// it moved) until every worker has ended (false) or the job is cancelled (true).
asio::awaitable<bool> transfer_loop(const JobInputs& in, const AttemptPlan& plan, const TransferCounts& counts,
                                    Workers& workers) {
    const CancellationToken& job_token = in.controls.token;
    const auto start = Clock::now();
    asio::steady_timer tick(co_await asio::this_coro::executor);
    std::uint64_t shown = 0;  // the ledger as it was made: what the first snapshot showed
    for (;;) {
        if (job_token.is_cancelled()) co_return true;
        if (workers.join->all_done->fired()) co_return false;
        tick.expires_after(std::max(in.settings.snapshot_interval, LEAST_LEDGER_LOOK));
        auto all_done = workers.join->all_done;  // named (HACKING.md, coroutine rule 1)
        co_await (job_token.cancelled() || all_done->wait() || tick.async_wait(asio::use_awaitable));
        if (job_token.is_cancelled()) co_return true;
        if (const auto version = counts.ledger->version(); version != shown) {
            shown = version;
            const std::uint64_t done = counts.done(plan.total);
            const TransferRate rate = transfer_rate(done, counts.at_start, plan.total, Clock::now() - start);
            in.progress.publish(downloading_snapshot(plan.chunks, counts.ledger->lengths(), done, plan.total, rate));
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

// Hashing while downloading: started when there is a digest to check, following the ledger.
std::unique_ptr<PrefixHasher> start_prefix_hasher(const AttemptPlan& plan, const std::optional<DigestCheck>& digest,
                                                  const TransferCounts& counts) {
    if (!digest) return nullptr;
    auto hasher = make_hasher(digest->algorithm);
    if (!hasher) return nullptr;  // the finishing step reports it
    return std::make_unique<PrefixHasher>(std::move(hasher), plan.parts, plan.sizes, counts.ledger);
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
    FinishPlan fp{.layout = in.layout,
                  .parts = plan.parts,
                  .chunk_sizes = plan.sizes,
                  .digest = std::move(digest),
                  .kept = &record.kept};  // awaited below: the record outlives the finishing job
    if (auto f = co_await run_finishing(in.runtime, std::move(fp), std::move(prefix), in.controls.token, in.progress);
        !f) {
        co_return f;
    }
    in.progress.publish(phase_snapshot(DownloadStatus::Tag::Done, plan.total, plan.total));
    co_return Outcome{};
}

// From the prepared parts to the end of the attempt.
asio::awaitable<Outcome> transfer_and_finish(const JobInputs& in, const AttemptPlan& plan, TransferCounts& counts,
                                             HeldRecord& record) {
    // The first snapshot: nothing measured yet, so speed 0 and no end in sight.
    const std::uint64_t on_disk = counts.done(plan.total);
    in.progress.publish(downloading_snapshot(plan.chunks, counts.ledger->lengths(), on_disk, plan.total,
                                             transfer_rate(on_disk, on_disk, plan.total, {})));

    std::optional<DigestCheck> digest = digest_check_for(in.record);
    auto prefix_hasher = start_prefix_hasher(plan, digest, counts);
    Workers workers = start_workers(in, plan, counts, digest.has_value());
    const bool user_cancel = co_await transfer_loop(in, plan, counts, workers);
    if (user_cancel) {
        in.progress.publish(phase_snapshot(DownloadStatus::Tag::Cancelled, counts.done(plan.total), plan.total));
        workers.token.cancel();
    }
    std::optional<DownloadError> first_failure = co_await join_workers(workers, user_cancel);
    HashedPrefix prefix = co_await stop_prefix_hasher(in, std::move(prefix_hasher));
    if (workers.source_changed && !user_cancel) {
        co_await discard_parts(in, record);
        // Thrown away: what this transfer fetched is no progress.
        counts.at_start = 0;
        for (std::size_t i = 0; i < plan.chunks.size(); ++i) counts.ledger->publish(i, 0);
        co_return fail(DownloadError::source_changed("the file on the server has changed since the download began"));
    }
    if (user_cancel || first_failure || in.controls.token.is_cancelled()) {
        co_await sync_parts(in, plan);
        if (user_cancel || !first_failure) co_return cancelled();
        co_return fail(std::move(*first_failure));
    }

    co_return co_await finish(in, plan, std::move(digest), std::move(prefix), record);
}

}  // namespace

asio::awaitable<AttemptOutcome> run_attempt(JobInputs in, std::shared_ptr<HeldRecord> record) {
    // The mirror of this attempt, read once: the loop moves the cursor only between attempts.
    const std::string uri = in.uri();
    auto probed = co_await probe_attempt(in, uri);
    if (!probed) co_return AttemptOutcome{fail(std::move(probed.error())), 0};
    AttemptPlan plan = plan_attempt(in, uri, std::move(probed.value()));

    const std::string noted_before = record->current ? record->current->mirror : std::string();
    auto prepared = co_await prepare_parts(in, plan, *record);
    if (!prepared) co_return AttemptOutcome{fail(std::move(prepared.error())), 0};
    TransferCounts counts = std::move(prepared.value());
    auto outcome = transfer_and_finish(in, plan, counts, *record);  // named (HACKING.md, coroutine rule 1)
    Outcome result = co_await std::move(outcome);
    if (!result) co_await settle_record(in, plan, counts, *record, noted_before);
    co_return AttemptOutcome{std::move(result), counts.gained()};
}

}  // namespace velmora
