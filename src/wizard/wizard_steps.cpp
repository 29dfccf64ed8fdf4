// State steps used by the keys and the loop.
#include "wizard/wizard_steps.hpp"

#include "api/download_plan.hpp"

namespace velmora {

void advance_tick(WizardState& state) {
    state.tick += 1;
    // The tick keeps counting after the splash, so the screen test is what stops later ticks from
    // pulling the user back to PickProduct.
    if (state.screen == Screen::Welcome && state.tick >= SPLASH_TICKS) {
        state.screen = Screen::PickProduct;
        state.status_message = "Ready";
    }
}

void refresh_sources(WizardState& state) {
    // Emptied first, so that without a record the previous product's sources do not stay on offer.
    state.sources = {};
    if (state.selected_download) state.sources = Choice(plan_download(*state.selected_download).sources);
}

void refresh_methods(WizardState& state) {
    // As with the sources, an empty source list must leave no methods of an earlier source behind.
    state.methods = {};
    if (const SourcePlan* source = state.sources.selected()) state.methods = Choice(source->methods);
}

void start_selected_download(WizardState& state) {
    // A missing record and an empty source list both end as a null source, hence no route and the
    // same error screen.
    const SourcePlan* source = state.selected_download ? state.sources.selected() : nullptr;
    const auto route = source ? route_for(*source, selected_method(state)) : std::nullopt;
    if (!route) {
        state.error_message = NO_VALID_URI_MESSAGE;
        state.screen = Screen::AttentionRequired;
        return;
    }
    if (!state.runtime || !state.engine.client || !state.engine.breaker) {
        // Only a state built without run_wizard's runtime, client and breaker lands here.
        state.error_message = "Download runtime unavailable";
        state.screen = Screen::AttentionRequired;
        return;
    }
    // The job is kept in a local until its mirror has been read; the state takes it over only near
    // the end, after the move nothing here uses the local.
    DownloadJob job = start_download(*state.selected_download, route->uris, state.save_dir, RepaintHook{},
                                     *state.runtime, route->azure_blob_sdk, state.engine, state.program_name);
    // Taken from the route and not from the highlighted row, because a route may fall back to HTTP
    // when the source does not offer the SDK.
    const DownloadMethod used = route->azure_blob_sdk ? DownloadMethod::AzureBlobSdk : DownloadMethod::Http;
    state.route_text =
        "Downloading with " + std::string(method_name(used)) + " from " + std::string(source_name(route->source));
    state.mirror = job.mirror();
    state.status_message = state.route_text + mirror_suffix(state.mirror);
    state.started_at = std::chrono::steady_clock::now();
    // Drops the time of an earlier run, so that only the new start counts.
    state.frozen_elapsed.reset();
    state.job = std::move(job);
    state.screen = Screen::DownloadInProgress;
}

void follow_mirror(WizardState& state, const MirrorView& now) {
    // Unchanged mirrors return here, which keeps the status line from being rebuilt on each call.
    if (now == state.mirror) return;
    state.mirror = now;
    state.status_message = state.route_text + mirror_suffix(now);
}

void check_job_outcome(WizardState& state, const ProgressSnapshot& snap) {
    if (!state.job) return;
    // Must come before the switch: a mirror change rewrites status_message, and would otherwise
    // overwrite the final text set below.
    follow_mirror(state, state.job->mirror());
    switch (snap.status.tag) {
        case DownloadStatus::Tag::Done:
            stop_clock(state);
            // A Done that carries a message (e.g. the file was already there) says so.
            state.status_message =
                snap.message ? *snap.message + ". Press q to quit." : "Download finished. Press q to quit.";
            state.screen = Screen::Completed;
            break;
        case DownloadStatus::Tag::Failed:
            // The job stays in the state, so a repeated final snapshot runs this case again;
            // stop_clock then leaves the frozen time as it is.
            stop_clock(state);
            state.error_message = snap.message ? *snap.message : "Download failed";
            state.screen = Screen::AttentionRequired;
            break;
        case DownloadStatus::Tag::Cancelled:
            stop_clock(state);
            state.status_message = "Download cancelled. Press q to quit.";
            state.screen = Screen::Completed;
            break;
        // Any other status leaves the screen and the clock running.
        default: break;
    }
}

}  // namespace velmora
