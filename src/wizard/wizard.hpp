// run_wizard: the whole full-screen wizard as the program entry sees it. Takes over the console,
// runs the loop on the calling thread until the user quits, and gives the console back.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "api/record.hpp"
#include "common/result.hpp"
#include "downloader/engine_settings.hpp"
#include "downloader/job.hpp"
#include "runtime/runtime.hpp"

namespace velmora {

// Longest wait for input in one loop iteration.
inline constexpr std::chrono::milliseconds INPUT_POLL_TIMEOUT{120};

// The error is the terminal's description of a failed console operation. The console is never
// left in raw mode, on the alternate screen or with a hidden cursor when this returns. Downloads
// run on `runtime` with `engine`'s client and breaker. The quit keys cancel a running download
// without waiting for it; `last_job` receives the download started last (also on an error), for
// the program's shutdown to wait for.
Result<void, std::string> run_wizard(RuntimeHandle runtime, EngineSettings engine, Catalogue catalogue,
                                     std::optional<DownloadJob>& last_job);

}  // namespace velmora
