// The wizard's beacon: what it shows outside its window (window title, taskbar progress, a bell
// when a job ends while the window is in the background), decided from what was sent last, the
// job's phase and the window's focus. Pure: the loop only sends what next_beacon returns.
//
// The taskbar and the title show one figure for the whole job, and it only grows. The download
// fills it to DOWNLOAD_SHARE as the bytes arrive (the transfer screen's gauge times that share),
// combining the parts takes it on by COMBINING_SHARE, verifying by the rest, so the start of a
// finishing step never sets it back to that step's own zero. Where the job itself goes back
// (parts thrown away, a finishing step started again after a failed try), the figure holds at
// what was shown until the job has caught up. The paused flag shows as the paused state, and in
// the title, while the job is in a phase that the pause holds (not while finishing, which goes on
// regardless); the screen keeps its own texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "downloader/progress/progress.hpp"
#include "terminal/window_status.hpp"
#include "wizard/wizard_state.hpp"

namespace velmora {

// The window title while no job runs, and the end of the title while one does.
inline constexpr std::string_view WINDOW_TITLE = "Velmora 580 Downloader";

// The job's figure, in points of 100: what each phase adds to it when it is complete.
inline constexpr unsigned DOWNLOAD_SHARE = 90;
inline constexpr unsigned COMBINING_SHARE = 5;
inline constexpr unsigned VERIFYING_SHARE = 100 - DOWNLOAD_SHARE - COMBINING_SHARE;

enum class BeaconPhase : std::uint8_t { NoJob, Running, Paused, Failed, Done, Cancelled };

// The job as the beacon sees it.
struct BeaconView {
    BeaconPhase phase = BeaconPhase::NoJob;
    std::uint8_t percent = 0;  // the job's figure as its snapshot gives it (job_figure)
    std::string file_name;     // the name the download gets in the save directory
    friend bool operator==(const BeaconView&, const BeaconView&) = default;
};

// What the window shows now; the start value is a window the wizard has not touched.
struct BeaconSent {
    terminal::TaskbarProgress progress{};
    std::optional<std::string> title;
    BeaconPhase phase = BeaconPhase::NoJob;
    friend bool operator==(const BeaconSent&, const BeaconSent&) = default;
};

struct BeaconStep {
    terminal::WindowStatus status;  // only what changed; empty when nothing did
    BeaconSent sent;                // what the window shows once status is sent
};

// Progress: normal with the figure while the job runs, paused while it is paused, error once it
// failed, cleared otherwise. Title: "<figure>% · <file> — WINDOW_TITLE" while the job runs,
// "<figure>% · Paused · <file> — WINDOW_TITLE" while it is paused, WINDOW_TITLE otherwise. The
// figure is the view's, or what was sent for the same job if that was more. Bell: once, as the
// job reaches Done or Failed while the window is not focused.
BeaconStep next_beacon(const BeaconSent& sent, const BeaconView& view, bool focused);

// The view of the state's job. `snapshot` is the job's, read for this tick: on the transfer
// screen, and on the error screen that a failed job leads to. Paused follows the job's flag.
BeaconView beacon_view(const WizardState& state, const ProgressSnapshot& snapshot);

// The whole job's figure (0 to 100) that `snapshot` stands for: its phase's share of the file
// done, after the shares of the phases before it (see the top of this file); 100 when Done.
// Failed and Cancelled keep the byte counts of the snapshot before them and count as the
// download (next_beacon holds the figure shown before).
std::uint8_t job_figure(const ProgressSnapshot& snapshot);

}  // namespace velmora
