// render_frame: one whole frame of the wizard (header, "Flow" tabs, the screen's body, footer)
// drawn into a cell buffer from WizardState, the job's snapshot and the clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "downloader/progress/progress.hpp"
#include "program_version.hpp"
#include "tui/buffer.hpp"
#include "wizard/wizard_state.hpp"

namespace velmora {

// From this console height on, the header shows its breadcrumb line and the footer its tip
// line (each panel one row taller); below it the frame keeps its compact 7 + 4 rows.
inline constexpr std::uint16_t TALL_CONSOLE_ROWS = 40;

// Draws over the whole buffer area. The snapshot is used only while the transfer screen is shown.
void render_frame(tui::Buffer& buf, const WizardState& state, const ProgressSnapshot& snapshot,
                  std::chrono::steady_clock::time_point now);

}  // namespace velmora
