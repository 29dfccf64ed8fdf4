// The wizard's state steps: rebuilding the source and method lists, starting the download and
// taking the job's outcome.
#pragma once

#include <cstdint>
#include <string_view>

#include "wizard/wizard_state.hpp"

namespace velmora {

// What the wizard says when a product or a source cannot be downloaded (the command line says
// the same).
inline constexpr std::string_view NO_DOWNLOAD_ENTRY_MESSAGE = "Selected product has no download entry";
inline constexpr std::string_view NO_VALID_URI_MESSAGE = "Selected source has no valid URI";

// The iteration in which the splash ends by itself.
inline constexpr std::uint64_t SPLASH_TICKS = 16;

// Counts one loop iteration and ends the splash once the tick reaches SPLASH_TICKS, before that
// iteration draws (so the splash frames are ticks 1 to 15).
void advance_tick(WizardState& state);

// The source list from the selected record's download plan (empty without a record), first row.
void refresh_sources(WizardState& state);
// The method list of the highlighted source, first row.
void refresh_methods(WizardState& state);
void start_selected_download(WizardState& state);
// After a change of mirror: the Runtime line names the new one (and the notice goes with it).
void follow_mirror(WizardState& state, const MirrorView& now);
// Follows the job's mirror, and moves to a result screen once the job's snapshot (the one read
// for this tick) carries a final status.
void check_job_outcome(WizardState& state, const ProgressSnapshot& snapshot);

}  // namespace velmora
