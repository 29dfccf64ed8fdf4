// The wizard's beacon: what it shows outside its window (window title, taskbar progress, a bell
// when a job ends while the window is in the background), decided from what was sent last, the
// job's phase and the window's focus. Pure: the loop only sends what next_beacon returns.
//
// The paused flag shows as the paused state, and in the title, while the job is in a phase that
// the pause holds (not while finishing, which goes on regardless); the screen keeps its own texts.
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

enum class BeaconPhase : std::uint8_t { NoJob, Running, Paused, Failed, Done, Cancelled };

// The job as the beacon sees it.
struct BeaconView {
    BeaconPhase phase = BeaconPhase::NoJob;
    std::uint8_t percent = 0;  // as the transfer screen's gauge shows it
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

// Progress: normal with the percent while the job runs, paused while it is paused, error once it
// failed, cleared otherwise. Title: "<percent>% · <file> — WINDOW_TITLE" while the job runs,
// "<percent>% · Paused · <file> — WINDOW_TITLE" while it is paused, WINDOW_TITLE otherwise. Bell:
// once, as the job reaches Done or Failed while the window is not focused.
BeaconStep next_beacon(const BeaconSent& sent, const BeaconView& view, bool focused);

// The view of the state's job. `snapshot` is the job's, read for this tick: on the transfer
// screen, and on the error screen that a failed job leads to. Paused follows the job's flag.
BeaconView beacon_view(const WizardState& state, const ProgressSnapshot& snapshot);

}  // namespace velmora
