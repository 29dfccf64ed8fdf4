// The job handle's controls and the detached job task that runs the chosen backend and
// publishes the final Failed or Cancelled snapshot.
#include "downloader/job.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include <future>

#include "downloader/azure_blob_sdk/azure_blob_backend.hpp"
#include "downloader/workers/http_backend.hpp"
#include "downloader/job_inputs.hpp"

namespace velmora {

namespace detail {
struct JobShared {
    ProgressReceiver progress;
    JobControls controls;
    std::shared_future<void> ended;  // ready once the job's task is over
    std::shared_ptr<MirrorCursor> mirrors;
    DownloadLayout layout;
};
}  // namespace detail

void DownloadJob::pause() const {
    if (shared_) shared_->controls.paused->store(true);
}

void DownloadJob::resume() const {
    if (!shared_) return;
    shared_->controls.paused->store(false);
    shared_->controls.resume->notify_all();
}

void DownloadJob::cancel() const {
    if (!shared_) return;
    shared_->controls.paused->store(false);
    shared_->controls.resume->notify_all();
    shared_->controls.token.cancel();
}

bool DownloadJob::is_paused() const { return shared_ && shared_->controls.paused->load(); }

ProgressSnapshot DownloadJob::snapshot() const { return shared_ ? shared_->progress.read() : ProgressSnapshot{}; }

const DownloadLayout& DownloadJob::layout() const {
    static const DownloadLayout none{};
    return shared_ ? shared_->layout : none;
}

MirrorView DownloadJob::mirror() const { return shared_ ? shared_->mirrors->view() : MirrorView{}; }

bool DownloadJob::wait_ended(std::chrono::milliseconds limit) const {
    return !shared_ || shared_->ended.wait_for(limit) == std::future_status::ready;
}

namespace {

void publish_final(const ProgressPublisher& progress, const DownloadError& e) {
    ProgressSnapshot s = progress.current();
    s.status = DownloadStatus{e.is_cancelled() ? DownloadStatus::Tag::Cancelled : DownloadStatus::Tag::Failed};
    s.message = e.display();
    progress.publish(std::move(s));
}

asio::awaitable<void> job_task(JobInputs in, bool azure_blob_sdk) {
    // Two statements, not a conditional expression (HACKING.md, coroutine rule 2).
    Result<void, DownloadError> r;
    if (azure_blob_sdk) {
        r = co_await run_azure_blob_sdk_backend(in);
    } else {
        r = co_await run_http_backend(in);
    }
    if (!r) publish_final(in.progress, r.error());
    // Leaving drops the last sender: the channel closes, readers keep the final snapshot.
}

}  // namespace

DownloadJob start_download(const Velmora580Download& record, std::string uri, std::filesystem::path save_dir,
                           RepaintHook repaint, RuntimeHandle runtime, bool azure_blob_sdk, EngineSettings settings,
                           std::string program_name) {
    return start_download(record, std::vector<std::string>{std::move(uri)}, std::move(save_dir), std::move(repaint),
                          runtime, azure_blob_sdk, std::move(settings), std::move(program_name));
}

DownloadJob start_download(const Velmora580Download& record, std::vector<std::string> mirrors,
                           std::filesystem::path save_dir, RepaintHook repaint, RuntimeHandle runtime,
                           bool azure_blob_sdk, EngineSettings settings, std::string program_name) {
    // Plain variables, not a structured binding (HACKING.md, coroutine rule 3).
    auto channel = ProgressChannel::make();
    const ProgressPublisher progress{channel.first, std::move(repaint)};
    ProgressReceiver rx = channel.second;
    // Set when the task ends, or broken when it is dropped unfinished: either way it is over.
    auto ended = std::make_shared<std::promise<void>>();
    auto cursor = std::make_shared<MirrorCursor>(std::move(mirrors));
    auto shared = std::make_shared<detail::JobShared>(
        detail::JobShared{std::move(rx), JobControls{}, ended->get_future().share(), cursor,
                          download_layout(save_dir, target_file_name(record.filename, program_name))});
    JobInputs in{.record = record,
                 .mirrors = cursor,
                 .layout = shared->layout,
                 .progress = progress,
                 .controls = shared->controls,
                 .runtime = runtime,
                 .settings = std::move(settings)};
    // A task that crashed still ends the job visibly: its failure becomes the final snapshot.
    asio::co_spawn(asio::make_strand(runtime.executor), job_task(std::move(in), azure_blob_sdk),
                   [progress, ended](std::exception_ptr e) {
                       if (e)
                           publish_final(progress,
                                         DownloadError::other("download task panicked: " + describe_panic(e)));
                       ended->set_value();
                   });
    return DownloadJob(std::move(shared));
}

}  // namespace velmora
