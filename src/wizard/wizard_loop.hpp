// The wizard's loop and its console set-up over any Terminal: run_wizard passes the real console,
// tests a scripted one (presses only act; a console error ends the loop with the console restored).
#pragma once

#include <optional>
#include <string>

#include "api/record.hpp"
#include "common/result.hpp"
#include "runtime/runtime.hpp"
#include "terminal/terminal.hpp"
#include "wizard/wizard_state.hpp"

namespace velmora {

// Runs iterations until a quit key (success) or a console error (the error, at once).
Result<void, std::string> run_loop(terminal::Terminal& term, WizardState& state);

// run_wizard on the given console: enter, loop, leave (also when the loop fails).
Result<void, std::string> run_wizard_on(terminal::Terminal& term, RuntimeHandle runtime, EngineSettings engine,
                                        Catalogue catalogue, std::optional<DownloadJob>& last_job);

}  // namespace velmora
