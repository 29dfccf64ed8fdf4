// Key handling: Ctrl+C first, then the ordinary keys, whose modifiers are not looked at.
#include "wizard/wizard_keys.hpp"

#include <string>

#include "wizard/wizard_steps.hpp"

namespace velmora {
namespace {

using terminal::KeyCode;

// Guards move_selection, whose default branch moves the product list: without this test an arrow
// key on the review screen would change the product behind the user's back.
bool is_list_screen(Screen s) {
    return s == Screen::PickProduct || s == Screen::PickSource || s == Screen::PickDownloadMethod;
}

void move_selection(WizardState& state, bool up) {
    // A generic lambda, because the three lists hold different item types.
    const auto move = [up](auto& choice) {
        if (up) {
            choice.move_up();
        } else {
            choice.move_down();
        }
    };
    switch (state.screen) {
        case Screen::PickSource: move(state.sources); break;
        case Screen::PickDownloadMethod: move(state.methods); break;
        default: move(state.products); break;
    }
}

// The only way forward through the screens. On the transfer screen and the two result screens
// Enter does nothing.
void enter(WizardState& state) {
    switch (state.screen) {
        case Screen::Welcome:
            state.screen = Screen::PickProduct;
            state.status_message = "Ready";
            break;
        case Screen::PickProduct: {
            const auto product = selected_product(state);
            // No selected product and a product without a download entry both leave this empty,
            // and both end on the error screen below.
            state.selected_download = product ? find_download_for_product(state.downloads, *product) : std::nullopt;
            if (!state.selected_download) {
                state.error_message = NO_DOWNLOAD_ENTRY_MESSAGE;
                state.screen = Screen::AttentionRequired;
                break;
            }
            // Comes after selected_download is set and before the source screen is shown, so the
            // list is refreshed for the product just confirmed.
            refresh_sources(state);
            state.screen = Screen::PickSource;
            break;
        }
        case Screen::PickSource:
            // Refreshed on each confirmation of a source, so going back and choosing another one
            // does not skip this step.
            refresh_methods(state);
            state.screen = Screen::PickDownloadMethod;
            break;
        case Screen::PickDownloadMethod: state.screen = Screen::ReviewSelection; break;
        case Screen::ReviewSelection: start_selected_download(state); break;
        default: break;
    }
}

// Goes back one step among the selection screens and changes nothing but the screen:
// selected_download stays until the next Enter on the product list replaces it. Other screens
// ignore the key.
void back(WizardState& state) {
    switch (state.screen) {
        case Screen::PickSource: state.screen = Screen::PickProduct; break;
        case Screen::PickDownloadMethod: state.screen = Screen::PickSource; break;
        case Screen::ReviewSelection: state.screen = Screen::PickDownloadMethod; break;
        default: break;
    }
}

}  // namespace

KeyOutcome handle_key(WizardState& state, const terminal::KeyEvent& key) {
    // Tested before the plain keys, because the 'c' case further down does not look at modifiers
    // and would cancel the transfer without quitting.
    if (key.code == KeyCode::Char && key.ch == U'c' && key.mods.ctrl) {
        if (state.job) state.job->cancel();
        return KeyOutcome::Quit;
    }
    switch (key.code) {
        case KeyCode::Enter: enter(state); return KeyOutcome::GoOn;
        case KeyCode::Up:
        case KeyCode::Down:
            // Only the list of the current screen moves.
            if (is_list_screen(state.screen)) move_selection(state, key.code == KeyCode::Up);
            return KeyOutcome::GoOn;
        case KeyCode::Char: break;
        // Keys that carry no character stop here, so the switch on key.ch sees characters only.
        default: return KeyOutcome::GoOn;
    }
    switch (key.ch) {
        case U'q':
            // Not tied to the transfer screen: quitting cancels whatever job the state still
            // holds.
            if (state.job) state.job->cancel();
            return KeyOutcome::Quit;
        case U't':
            state.theme = other_theme(state.theme);
            state.status_message = "Theme set to " + std::string(theme_name(state.theme));
            break;
        case U'b': back(state); break;
        case U'c':
            // Both tests are needed, as a job can still be held on the error screen, where this
            // key must do nothing. The screen is left alone, since the loop checks the job's
            // outcome on each transfer tick.
            if (state.screen == Screen::DownloadInProgress && state.job) {
                state.job->cancel();
                stop_clock(state);
                state.status_message = "Cancellation requested";
            }
            break;
        case U'p':
            if (state.screen == Screen::DownloadInProgress && state.job) {
                // The job itself is asked, with no second flag in the state that could disagree
                // with it, so one key serves both ways.
                if (state.job->is_paused()) {
                    state.job->resume();
                    state.status_message = "Resumed";
                } else {
                    state.job->pause();
                    state.status_message = "Paused";
                }
            }
            break;
        default: break;
    }
    return KeyOutcome::GoOn;
}

}  // namespace velmora
