// The engine: the job's hold on its resume record, the check for a file that is already there,
// then attempts repeated by the attempt loop, with the job's controls and settings (an attempt
// after one whose final rename failed only renames the file that one checked).
#include "downloader/engine.hpp"

#include <algorithm>
#include <memory>

#include "downloader/attempt.hpp"
#include "downloader/attempt_loop.hpp"
#include "downloader/finish/finish_download.hpp"
#include "downloader/parts/held_record.hpp"
#include "downloader/parts/part_preparation.hpp"
#include "downloader/parts/paths.hpp"
#include "downloader/parts/resume_state.hpp"
#include "downloader/verify/digest_check.hpp"
#include "downloader/verify/verify.hpp"

namespace velmora {

namespace {

// Locks the record for the job's life, off the runtime's threads.
asio::awaitable<Result<std::shared_ptr<HeldRecord>, DownloadError>> hold_record(const JobInputs& in) {
    auto hold = [path = resume_record_path(in.save_dir, in.target()),
                 target = in.target()]() -> Result<std::shared_ptr<HeldRecord>, DownloadError> {
        auto held = hold_resume_record(path, target);
        if (!held) return fail(std::move(held.error()));
        return std::make_shared<HeldRecord>(std::move(held.value()));
    };
    auto held = co_await spawn_blocking(in.runtime.blocking, std::move(hold));
    if (!held) co_return fail(DownloadError::other("record lock thread panicked: " + held.error()));
    co_return std::move(*held);
}

// True when the final file is already there and matches the catalogue's digest (the Verifying
// snapshots show the check). Only a well-formed digest proves a file: without one (an empty
// digest is none), the file is downloaded. Any other outcome but a cancel means: download as usual.
asio::awaitable<Result<bool, DownloadError>> already_there(const JobInputs& in) {
    const auto check = digest_check_for(in.record);
    if (!check || !check->well_formed()) co_return false;
    const auto final_path = final_file_path(in.save_dir, in.target());
    auto measure = [final_path] { return file_length(final_path); };
    auto length = co_await spawn_blocking(in.runtime.blocking, std::move(measure));
    if (!length || !*length || **length == 0) co_return false;
    if (in.record.size > 0 && **length != static_cast<std::uint64_t>(in.record.size)) co_return false;
    const std::uint64_t size = **length;
    auto verified = co_await run_verification(in.runtime, final_path, in.record, size, in.controls.token, in.progress);
    if (verified) co_return true;
    if (verified.error().is_cancelled()) co_return fail(std::move(verified.error()));
    co_return false;
}

// An earlier attempt of this job combined and checked the file but could not give it the final
// name: only that rename is tried again (nullopt: nothing was kept, a whole attempt is due).
asio::awaitable<std::optional<Result<void, DownloadError>>> rename_kept(const JobInputs& in, HeldRecord& record) {
    if (!record.kept) co_return std::nullopt;
    const auto target = in.target();
    FinishPlan plan;
    plan.save_dir = in.save_dir;
    plan.assembling = assembling_file_path(in.save_dir, target);
    plan.final_path = final_file_path(in.save_dir, target);
    plan.record_path = resume_record_path(in.save_dir, target);
    plan.parts = part_file_paths(in.save_dir, target, MAX_PART_FILES);
    plan.digest = digest_check_for(in.record);
    plan.kept = &record.kept;  // the record outlives the job below: it is awaited
    auto job = [plan = std::move(plan), token = in.controls.token] { return rename_kept_file(plan, token); };
    auto renamed = co_await spawn_blocking(in.runtime.blocking, std::move(job));
    if (!renamed) {
        co_return Result<void, DownloadError>(
            fail(DownloadError::assembly_failed("assembly thread panicked: " + renamed.error())));
    }
    co_return std::move(renamed.value());
}

// Retrying only the rename gains no bytes. `in` is the attempt's own copy: it names the mirror in use.
asio::awaitable<AttemptOutcome> attempt_or_rename(JobInputs in, std::shared_ptr<HeldRecord> record) {
    auto kept = co_await rename_kept(in, *record);
    if (!kept) {
        auto attempt = run_attempt(in, *record);  // named (HACKING.md, coroutine rule 1)
        co_return co_await std::move(attempt);
    }
    if (*kept) {
        ProgressSnapshot done;
        done.status = DownloadStatus{DownloadStatus::Tag::Done};
        done.bytes_done = done.bytes_total = in.progress.current().bytes_total;
        in.progress.publish(std::move(done));
    }
    co_return AttemptOutcome{std::move(*kept), 0};
}

// The job's inputs for an attempt on the mirror at `index`.
JobInputs on_mirror(const JobInputs& in, std::size_t index) {
    JobInputs at = in;
    if (index < in.mirrors.size()) at.mirror_index = index;
    return at;
}

// The loop's way through the mirrors: on to the next, shown on the board with a notice that the
// next snapshot carries. Nothing for a job with one mirror.
MirrorSteps mirror_steps(const JobInputs& in, const std::shared_ptr<std::size_t>& index) {
    if (!in.several_mirrors()) return {};
    MirrorSteps steps;
    steps.has_next = [&in, index] { return *index + 1 < in.mirrors.size(); };
    steps.advance = [&in, index](const DownloadError& why) {
        const MirrorView from = in.mirror_board->read();
        *index += 1;
        MirrorView to{*index + 1, in.mirrors.size(), server_of(in.mirrors[*index]), {}, why.display()};
        to.notice = mirror_notice(from, to);
        in.mirror_board->set(to);
        ProgressSnapshot notice = in.progress.current();
        notice.message = to.notice + ": " + to.reason;
        in.progress.publish(std::move(notice));
    };
    return steps;
}

// A run that finds parts from one of its mirrors goes on with that mirror, so the parts are kept
// even without a digest; the board shows it. The first mirror otherwise.
std::size_t first_mirror(const JobInputs& in, const HeldRecord& record) {
    if (!in.several_mirrors() || !record.current || record.current->mirror.empty()) return 0;
    const auto it = std::find(in.mirrors.begin(), in.mirrors.end(), record.current->mirror);
    if (it == in.mirrors.end()) return 0;
    const auto index = static_cast<std::size_t>(it - in.mirrors.begin());
    in.mirror_board->set(MirrorView{index + 1, in.mirrors.size(), server_of(*it), {}, {}});
    return index;
}

}  // namespace

boost::asio::awaitable<Result<void, DownloadError>> run_engine(const JobInputs& in) {
    // A digest that can never match would only fail after the whole download: refused up front.
    if (auto malformed = malformed_digest_message(in.record)) co_return fail(DownloadError::final_other(*malformed));
    auto held = co_await hold_record(in);
    if (!held) co_return fail(std::move(held.error()));
    std::shared_ptr<HeldRecord> record = std::move(held.value());

    auto there = co_await already_there(in);
    if (!there) co_return fail(std::move(there.error()));
    if (*there) {
        // The verified file makes whatever a run left behind (one killed after the final rename,
        // say) useless: parts, combined file and record go, as after any finished download.
        auto tidy = [dir = in.save_dir, target = in.target(), record] {
            discard_download(dir, target, *record);
            remove_quietly(record->path);
            return true;  // blocking jobs return a value
        };
        static_cast<void>(co_await spawn_blocking(in.runtime.blocking, std::move(tidy)));
        ProgressSnapshot done;
        done.status = DownloadStatus{DownloadStatus::Tag::Done};
        done.bytes_done = done.bytes_total = in.progress.current().bytes_total;
        done.message = std::string(ALREADY_THERE_MESSAGE);
        in.progress.publish(std::move(done));
        co_return Result<void, DownloadError>{};
    }

    auto index = std::make_shared<std::size_t>(first_mirror(in, *record));
    AttemptFn attempt = [&in, record, index] { return attempt_or_rename(on_mirror(in, *index), record); };
    MirrorSteps steps = mirror_steps(in, index);  // named (HACKING.md, coroutine rule 1)
    auto outcome = co_await run_attempts(std::move(attempt), in.progress, in.controls.token, in.settings.retry_second,
                                         std::move(steps));
    // A job that never planned anything (or threw its parts away) leaves no empty record behind.
    if (!outcome && !record->current) remove_quietly(record->path);
    co_return outcome;
}

}  // namespace velmora
