// The beacon's decision and its view of the wizard's job.
#include "wizard/beacon.hpp"

#include "downloader/parts/paths.hpp"
#include "wizard/display_text.hpp"

namespace velmora {
namespace {

using terminal::TaskbarProgress;
using terminal::TaskbarState;

bool job_is_running(BeaconPhase phase) { return phase == BeaconPhase::Running || phase == BeaconPhase::Paused; }

TaskbarProgress progress_of(const BeaconView& view) {
    switch (view.phase) {
        case BeaconPhase::Running: return {TaskbarState::Normal, view.percent};
        case BeaconPhase::Paused: return {TaskbarState::Paused, view.percent};
        case BeaconPhase::Failed: return {TaskbarState::Error, view.percent};
        case BeaconPhase::NoJob:
        case BeaconPhase::Done:
        case BeaconPhase::Cancelled: break;
    }
    return {};
}

std::string title_of(const BeaconView& view) {
    if (!job_is_running(view.phase)) return std::string(WINDOW_TITLE);
    const char* paused = view.phase == BeaconPhase::Paused ? "Paused \u00b7 " : "";
    return std::to_string(view.percent) + "% \u00b7 " + paused + view.file_name + " \u2014 " +
           std::string(WINDOW_TITLE);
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

}  // namespace

BeaconStep next_beacon(const BeaconSent& sent, const BeaconView& view, bool focused) {
    BeaconStep step{{}, sent};
    const TaskbarProgress progress = progress_of(view);
    if (progress != sent.progress) {
        step.status.progress = progress;
        step.sent.progress = progress;
    }
    std::string title = title_of(view);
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
    view.percent = static_cast<std::uint8_t>(percent_of(snapshot.bytes_done, snapshot.bytes_total));
    view.file_name = target_file_name(state.selected_download->filename, state.program_name);
    return view;
}

}  // namespace velmora
