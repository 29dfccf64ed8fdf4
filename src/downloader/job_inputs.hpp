// What a running job hands to its backend, its attempt loop and every attempt: the job's own
// copy of the record, its mirror cursor, where its files live, its controls, and the runtime it
// runs on.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api/record.hpp"
#include "downloader/engine_settings.hpp"
#include "downloader/mirror/mirror_cursor.hpp"
#include "downloader/parts/paths.hpp"
#include "downloader/progress/progress_channel.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/notifier.hpp"
#include "runtime/runtime.hpp"

namespace velmora {

// The controls shared between the user interface and the engine.
struct JobControls {
    std::shared_ptr<std::atomic<bool>> paused = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<Notifier> resume = std::make_shared<Notifier>();
    CancellationToken token;
};

struct JobInputs {
    Velmora580Download record;
    // The job's mirrors and the one in use (never null).
    std::shared_ptr<MirrorCursor> mirrors;
    // The save directory, the download's name in it and every path built from that name.
    DownloadLayout layout;
    ProgressPublisher progress;
    JobControls controls;
    RuntimeHandle runtime;
    EngineSettings settings;

    // The address in use.
    std::string uri() const { return mirrors->uri(); }
};

}  // namespace velmora
