// The wizard's state steps: rebuilding the source and method lists, starting the download and
// taking the job's outcome.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "wizard/wizard_state.hpp"

namespace velmora {

// What Enter on the review screen would start: the source, its trimmed URI and whether the
// "Azure Blob SDK" backend is really used.
struct DownloadPlan {
    DownloadSource source = DownloadSource::AzureBlob;
    std::string uri;
    bool azure_blob_sdk = false;
};

// Absent when the selected source gives no usable URI (or no record is selected).
std::optional<DownloadPlan> plan_download(const WizardState& state);

// The iteration in which the splash ends by itself.
inline constexpr std::uint64_t SPLASH_TICKS = 16;

// Counts one loop iteration and ends the splash once the tick reaches SPLASH_TICKS, before that
// iteration draws (so the splash frames are ticks 1 to 15).
void advance_tick(WizardState& state);

void refresh_sources(WizardState& state);
void refresh_methods(WizardState& state);
void start_selected_download(WizardState& state);
// Moves to a result screen once the job's snapshot (the one read for this tick) carries a final
// status.
void check_job_outcome(WizardState& state, const ProgressSnapshot& snapshot);

}  // namespace velmora
