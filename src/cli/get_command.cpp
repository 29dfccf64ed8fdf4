// The download loop and the texts of its first and last lines.
#include "cli/get_command.hpp"

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "cli/catalogue_listing.hpp"
#include "cli/console_output.hpp"
#include "cli/exit_status.hpp"
#include "cli/program_arguments.hpp"
#include "cli/progress_report.hpp"
#include "errors/download_error.hpp"
#include "wizard/save_dir.hpp"

namespace velmora::cli {
namespace {

using Tag = DownloadStatus::Tag;

bool is_final(const ProgressSnapshot& s) {
    return s.status == Tag::Done || s.status == Tag::Failed || s.status == Tag::Cancelled;
}

// Every change of status or message the job goes through, in order: its channel keeps only the
// latest snapshot, and a phase shorter than REPORT_POLL would go unseen in a log. The hook runs on
// the engine's threads after each publication and reads the snapshot just published (or a newer
// one).
class Trail {
public:
    // The hook that feeds `trail`, for start_download.
    static RepaintHook hook(const std::shared_ptr<Trail>& trail) {
        return RepaintHook([weak = std::weak_ptr<Trail>(trail)] {
            if (const auto t = weak.lock()) t->note();
        });
    }
    void follow(const DownloadJob& job) {
        const std::lock_guard lock(mutex_);
        job_ = job;
    }
    // The changes since the last call, oldest first.
    std::vector<ProgressSnapshot> take() {
        const std::lock_guard lock(mutex_);
        return std::exchange(changes_, {});
    }

private:
    void note() {
        const std::lock_guard lock(mutex_);
        if (!job_) return;
        ProgressSnapshot s = job_->snapshot();
        if (s.status == last_status_ && s.message == last_message_) return;
        last_status_ = s.status;
        last_message_ = s.message;
        changes_.push_back(std::move(s));
    }

    std::mutex mutex_;
    std::optional<DownloadJob> job_;
    std::optional<DownloadStatus> last_status_;
    std::optional<std::string> last_message_;
    std::vector<ProgressSnapshot> changes_;
};

std::string intro(const GetRoute& get, const std::string& target, const std::filesystem::path& dir) {
    const std::string product = product_name_of(get.record);
    return "Downloading " + (product.empty() ? get.record.application_code : product) + " " + get.record.version +
           " (" + target + ", " + std::to_string(get.record.size > 0 ? get.record.size : 0) + " bytes) with " +
           std::string(method_name(get.method)) + " from " + std::string(source_name(get.route.source)) + " into " +
           utf8_of(dir);
}

struct Outcome {
    std::string line;
    int exit_status = EXIT_FAILED;
};

Outcome outcome_of(const ProgressSnapshot& s, const GetRoute& get, const std::string& file) {
    if (s.status == Tag::Done) {
        if (s.message) return {"Done: " + *s.message + ": " + file, EXIT_DONE};
        const bool digest = is_published(get.record.hash_sha512) || is_published(get.record.hash_sha256);
        return {"Done: " + file + " (" + std::to_string(s.bytes_total) +
                    (digest ? " bytes, verified against the catalogue's digest)"
                            : " bytes; the catalogue publishes no digest to verify it against)"),
                EXIT_DONE};
    }
    const std::string message = s.message.value_or("Download failed");
    if (message.starts_with(HASH_MISMATCH_TEXT_START)) {
        return {"Download failed: " + message + "; nothing was saved as " + file, EXIT_DIGEST};
    }
    return {"Download failed: " + message, EXIT_FAILED};
}

}  // namespace

int run_get(const GetRoute& get, const std::filesystem::path& dir, RuntimeHandle runtime, const EngineSettings& engine,
            InterruptWatch& watch, std::optional<DownloadJob>& job) {
    const std::string kept = "what was fetched stays in " + utf8_of(dir) + " for the next run";
    ReportConsole console;
    ProgressReport report({.in_place = console.terminal(), .taskbar = console.taskbar()});
    console.set_last_words(report.last_words("Interrupted again: stopped at once; " + kept));

    const auto trail = std::make_shared<Trail>();
    job = start_download(get.record, get.route.uris, dir, Trail::hook(trail), runtime, get.route.azure_blob_sdk, engine,
                         executable_name());
    trail->follow(*job);
    // The job's own names: the one the download gets and where it ends up.
    const std::string target = job->layout().target;
    const std::string file = utf8_of(job->layout().final_file);
    write_text(Stream::Err, report.line(intro(get, target, dir)));
    std::optional<ProgressSnapshot> last;
    while (!last) {
        // What changed since the last look, then the latest figures.
        std::vector<ProgressSnapshot> seen = trail->take();
        seen.push_back(job->snapshot());
        for (const ProgressSnapshot& s : seen) {
            if (is_final(s)) {
                last = s;
                break;
            }
            write_text(Stream::Err, report.update(s, ProgressReport::Clock::now(), terminal_columns(Stream::Err)));
        }
        if (last || !watch.wait(REPORT_POLL)) continue;
        job->cancel();
        if (const ProgressSnapshot now = job->snapshot(); now.status == Tag::Done) {
            last = now;  // it ended just before
            break;
        }
        write_text(Stream::Err, report.finish("Interrupted: " + target + " is not finished; " + kept));
        return EXIT_INTERRUPTED;
    }
    const Outcome outcome = outcome_of(*last, get, file);
    write_text(Stream::Err, report.finish(outcome.line));
    return outcome.exit_status;
}

}  // namespace velmora::cli
