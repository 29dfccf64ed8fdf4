// What a running job hands to its backend, its attempt loop and every attempt: the job's own
// copies of record, mirrors and directory, its controls, and the runtime it runs on.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api/record.hpp"
#include "downloader/engine_settings.hpp"
#include "downloader/mirror/mirror_board.hpp"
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
    // Every usable mirror in the order they are tried (at least one); the one in use is at
    // `mirror_index`.
    std::vector<std::string> mirrors;
    std::size_t mirror_index = 0;
    std::filesystem::path save_dir;
    ProgressPublisher progress;
    JobControls controls;
    RuntimeHandle runtime;
    EngineSettings settings;
    // The running executable's file name: the download must not take it (target_file_name).
    std::string program_name;
    // Where the screen reads which mirror is in use; always set by start_download.
    std::shared_ptr<MirrorBoard> mirror_board = std::make_shared<MirrorBoard>();

    // The address this attempt downloads from.
    const std::string& uri() const { return mirrors[mirror_index]; }
    bool several_mirrors() const { return mirrors.size() > 1; }
    bool has_next_mirror() const { return mirror_index + 1 < mirrors.size(); }

    // The name the download has in the save directory (the final file; parts and record after it).
    std::string target() const { return target_file_name(record.filename, program_name); }
};

}  // namespace velmora
