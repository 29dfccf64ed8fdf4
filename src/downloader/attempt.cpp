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
#include "downloader/plan/range_split.hpp"
#include "downloader/workers/chunk_worker.hpp"
#include "downloader/workers/range_claim.hpp"
#include "downloader/parts/part_preparation.hpp"
#include "downloader/finish/finish_download.hpp"
#include "downloader/parts/paths.hpp"
#include "downloader/finish/prefix_hasher.hpp"
#include "downloader/parts/part_ledger.hpp"
#include "downloader/progress/downloading_snapshot.hpp"
#include "downloader/probe/size_probe.hpp"
#include "files/files.hpp"
#include "runtime/notifier.hpp"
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
    // Every range in part order (part i holds range i): the first plan's, then those splits made.
    std::vector<ChunkRange> chunks{};
    std::vector<std::filesystem::path> parts{};
    std::vector<std::uint64_t> sizes{};
    // The first ranges as planned, one bar each on screen whichever part holds their bytes now.
    std::vector<ChunkRange> first{};
    // A free connection may take part of a running range: the server serves ranges and the plan
    // has several.
    bool rebalance() const { return ranges && first.size() > 1; }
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

// Collects the workers' outcomes by part index. `remaining` counts the ranges given to the join
// that have not ended (started or still to start); `all_done` fires when it reaches 0, and
// `changed` wakes the scheduler whenever a worker ends.
struct WorkerJoin {
    std::mutex mutex;
    std::vector<std::exception_ptr> crashes;
    std::vector<std::optional<Outcome>> outcomes;
    std::vector<std::size_t> ended;  // not yet seen by the scheduler
    std::size_t remaining = 0;
    std::shared_ptr<Waiter> all_done = std::make_shared<Waiter>();
    Notifier changed;

    void reserve(std::size_t n) {
        std::lock_guard lock(mutex);
        remaining += n;
    }
    void release(std::size_t n) {
        bool last = false;
        {
            std::lock_guard lock(mutex);
            remaining -= std::min(n, remaining);
            last = remaining == 0;
        }
        if (last) all_done->fire();
    }
    void finished(std::size_t i, std::exception_ptr e, Outcome r) {
        bool last = false;
        {
            std::lock_guard lock(mutex);
            if (outcomes.size() <= i) {
                outcomes.resize(i + 1);
                crashes.resize(i + 1);
            }
            crashes[i] = e;
            outcomes[i].emplace(std::move(r));
            ended.push_back(i);
            last = --remaining == 0;
        }
        changed.notify_all();
        if (last) all_done->fire();
    }
    // An abandoned worker's outcome is no failure: its range starts again.
    void forget(std::size_t i) {
        std::lock_guard lock(mutex);
        outcomes[i].reset();
        crashes[i] = nullptr;
    }
    std::vector<std::size_t> take_ended() {
        std::lock_guard lock(mutex);
        return std::exchange(ended, {});
    }
    // A crash or a failure other than Cancelled among the ended.
    bool failed(std::size_t i) {
        std::lock_guard lock(mutex);
        return crashes[i] || !outcomes[i] || !*outcomes[i];
    }
};

// What the scheduler knows of one range's connection.
struct RangeRun {
    std::shared_ptr<RangeClaim> claim{};
    CancellationToken token{};     // the worker's own, a child of the attempt's
    bool abandoned = false;        // stalled before its first byte: its request is given up ...
    bool restart_dropped = false;  // ... and its range will not start again in this attempt
    bool started = false;
    bool ended = false;
    bool connects = false;  // it had bytes to fetch when it started: it holds a connection
    Clock::time_point since{};
    Clock::time_point mark{};     // the recent speed is measured from here ...
    std::uint64_t mark_next = 0;  // ... where the claim's next byte was
    std::uint64_t seen_next = 0;
    Clock::time_point last_progress{};
    double estimate = 0.0;  // the speed it is thought to have until measured
    double speed = 0.0;
    bool measured = false;
};

