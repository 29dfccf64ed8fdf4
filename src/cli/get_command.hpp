// --get once the route is known: starts the download on the engine the wizard uses (so the files
// in the folder are the same, and either can finish what the other left), reports its progress
// on standard error until it ends or is interrupted, and says where the file is.
#pragma once

#include <filesystem>
#include <optional>

#include "cli/get_route.hpp"
#include "cli/interrupts.hpp"
#include "downloader/engine_settings.hpp"
#include "downloader/job.hpp"
#include "runtime/runtime.hpp"

namespace velmora::cli {

// How often the report looks at the job (and for an interrupt in between).
inline constexpr std::chrono::milliseconds REPORT_POLL{200};

// Returns the exit status. On an interrupt the job is cancelled and left in `job` for main's
// shutdown, which gives it the time to keep its parts.
int run_get(const GetRoute& get, const std::filesystem::path& dir, RuntimeHandle runtime, const EngineSettings& engine,
            InterruptWatch& watch, std::optional<DownloadJob>& job);

}  // namespace velmora::cli
