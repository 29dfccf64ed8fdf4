// DownloadJob: one running download and the controls the user interface steers it with
// (pause, resume, cancel) and watches it through (the latest ProgressSnapshot).
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "api/record.hpp"
#include "downloader/engine_settings.hpp"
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

    explicit DownloadJob(std::shared_ptr<detail::JobShared> s) : shared_(std::move(s)) {}

private:
    std::shared_ptr<detail::JobShared> shared_;
};

// Starts a job on the runtime, detached, and returns its handle at once. `azure_blob_sdk`
// selects the "Azure Blob SDK" backend (the same engine under another entry point).
// `program_name` is the running executable's file name, which the download must not take.
DownloadJob start_download(const Velmora580Download& record, std::string uri, std::filesystem::path save_dir,
                           RepaintHook repaint, RuntimeHandle runtime, bool azure_blob_sdk, std::string program_name);

// The same with explicit engine settings (tests shorten the waits and bring their own client).
DownloadJob start_download(const Velmora580Download& record, std::string uri, std::filesystem::path save_dir,
                           RepaintHook repaint, RuntimeHandle runtime, bool azure_blob_sdk, EngineSettings settings,
                           std::string program_name = {});

}  // namespace velmora
