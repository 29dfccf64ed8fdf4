// The bodies of the wizard's screens, each drawn into the body region of the frame.
#pragma once

#include <chrono>

#include "downloader/progress/progress.hpp"
#include "tui/buffer.hpp"
#include "tui/rect.hpp"
#include "wizard/wizard_state.hpp"

namespace velmora {

// Each body takes the state as const and writes only into buf. None of them checks that
// state.screen is its own screen, so the caller has to pick the right one.
void draw_splash(tui::Rect area, const WizardState& state, tui::Buffer& buf);

void draw_pick_product(tui::Rect area, const WizardState& state, tui::Buffer& buf);
void draw_pick_source(tui::Rect area, const WizardState& state, tui::Buffer& buf);
void draw_pick_method(tui::Rect area, const WizardState& state, tui::Buffer& buf);
void draw_review(tui::Rect area, const WizardState& state, tui::Buffer& buf);

// Byte counts, speed and chunks come from snapshot, elapsed time from state and now, so the body
// reads no clock.
void draw_transfer(tui::Rect area, const WizardState& state, const ProgressSnapshot& snapshot,
                   std::chrono::steady_clock::time_point now, tui::Buffer& buf);
void draw_completed(tui::Rect area, const WizardState& state, tui::Buffer& buf);
void draw_attention(tui::Rect area, const WizardState& state, tui::Buffer& buf);

}  // namespace velmora