// The running workers of an attempt, their join and token, and what the scheduler keeps.
struct Workers {
    std::shared_ptr<WorkerJoin> join;
    CancellationToken token;      // the attempt token, a child of the job token
    bool source_changed = false;  // a worker saw the server's file change under it
    bool digest_checked = false;  // the combined file will be checked: complete parts need no sync
    std::vector<RangeRun> runs{};
    std::vector<double> free_speeds{};  // one per free connection: its recent speed, 0 when not known
    bool stopped = false;               // a worker failed: nothing more is started
    std::vector<bool> renewed{};        // by part: its request was given up once for a fresh one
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
    p.first = p.chunks;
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
                         .chunks = plan.chunks,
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
    if (kept.one_range) {
        set_chunks(in, plan, {ChunkRange{0, plan.total - 1}});
        plan.first = plan.chunks;
    }
    if (!kept.ranges.empty()) set_chunks(in, plan, kept.ranges);
    TransferCounts counts{.ledger = std::make_shared<PartLedger>(plan.chunks, kept.lengths),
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

// Starts the worker of range `i`. Each keeps its part's length in the ledger; `estimate` is the
// speed its connection is thought to have until its own is measured.
void start_worker(const JobInputs& in, const AttemptPlan& plan, const TransferCounts& counts, Workers& w, std::size_t i,
                  double estimate) {
    const ChunkWorkerEnv env{.blocking = in.runtime.blocking,
                             .client = &engine_client(in.settings),
                             .breaker = &engine_breaker(in.settings, plan.uri),
                             .pause_poll_interval = in.settings.pause_poll_interval,
                             .write_interval = in.settings.write_interval};
    if (w.runs.size() <= i) w.runs.resize(i + 1);
    RangeRun& run = w.runs[i];
    const auto now = Clock::now();
    const std::uint64_t next = plan.chunks[i].start + counts.ledger->length(i);
    run = RangeRun{.claim = std::make_shared<RangeClaim>(plan.chunks[i].start, plan.chunks[i].end),
                   .token = w.token.child(),
                   .started = true,
                   .connects = next <= plan.chunks[i].end,
                   .since = now,
                   .mark = now,
                   .mark_next = next,
                   .seen_next = next,
                   .last_progress = now,
                   .estimate = estimate};
    run.claim->start_at(next);
    ChunkWorkerInputs wi{.uri = plan.uri,
                         .part_path = plan.parts[i],
                         .paused = in.controls.paused,
                         .resume = in.controls.resume,
                         .token = run.token,
                         .index = i,
                         .start = plan.chunks[i].start,
                         .end = plan.chunks[i].end,
                         .claim = run.claim,
                         .total = plan.total,
                         .ranges = plan.ranges,
                         .validator = counts.resume_validator,
                         .ledger = counts.ledger,
                         .sync_when_complete = !w.digest_checked};
    // A worker that saw the server's file change stops the others at once: every byte they
    // would still fetch is thrown away with the parts.
    asio::co_spawn(asio::make_strand(in.runtime.executor), run_chunk_worker(std::move(wi), env),
                   [join = w.join, i, token = w.token](std::exception_ptr e, Outcome r) {
                       if (!r && r.error().is_source_changed()) token.cancel();
                       join->finished(i, e, std::move(r));
                   });
}

// Up to MAX_CONNECTIONS workers on the ranges with bytes to fetch, in part order, and one on
// every complete range (it only checks its part); the rest wait for a free connection.
// `digest_checked`: the combined file will be checked against a digest, so complete parts need
// no sync of their own.
Workers start_workers(const JobInputs& in, const AttemptPlan& plan, const TransferCounts& counts, bool digest_checked) {
    Workers w;
    w.token = in.controls.token.child();
    w.join = std::make_shared<WorkerJoin>();
    w.digest_checked = digest_checked;
    w.runs.resize(plan.chunks.size());
    w.join->reserve(plan.chunks.size());
    std::size_t connections = 0;
    for (std::size_t i = 0; i < plan.chunks.size(); ++i) {
        const bool complete = counts.ledger->length(i) >= plan.chunks[i].size();
        if (!complete && connections == MAX_CONNECTIONS) continue;
        if (!complete) ++connections;
        start_worker(in, plan, counts, w, i, 0.0);
    }
    w.free_speeds.assign(MAX_CONNECTIONS - connections, 0.0);
    return w;
}

// How long a range's speed is measured over, and how long a range that delivers nothing may
// run while a connection is free before the rest of it goes to that connection (well below the
// read timeout, which would fail the whole attempt).
constexpr std::chrono::milliseconds SPEED_WINDOW{1000};
constexpr std::chrono::milliseconds STALL_AFTER{2000};
// How often the scheduler looks at the ranges, so that a free connection does not wait long.
constexpr std::chrono::milliseconds REBALANCE_LOOK{50};
// A free connection waits for others expected to end within this time before a range is shared:
// ranges of the first plan tend to end together, and one split among all of them leaves the slow
// connection a share it can finish with them, where splits one by one would leave it the most.
constexpr double FINISHING_SOON_SECONDS = 0.3;

// A connection far slower than the fastest one, or one that delivered nothing for a while, gets
// one fresh request for the rest of its range: a new stream often takes another path or server
// node, where the old one would hold its share of every split at its own pace.
constexpr double SLOW_SHARE = 0.25;
constexpr std::chrono::milliseconds SILENT_AFTER{500};

// Takes in the workers that ended: a connection freed (with its recent speed), or a failure that
// stops every new start. Measures the recent speed of those running (not while paused).
void note_workers(Workers& w, bool paused) {
    for (std::size_t i : w.join->take_ended()) {
        RangeRun& run = w.runs[i];
        run.ended = true;
        if (run.abandoned) {
            // Its connection is free, and its range waits for one (from what its part holds).
            w.join->forget(i);
            if (!run.restart_dropped) {
                run = RangeRun{};
                w.free_speeds.push_back(0.0);
            }
        } else if (w.join->failed(i)) {
            w.stopped = true;
        } else if (run.connects) {
            w.free_speeds.push_back(run.measured ? run.speed : run.estimate);
        }
    }
    const auto now = Clock::now();
    for (auto& run : w.runs) {
        if (!run.started || run.ended) continue;
        const std::uint64_t next = run.claim->next();
        if (paused) {
            // A pause is no stall, and says nothing of a connection's speed.
            run.last_progress = run.mark = now;
            run.seen_next = run.mark_next = next;
            continue;
        }
        if (next != run.seen_next) {
            run.seen_next = next;
            run.last_progress = now;
        }
        const auto window = now - run.mark;
        if (window >= SPEED_WINDOW) {
            run.speed = static_cast<double>(next - std::min(next, run.mark_next)) /
                        std::chrono::duration<double>(window).count();
            run.measured = true;
            run.mark = now;
            run.mark_next = next;
        }
    }
}

// A range's recent speed: the last full window's, or before the first one has passed, the speed
// since it started once SPEED_WINDOW / 4 has (a fresh request must not wait a whole window before
// it can be shared); nullopt before that.
std::optional<double> recent_speed(const RangeRun& run, Clock::time_point now) {
    if (run.measured) return run.speed;
    const auto window = now - run.mark;
    if (window < SPEED_WINDOW / 4) return std::nullopt;
    const std::uint64_t next = run.claim->next();
    return static_cast<double>(next - std::min(next, run.mark_next)) / std::chrono::duration<double>(window).count();
}

// Gives up the request of range `i`: its worker stops, and once it has ended the range waits
// for a free connection, from what its part holds (the join counts that restart).
void give_up_request(Workers& w, std::size_t i) {
    w.runs[i].abandoned = true;
    w.join->reserve(1);
    w.runs[i].token.cancel();
}

// The ranges that may be shared, as the split rule sees them, with their part indexes: only
// ranges whose recent speed is known, or that delivered nothing for STALL_AFTER (speed 0).
// `stalled_only`: just those.
std::vector<std::size_t> candidates(const Workers& w, bool stalled_only, std::vector<RunningRange>& out) {
    std::vector<std::size_t> index;
    const auto now = Clock::now();
    for (std::size_t i = 0; i < w.runs.size(); ++i) {
        const RangeRun& run = w.runs[i];
        if (!run.started || run.ended || run.abandoned || !run.connects || run.claim->complete()) continue;
        const bool stalled = now - run.last_progress >= STALL_AFTER;
        const std::optional<double> speed = recent_speed(run, now);
        if (stalled_only ? !stalled : !(stalled || speed)) continue;
        out.push_back({run.claim->next(), run.claim->end(), stalled ? 0.0 : speed.value_or(0.0)});
        index.push_back(i);
    }
    return index;
}

// Another connection is expected to be free within FINISHING_SOON_SECONDS.
bool others_finishing_soon(const Workers& w) {
    for (const auto& run : w.runs) {
        if (!run.started || run.ended || !run.connects || !run.measured || run.speed <= 0) continue;
        const std::uint64_t next = run.claim->next(), end = run.claim->end();
        const double left = next > end ? 0.0 : static_cast<double>(end - next + 1);
        if (left / run.speed < FINISHING_SOON_SECONDS) return true;
    }
    return false;
}

// The record lists every range, so that a resume finds each part's bytes where they belong. A
// record that could not be rewritten still holds: the new parts are then dropped on resume, and
// the cut range's part never holds more than its old range.
// `fresh`: the new parts, which must start empty (a file of that name left by an older plan is
// not theirs).
asio::awaitable<void> record_ranges(const JobInputs& in, const AttemptPlan& plan, HeldRecord& record,
                                    std::vector<std::filesystem::path> fresh) {
    std::optional<ResumeRecord> next = record.current;
    if (next) next->ranges = plan.chunks;
    auto store = [held = &record, next = std::move(next), fresh = std::move(fresh)] {
        for (const auto& p : fresh) remove_quietly(p);
        if (next) static_cast<void>(held->store(next));
        return true;  // blocking jobs return a value
    };
    static_cast<void>(co_await spawn_blocking(in.runtime.blocking, std::move(store)));
}

// One split: the running range is cut short and its rest goes to free connections, each on a
// part of its own. False when there was nothing to share.
asio::awaitable<bool> split_once(const JobInputs& in, AttemptPlan& plan, const TransferCounts& counts, Workers& w,
                                 HeldRecord& record, bool stalled_only) {
    if (!stalled_only && others_finishing_soon(w)) co_return false;
    std::vector<RunningRange> running;
    const std::vector<std::size_t> index = candidates(w, stalled_only, running);
    std::sort(w.free_speeds.begin(), w.free_speeds.end(), std::greater<>());
    const SplitLimits limits = stalled_only ? SplitLimits{.min_bytes = 0, .min_seconds = 0, .min_piece = 0} : SplitLimits{};
    auto split = choose_split(running, w.free_speeds, limits);
    if (!split) co_return false;
    // A range that delivers nothing keeps nothing more: its connection lets go of its answer and
    // is free again a moment later, so it takes a piece too (started once it is free).
    if (running[split->range].speed <= 0) {
        std::vector<double> with_own = w.free_speeds;
        with_own.push_back(0.0);
        if (auto wider = choose_split(running, with_own, limits); wider && wider->range == split->range) {
            split = std::move(wider);
        }
    }
    const std::size_t i = index[split->range];
    if (split->keep_end + 1 == running[split->range].next && running[split->range].next == plan.chunks[i].start) {
        // Not one byte of it arrived: nothing can be cut off a range that must keep its first
        // byte, so its request is given up and the range starts again on a free connection.
        give_up_request(w, i);
        co_return false;
    }
    // Reserved before the cut: the cut worker may end at once, and the join must not see the
    // last range end while the new ones are still to start.
    w.join->reserve(split->given.size());
    const auto cut = w.runs[i].claim->cut(split->keep_end);
    if (!cut) {
        w.join->release(split->given.size());
        co_return false;
    }
    const std::uint64_t old_end = plan.chunks[i].end;
    std::vector<ChunkRange> given;
    for (auto g : split->given) {
        g.start = std::max(g.start, *cut + 1);
        if (g.start <= g.end && g.end <= old_end) given.push_back(g);
    }
    // Pieces wholly below the end the worker reached are dropped; the first kept one starts
    // right after it.
    w.join->release(split->given.size() - given.size());
    // The new parts join the ledger before the cut range shrinks in it, so hashing while
    // downloading always finds the part holding its next byte.
    std::vector<std::size_t> added;
    for (const auto& g : given) {
        added.push_back(counts.ledger->add(g));
        plan.chunks.push_back(g);
        plan.parts.push_back(in.layout.part(added.back()));
        plan.sizes.push_back(g.size());
    }
    counts.ledger->set_end(i, *cut);
    plan.chunks[i].end = *cut;
    plan.sizes[i] = plan.chunks[i].size();
    std::vector<std::filesystem::path> fresh;
    for (auto k : added) fresh.push_back(plan.parts[k]);
    co_await record_ranges(in, plan, record, std::move(fresh));
    // A piece beyond the free connections waits for one (rebalance starts it).
    w.runs.resize(plan.chunks.size());
    for (std::size_t k = 0; k < added.size() && !w.free_speeds.empty(); ++k) {
        const double speed = w.free_speeds.front();
        w.free_speeds.erase(w.free_speeds.begin());
        start_worker(in, plan, counts, w, added[k], speed);
    }
    co_return true;
}

// Gives up the request of each range that is slow or silent (see SLOW_SHARE), once per range and
// attempt: a range the server serves slowly whatever the request goes on as it is, and is shared
// when a connection is free. Its connection is free once its worker has ended, and takes the
// range again from what its part holds.
void renew_slow_requests(Workers& w) {
    const auto now = Clock::now();
    double fastest = 0.0;
    for (const auto& run : w.runs) {
        if (run.started && !run.ended) fastest = std::max(fastest, recent_speed(run, now).value_or(0.0));
    }
    if (fastest <= 0) return;
    w.renewed.resize(w.runs.size());
    for (std::size_t i = 0; i < w.runs.size(); ++i) {
        RangeRun& run = w.runs[i];
        if (w.renewed[i] || !run.started || run.ended || run.abandoned || !run.connects) continue;
        const std::uint64_t next = run.claim->next(), end = run.claim->end();
        if (next > end || end - next + 1 <= SPLIT_MIN_BYTES) continue;
        const bool silent = now - run.last_progress >= SILENT_AFTER;
        const std::optional<double> speed = recent_speed(run, now);
        const bool slow = speed && *speed < SLOW_SHARE * fastest;
        if (!silent && !slow) continue;
        w.renewed[i] = true;
        give_up_request(w, i);
    }
}

// Free connections first take ranges still waiting (a resume of more ranges than connections, a
// range whose request was given up), then share the range that will finish last. A paused
// download starts nothing.
asio::awaitable<void> rebalance(const JobInputs& in, AttemptPlan& plan, const TransferCounts& counts, Workers& w,
                                HeldRecord& record) {
    if (w.stopped || in.controls.paused->load() || w.token.is_cancelled()) co_return;
    for (std::size_t i = 0; i < w.runs.size() && !w.free_speeds.empty(); ++i) {
        if (w.runs[i].started) continue;
        const double speed = w.free_speeds.back();
        w.free_speeds.pop_back();
        start_worker(in, plan, counts, w, i, speed);
    }
    if (!plan.rebalance()) co_return;
    renew_slow_requests(w);
    // Bounded: each split takes at least one free connection.
    for (int round = 0; round < static_cast<int>(MAX_CONNECTIONS) && !w.free_speeds.empty(); ++round) {
        if (co_await split_once(in, plan, counts, w, record, true)) continue;
        if (!co_await split_once(in, plan, counts, w, record, false)) break;
    }
}

// Ranges never started, and the restarts of abandoned ones, stop counting for the join: nothing
// will start them now.
void drop_waiting(Workers& w) {
    std::size_t waiting = 0;
    for (auto& run : w.runs) {
        if (!run.started) {
            run.started = run.ended = true;
            ++waiting;
        } else if (run.abandoned && !run.restart_dropped) {
            run.restart_dropped = true;
            ++waiting;
        }
    }
    if (waiting > 0) w.join->release(waiting);
}

// The bytes on disk of each first range, whichever part holds them.
std::vector<std::uint64_t> first_range_lengths(const AttemptPlan& plan, const std::vector<std::uint64_t>& lengths) {
    std::vector<std::uint64_t> out(plan.first.size(), 0);
    for (std::size_t i = 0; i < plan.chunks.size() && i < lengths.size(); ++i) {
        for (std::size_t f = 0; f < plan.first.size(); ++f) {
            if (plan.first[f].start <= plan.chunks[i].start && plan.chunks[i].start <= plan.first[f].end) {
                out[f] += lengths[i];
                break;
            }
        }
    }
    return out;
}

// The shortest wait between two looks at the ledger, so that a zero snapshot interval (tests)
// does not spin.
constexpr std::chrono::milliseconds LEAST_LEDGER_LOOK{5};

// Rebalances the ranges and publishes a Downloading snapshot of the ledger at most every
// snapshot interval (and only when it moved) until every worker has ended (false) or the job is
// cancelled (true).
asio::awaitable<bool> transfer_loop(const JobInputs& in, AttemptPlan& plan, const TransferCounts& counts,
                                    Workers& workers, HeldRecord& record) {
    const CancellationToken& job_token = in.controls.token;
    const auto start = Clock::now();
    auto published = start;
    asio::steady_timer tick(co_await asio::this_coro::executor);
    std::uint64_t shown = 0;  // the ledger as it was made: what the first snapshot showed
    const auto look = std::max(std::min(in.settings.snapshot_interval, REBALANCE_LOOK), LEAST_LEDGER_LOOK);
    for (;;) {
        if (job_token.is_cancelled()) co_return true;
        if (workers.join->all_done->fired()) co_return false;
        tick.expires_after(look);
        auto all_done = workers.join->all_done;        // named (HACKING.md, coroutine rule 1)
        auto ended = workers.join->changed.prepare();  // before looking at what ended
        note_workers(workers, in.controls.paused->load());
        co_await rebalance(in, plan, counts, workers, record);
        if (workers.stopped) drop_waiting(workers);
        co_await (job_token.cancelled() || all_done->wait() || ended->wait() || tick.async_wait(asio::use_awaitable));
        if (job_token.is_cancelled()) co_return true;
        const auto now = Clock::now();
        if (now - published < in.settings.snapshot_interval) continue;
        if (const auto version = counts.ledger->version(); version != shown) {
            shown = version;
            published = now;
            const std::uint64_t done = counts.done(plan.total);
            const TransferRate rate = transfer_rate(done, counts.at_start, plan.total, now - start);
            in.progress.publish(downloading_snapshot(plan.first, first_range_lengths(plan, counts.ledger->lengths()),
                                                     done, plan.total, rate));
        }
    }
}

// Waits for every worker, then folds their outcomes in part order into the first failure.
asio::awaitable<std::optional<DownloadError>> join_workers(Workers& workers, bool user_cancel) {
    drop_waiting(workers);
    co_await workers.join->all_done->wait();
    std::optional<DownloadError> first_failure;
    for (std::size_t i = 0; i < workers.join->outcomes.size(); ++i) {
        // A request given up on purpose failed nothing.
        if (i < workers.runs.size() && workers.runs[i].abandoned) continue;
        std::exception_ptr crash;
        std::optional<Outcome> out;
        {
            std::lock_guard lock(workers.join->mutex);
            crash = workers.join->crashes[i];
            out = std::move(workers.join->outcomes[i]);
        }
        if (crash) {
            if (!first_failure) first_failure = DownloadError::other("chunk worker panicked: " + describe_panic(crash));
        } else if (out && !*out) {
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
std::unique_ptr<PrefixHasher> start_prefix_hasher(const JobInputs& in, const AttemptPlan& plan,
                                                  const std::optional<DigestCheck>& digest,
                                                  const TransferCounts& counts) {
    if (!digest) return nullptr;
    auto hasher = make_hasher(digest->algorithm);
    if (!hasher) return nullptr;  // the finishing step reports it
    return std::make_unique<PrefixHasher>(std::move(hasher), in.layout, plan.total, counts.ledger);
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
    // Combined and hashed in byte order: split ranges sit between the first ones.
    std::vector<std::size_t> order(plan.chunks.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](auto a, auto b) { return plan.chunks[a].start < plan.chunks[b].start; });
    std::vector<std::filesystem::path> parts;
    std::vector<std::uint64_t> sizes;
    for (auto i : order) {
        parts.push_back(plan.parts[i]);
        sizes.push_back(plan.sizes[i]);
    }
    FinishPlan fp{.layout = in.layout,
                  .parts = std::move(parts),
                  .chunk_sizes = std::move(sizes),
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
asio::awaitable<Outcome> transfer_and_finish(const JobInputs& in, AttemptPlan& plan, TransferCounts& counts,
                                             HeldRecord& record) {
    // The first snapshot: nothing measured yet, so speed 0 and no end in sight.
    const std::uint64_t on_disk = counts.done(plan.total);
    in.progress.publish(downloading_snapshot(plan.first, first_range_lengths(plan, counts.ledger->lengths()), on_disk,
                                             plan.total, transfer_rate(on_disk, on_disk, plan.total, {})));

    std::optional<DigestCheck> digest = digest_check_for(in.record);
    auto prefix_hasher = start_prefix_hasher(in, plan, digest, counts);
    Workers workers = start_workers(in, plan, counts, digest.has_value());
    const bool user_cancel = co_await transfer_loop(in, plan, counts, workers, record);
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
