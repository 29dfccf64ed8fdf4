// What every key press does on every screen of the wizard.
#pragma once

#include "terminal/event.hpp"
#include "wizard/wizard_state.hpp"

namespace velmora {

enum class KeyOutcome { GoOn, Quit };

// Only presses reach here (the loop drops repeats and releases).
KeyOutcome handle_key(WizardState& state, const terminal::KeyEvent& key);

}  // namespace velmora
