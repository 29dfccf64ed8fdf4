// State steps used by the keys and the loop.
#include "wizard/wizard_steps.hpp"

#include <algorithm>

#include "wizard/download_uri.hpp"

namespace velmora {

std::optional<DownloadPlan> plan_download(const WizardState& state) {
    if (!state.selected_download) return std::nullopt;
    const DownloadSource source = selected_source(state);
    const auto uri = uri_for_source(*state.selected_download, source);
    if (!uri) return std::nullopt;
    const bool sdk = selected_method(state) == DownloadMethod::AzureBlobSdk &&
                     method_accepts_uri(DownloadMethod::AzureBlobSdk, *uri);
    return DownloadPlan{source, std::string(*uri), sdk};
}

void advance_tick(WizardState& state) {
    state.tick += 1;
    if (state.screen == Screen::Welcome && state.tick >= SPLASH_TICKS) {
        state.splash_done = true;
        state.screen = Screen::PickProduct;
        state.status_message = "Ready";
    }
}

void refresh_sources(WizardState& state) {
    state.sources = {DownloadSource::AzureBlob};
    if (state.selected_download && talvane_uri(*state.selected_download)) {
        state.sources.push_back(DownloadSource::TalvaneServer);
    }
    state.source_index = 0;
}

void refresh_methods(WizardState& state) {
    state.methods = {DownloadMethod::Http, DownloadMethod::AzureBlobSdk};
    if (state.selected_download) {
        const auto uri = uri_for_source(*state.selected_download, selected_source(state));
        if (uri && !method_accepts_uri(DownloadMethod::AzureBlobSdk, *uri)) {
            std::erase(state.methods, DownloadMethod::AzureBlobSdk);
        }
    }
    state.method_index = 0;
}

void start_selected_download(WizardState& state) {
    const auto plan = plan_download(state);
    if (!plan) {
        state.error_message = "Selected source has no valid URI";
        state.screen = Screen::AttentionRequired;
        return;
    }
    if (!state.runtime || !state.engine.client || !state.engine.breaker) {
        // Only a state built without run_wizard's runtime, client and breaker lands here.
        state.error_message = "Download runtime unavailable";
        state.screen = Screen::AttentionRequired;
        return;
    }
    DownloadJob job = start_download(*state.selected_download, plan->uri, state.save_dir, RepaintHook{}, *state.runtime,
                                     plan->azure_blob_sdk, state.engine, state.program_name);
    state.status_message = std::string("Downloading with ") + (plan->azure_blob_sdk ? "Azure Blob SDK" : "HTTP") +
                           " from " + std::string(source_name(plan->source));
    state.started_at = std::chrono::steady_clock::now();
    state.frozen_elapsed.reset();
    state.job = std::move(job);
    state.screen = Screen::DownloadInProgress;
}

void check_job_outcome(WizardState& state) {
    if (state.job) check_job_outcome(state, state.job->snapshot());
}

void check_job_outcome(WizardState& state, const ProgressSnapshot& snap) {
    if (!state.job) return;
    switch (snap.status.tag) {
        case DownloadStatus::Tag::Done:
            stop_clock(state);
            // A Done that carries a message (e.g. the file was already there) says so.
            state.status_message =
                snap.message ? *snap.message + ". Press q to quit." : "Download finished. Press q to quit.";
            state.screen = Screen::Completed;
            break;
        case DownloadStatus::Tag::Failed:
            stop_clock(state);
            state.error_message = snap.message ? *snap.message : "Download failed";
            state.screen = Screen::AttentionRequired;
            break;
        case DownloadStatus::Tag::Cancelled:
            stop_clock(state);
            state.status_message = "Download cancelled. Press q to quit.";
            state.screen = Screen::Completed;
            break;
        default: break;
    }
}

}  // namespace velmora
