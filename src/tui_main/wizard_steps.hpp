// The wizard's state steps: rebuilding the source and method lists, starting the download and
// taking the job's outcome.
#pragma once

#include <optional>
#include <string>

#include "tui_main/wizard_state.hpp"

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

void refresh_sources(WizardState& state);
void refresh_methods(WizardState& state);
void start_selected_download(WizardState& state);
// Moves to a result screen once the job's newest snapshot carries a final status.
void check_job_outcome(WizardState& state);

}  // namespace velmora
