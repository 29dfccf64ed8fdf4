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
    auto hold = [path = in.layout.record,
                 target = in.layout.target]() -> Result<std::shared_ptr<HeldRecord>, DownloadError> {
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
    const auto final_path = in.layout.final_file;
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
    FinishPlan plan{.layout = in.layout,
                    .parts = in.layout.parts(MAX_PART_FILES),
                    .digest = digest_check_for(in.record),
                    .kept = &record.kept};  // the record outlives the job below: it is awaited
    // Split ranges leave parts past the first five: every part on disk goes once the file is there.
    const std::uint64_t known =
        std::max<std::uint64_t>(MAX_PART_FILES, record.current ? record.current->ranges.size() : 0);
    auto job = [plan = std::move(plan), token = in.controls.token, known]() mutable {
        plan.parts = plan.layout.parts(part_indexes_on_disk(plan.layout, known));
        return rename_kept_file(plan, token);
    };
    auto renamed = co_await spawn_blocking(in.runtime.blocking, std::move(job));
    if (!renamed) {
        co_return Result<void, DownloadError>(
            fail(DownloadError::assembly_failed("assembly thread panicked: " + renamed.error())));
    }
    co_return std::move(renamed.value());
}

// Retrying only the rename gains no bytes. Both steps get their own copy of the inputs.
asio::awaitable<AttemptOutcome> attempt_or_rename(JobInputs in, std::shared_ptr<HeldRecord> record) {
    auto kept = co_await rename_kept(in, *record);
    if (!kept) {
        auto attempt = run_attempt(std::move(in), std::move(record));  // named (HACKING.md, coroutine rule 1)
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

// A run begins with the mirror its record says the parts came from, so they are kept even
// without a digest; the others follow, wrapping round. The first mirror otherwise.
void start_mirrors(const JobInputs& in, const HeldRecord& record) {
    std::size_t first = 0;
    if (record.current && !record.current->mirror.empty()) first = in.mirrors->find(record.current->mirror).value_or(0);
    in.mirrors->start_at(first);
}

}  // namespace

boost::asio::awaitable<Result<void, DownloadError>> run_engine(JobInputs in) {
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
        auto tidy = [layout = in.layout, record] {
            discard_download(layout, *record);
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

    start_mirrors(in, *record);
    AttemptFn attempt = [in, record] { return attempt_or_rename(in, record); };
    auto outcome =
        co_await run_attempts(std::move(attempt), in.progress, in.controls.token, in.settings.retry_second, in.mirrors);
    // A job that never planned anything (or threw its parts away) leaves no empty record behind.
    if (!outcome && !record->current) remove_quietly(record->path);
    co_return outcome;
}

}  // namespace velmora
