// The beacon's decision and its view of the wizard's job.
#include "wizard/beacon.hpp"

#include <algorithm>

#include "downloader/parts/paths.hpp"
#include "wizard/display_text.hpp"

namespace velmora {
namespace {

using terminal::TaskbarProgress;
using terminal::TaskbarState;

bool job_is_running(BeaconPhase phase) { return phase == BeaconPhase::Running || phase == BeaconPhase::Paused; }

TaskbarProgress progress_of(BeaconPhase phase, std::uint8_t figure) {
    switch (phase) {
        case BeaconPhase::Running: return {TaskbarState::Normal, figure};
        case BeaconPhase::Paused: return {TaskbarState::Paused, figure};
        case BeaconPhase::Failed: return {TaskbarState::Error, figure};
        case BeaconPhase::NoJob:
        case BeaconPhase::Done:
        case BeaconPhase::Cancelled: break;
    }
    return {};
}

std::string title_of(const BeaconView& view, std::uint8_t figure) {
    if (!job_is_running(view.phase)) return std::string(WINDOW_TITLE);
    const char* paused = view.phase == BeaconPhase::Paused ? "Paused \u00b7 " : "";
    return std::to_string(figure) + "% \u00b7 " + paused + view.file_name + " \u2014 " + std::string(WINDOW_TITLE);
}

// The figure to show: the view's, or what was shown for the same job if that was more. The same
// job: one last seen running, or a failed one still shown as failed; after any other phase a job
// starts afresh.
std::uint8_t figure_to_show(const BeaconSent& sent, const BeaconView& view) {
    const bool same_job =
        view.phase != BeaconPhase::NoJob &&
        (job_is_running(sent.phase) || (sent.phase == BeaconPhase::Failed && view.phase == BeaconPhase::Failed));
    return same_job ? std::max(view.percent, sent.progress.percent) : view.percent;
}

// The pause holds the transfer (probe, ranges, the waits between tries); finishing goes on.
bool pause_holds(DownloadStatus::Tag tag) {
    using Tag = DownloadStatus::Tag;
    return tag == Tag::Idle || tag == Tag::Downloading || tag == Tag::Retrying || tag == Tag::Paused;
}

BeaconPhase phase_of(DownloadStatus::Tag tag, bool paused) {
    using Tag = DownloadStatus::Tag;
    switch (tag) {
        case Tag::Paused: return BeaconPhase::Paused;
        case Tag::Failed: return BeaconPhase::Failed;
        case Tag::Done: return BeaconPhase::Done;
        case Tag::Cancelled: return BeaconPhase::Cancelled;
        case Tag::Idle:
        case Tag::Downloading:
        case Tag::Retrying:
        case Tag::Assembling:
        case Tag::Verifying: break;
    }
    return paused && pause_holds(tag) ? BeaconPhase::Paused : BeaconPhase::Running;
}

// `share` points of the figure for `done` of `total` (truncated, as the gauge's percent).
unsigned share_of(unsigned share, unsigned percent) { return share * std::min(percent, 100u) / 100u; }

}  // namespace

std::uint8_t job_figure(const ProgressSnapshot& snapshot) {
    using Tag = DownloadStatus::Tag;
    const unsigned done = percent_of(snapshot.bytes_done, snapshot.bytes_total);
    unsigned figure = 0;
    switch (snapshot.status.tag) {
        case Tag::Done: figure = 100; break;
        case Tag::Assembling: figure = DOWNLOAD_SHARE + share_of(COMBINING_SHARE, done); break;
        case Tag::Verifying: {
            // Verifying reports the hashed share in `speed`, in percent.
            const double hashed = std::clamp(snapshot.speed, 0.0, 100.0);
            figure = DOWNLOAD_SHARE + COMBINING_SHARE + share_of(VERIFYING_SHARE, static_cast<unsigned>(hashed));
            break;
        }
        case Tag::Idle:
        case Tag::Downloading:
        case Tag::Paused:
        case Tag::Retrying:
        case Tag::Failed:
        case Tag::Cancelled: figure = share_of(DOWNLOAD_SHARE, done); break;
    }
    return static_cast<std::uint8_t>(figure);
}

BeaconStep next_beacon(const BeaconSent& sent, const BeaconView& view, bool focused) {
    BeaconStep step{{}, sent};
    const std::uint8_t figure = figure_to_show(sent, view);
    const TaskbarProgress progress = progress_of(view.phase, figure);
    if (progress != sent.progress) {
        step.status.progress = progress;
        step.sent.progress = progress;
    }
    std::string title = title_of(view, figure);
    if (title != sent.title) {
        step.status.title = title;
        step.sent.title = std::move(title);
    }
    const bool ended = view.phase == BeaconPhase::Done || view.phase == BeaconPhase::Failed;
    step.status.bell = ended && view.phase != sent.phase && !focused;
    step.sent.phase = view.phase;
    return step;
}

BeaconView beacon_view(const WizardState& state, const ProgressSnapshot& snapshot) {
    if (!state.job || !state.selected_download) return {};
    BeaconView view;
    if (state.screen == Screen::DownloadInProgress) {
        view.phase = phase_of(snapshot.status.tag, state.job->is_paused());
    } else if (state.screen == Screen::AttentionRequired) {
        view.phase = BeaconPhase::Failed;
    } else {
        return {};
    }
    view.percent = job_figure(snapshot);
    view.file_name = target_file_name(state.selected_download->filename, state.program_name);
    return view;
}

}  // namespace velmora
