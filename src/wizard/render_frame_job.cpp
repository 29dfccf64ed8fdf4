// render_frame as the loop calls it: the transfer screen's snapshot is read from the job, once
// per frame, and the clock is now.
#include "wizard/render_frame.hpp"

namespace velmora {

void render_frame(tui::Buffer& buf, const WizardState& state) {
    ProgressSnapshot snapshot;
    if (state.screen == Screen::DownloadInProgress && state.job) snapshot = state.job->snapshot();
    render_frame(buf, state, snapshot, std::chrono::steady_clock::now());
}

}  // namespace velmora
