// The engine: the job's hold on its resume record, the check for a file that is already there,
// then attempts repeated by the attempt loop, with the job's controls and settings.
#include "downloader/engine.hpp"

#include <memory>

#include "downloader/attempt.hpp"
#include "downloader/attempt_loop.hpp"
#include "downloader/held_record.hpp"
#include "downloader/part_preparation.hpp"
#include "downloader/paths.hpp"
#include "downloader/verify/verify.hpp"

namespace velmora {

namespace {

// Locks the record for the job's life, off the runtime's threads.
asio::awaitable<Result<std::shared_ptr<HeldRecord>, DownloadError>> hold_record(const JobInputs& in) {
    auto hold = [path = resume_record_path(in.save_dir, target_file_name(in.record.filename, in.program_name)),
                 target = target_file_name(in.record.filename,
                                           in.program_name)]() -> Result<std::shared_ptr<HeldRecord>, DownloadError> {
        auto held = hold_resume_record(path, target);
        if (!held) return fail(std::move(held.error()));
        return std::make_shared<HeldRecord>(std::move(held.value()));
    };
    auto held = co_await spawn_blocking(in.runtime.blocking, std::move(hold));
    if (!held) co_return fail(DownloadError::other("record lock thread panicked: " + held.error()));
    co_return std::move(*held);
}

// True when the final file is already there and matches the catalogue's digest (the Verifying
// snapshots show the check). Any other outcome but a cancel means: download as usual.
asio::awaitable<Result<bool, DownloadError>> already_there(const JobInputs& in) {
    if (!in.record.hash_sha512 && !in.record.hash_sha256) co_return false;
    const auto final_path = final_file_path(in.save_dir, target_file_name(in.record.filename, in.program_name));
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

}  // namespace

boost::asio::awaitable<Result<void, DownloadError>> run_engine(const JobInputs& in) {
    auto held = co_await hold_record(in);
    if (!held) co_return fail(std::move(held.error()));
    std::shared_ptr<HeldRecord> record = std::move(held.value());

    auto there = co_await already_there(in);
    if (!there) co_return fail(std::move(there.error()));
    if (*there) {
        // The verified file makes whatever a run left behind (one killed after the final rename,
        // say) useless: parts, combined file and record go, as after any finished download.
        auto tidy = [dir = in.save_dir, target = target_file_name(in.record.filename, in.program_name), record] {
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

    AttemptFn attempt = [&in, record] { return run_attempt(in, *record); };
    auto outcome = co_await run_attempts(std::move(attempt), in.progress, in.controls.token, in.settings.retry_second);
    // A job that never planned anything (or threw its parts away) leaves no empty record behind.
    if (!outcome && !record->current) remove_quietly(record->path);
    co_return outcome;
}

}  // namespace velmora
