// The wizard's loop: tick, splash time-out, draw, window status, job outcome, one timed wait for
// input.
#include "wizard/wizard.hpp"
#include "wizard/wizard_loop.hpp"

#include <chrono>
#include <exception>
#include <optional>
#include <variant>

#include "terminal/terminal.hpp"
#include "tui/renderer.hpp"
#include "wizard/beacon.hpp"
#include "wizard/render_frame.hpp"
#include "wizard/save_dir.hpp"
#include "wizard/wizard_keys.hpp"
#include "wizard/wizard_state.hpp"
#include "wizard/wizard_steps.hpp"

namespace velmora {

Result<void, std::string> run_loop(terminal::Terminal& term, WizardState& state) {
    tui::Renderer renderer;
    renderer.address_every_cell(term.needs_every_cell_addressed());
    BeaconSent beacon;
    // A terminal reports focus only when it changes: until then the window counts as seen.
    bool focused = true;
    for (;;) {
        advance_tick(state);

        // A changed console size makes the renderer clear the screen and draw everything.
        const terminal::TerminalSize size = term.size();
        tui::Buffer& frame = renderer.begin_frame(size.cols, size.rows);
        // One read of the job's snapshot per tick: the frame, the beacon and the outcome check
        // share it. The error screen of a failed job still shows its progress on the taskbar.
        const bool transferring = state.screen == Screen::DownloadInProgress && state.job;
        const bool failed_job = state.screen == Screen::AttentionRequired && state.job;
        const ProgressSnapshot snapshot = transferring || failed_job ? state.job->snapshot() : ProgressSnapshot{};
        render_frame(frame, state, snapshot, std::chrono::steady_clock::now());
        const std::string_view bytes = renderer.end_frame();
        if (!bytes.empty()) {
            if (auto w = term.write(bytes); !w) return fail(std::move(w).error());
        }
        BeaconStep step = next_beacon(beacon, beacon_view(state, snapshot), focused);
        if (!step.status.empty()) {
            if (auto s = term.show_status(step.status); !s) return fail(std::move(s).error());
        }
        beacon = std::move(step.sent);

        if (transferring) check_job_outcome(state, snapshot);

        auto polled = term.poll_event(INPUT_POLL_TIMEOUT);
        if (!polled) return fail(std::move(polled).error());
        if (!*polled) continue;
        // Only key presses act; repeats, releases, mouse, focus, paste and resize are dropped (focus
        // only decides whether the end of a job rings the bell).
        // A resize repaints the whole next frame: a console may have moved or rewrapped what it
        // showed even when the size it reports is back to the old one.
        if (std::holds_alternative<terminal::ResizeEvent>(**polled)) renderer.invalidate();
        if (const auto* focus = std::get_if<terminal::FocusEvent>(&**polled)) focused = focus->gained;
        const auto* key = std::get_if<terminal::KeyEvent>(&**polled);
        if (key == nullptr || key->kind != terminal::KeyKind::Press) continue;
        if (handle_key(state, *key) == KeyOutcome::Quit) return {};
    }
}

Result<void, std::string> run_wizard(RuntimeHandle runtime, EngineSettings engine, Catalogue catalogue,
                                     std::optional<DownloadJob>& last_job) {
    std::unique_ptr<terminal::Terminal> term = terminal::make_terminal();
    if (!term) return fail(std::string("no console available"));
    return run_wizard_on(*term, runtime, std::move(engine), std::move(catalogue), last_job);
}

Result<void, std::string> run_wizard_on(terminal::Terminal& term, RuntimeHandle runtime, EngineSettings engine,
                                        Catalogue catalogue, std::optional<DownloadJob>& last_job) {
    auto entered = term.enter();
    if (!entered) return fail(std::move(entered).error());
    // Restores the console on every way out, also an exception escaping the loop.
    terminal::TerminalGuard guard = std::move(entered).value();

    Result<void, std::string> outcome;
    {
        std::optional<WizardState> state;
        try {
            state.emplace(make_wizard_state(std::move(catalogue), runtime, executable_folder()));
            state->program_name = executable_name();
            state->engine = std::move(engine);
            outcome = run_loop(term, *state);
        } catch (const std::exception& e) {
            outcome = fail(std::string(e.what()));
        }
        // The console is given back first; the job goes to the caller, who waits for it.
        auto left = guard.leave();
        if (outcome && !left) outcome = fail(std::move(left).error());
        if (state) last_job = std::move(state->job);
    }
    return outcome;
}

}  // namespace velmora
