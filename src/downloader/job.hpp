// DownloadJob: one running download and the controls the user interface steers it with
// (pause, resume, cancel) and watches it through (the latest ProgressSnapshot).
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api/record.hpp"
#include "downloader/engine_settings.hpp"
#include "downloader/mirror/mirror_cursor.hpp"
#include "downloader/parts/paths.hpp"
#include "downloader/progress/progress.hpp"
#include "runtime/runtime.hpp"

namespace velmora {

namespace detail {
struct JobShared;  // progress channel, resume notifier, job token, paused flag
}

class DownloadJob {
public:
    DownloadJob() = default;  // an empty handle; use start_download
    void pause() const;
    void resume() const;
    void cancel() const;
    bool is_paused() const;
    ProgressSnapshot snapshot() const;
    // Which mirror the job uses now, of how many, and the notice of the last change.
    MirrorView mirror() const;
    // Where the job's files are: the name the download gets and every path built from it.
    const DownloadLayout& layout() const;
    // Waits at most `limit` for the job's task to end (finished, failed, cancelled, or dropped
    // with its runtime); true when it has. The program's shutdown calls it after cancel().
    bool wait_ended(std::chrono::milliseconds limit) const;

    explicit DownloadJob(std::shared_ptr<detail::JobShared> s) : shared_(std::move(s)) {}

private:
    std::shared_ptr<detail::JobShared> shared_;
};

// Starts a job on the runtime, detached, and returns its handle at once. `azure_blob_sdk`
// selects the "Azure Blob SDK" backend (the same engine under another entry point). `settings`
// name the client and breaker the job uses (tests also shorten the waits). `program_name` is the
// running executable's file name, which the download must not take.
DownloadJob start_download(const Velmora580Download& record, std::string uri, std::filesystem::path save_dir,
                           RepaintHook repaint, RuntimeHandle runtime, bool azure_blob_sdk, EngineSettings settings,
                           std::string program_name = {});

// The same with the source's mirrors: `mirrors` in the order they are tried (the chosen address
// first; at least one). The job falls over to the next when one cannot serve the file.
DownloadJob start_download(const Velmora580Download& record, std::vector<std::string> mirrors,
                           std::filesystem::path save_dir, RepaintHook repaint, RuntimeHandle runtime,
                           bool azure_blob_sdk, EngineSettings settings, std::string program_name = {});

}  // namespace velmora
