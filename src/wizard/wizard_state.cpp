// Names of screens and themes, and small state readers.
#include "wizard/wizard_state.hpp"

namespace velmora {

// Each enumerator returns from its own case and there is no default, so a compiler that checks
// enum switches can report a Screen added without a title.
std::string_view screen_title(Screen s) {
    switch (s) {
        case Screen::Welcome: return "Welcome";
        case Screen::PickProduct: return "Pick Product";
        case Screen::PickSource: return "Pick Source";
        case Screen::PickDownloadMethod: return "Pick Download Method";
        case Screen::ReviewSelection: return "Review Selection";
        case Screen::DownloadInProgress: return "Download In Progress";
        case Screen::Completed: return "Completed";
        case Screen::AttentionRequired: return "Attention Required";
    }
    // Reached only by a value that matches no enumerator.
    return "";
}

std::string_view theme_name(Theme t) { return t == Theme::HighContrast ? "High Contrast" : "Modern"; }

Theme other_theme(Theme t) { return t == Theme::HighContrast ? Theme::Modern : Theme::HighContrast; }

WizardState make_wizard_state(Catalogue catalogue, std::optional<RuntimeHandle> runtime,
                              std::filesystem::path save_dir) {
    WizardState state;
    // The products are read before the next line moves the catalogue away; in the other order the
    // list would be built from a moved-from catalogue.
    state.products = Choice(available_products(catalogue));
    state.downloads = std::move(catalogue);
    state.save_dir = std::move(save_dir);
    state.runtime = std::move(runtime);
    return state;
}

std::optional<Product> selected_product(const WizardState& state) {
    if (const Product* p = state.products.selected()) return *p;
    return std::nullopt;
}

// With no highlighted row this answers AzureBlob, so a caller that must tell an empty list apart
// has to ask state.sources itself, as start_selected_download does.
DownloadSource selected_source(const WizardState& state) {
    if (const SourcePlan* s = state.sources.selected()) return s->source;
    return DownloadSource::AzureBlob;
}

DownloadMethod selected_method(const WizardState& state) {
    if (const DownloadMethod* m = state.methods.selected()) return *m;
    return DownloadMethod::Http;
}

// Clearing started_at makes a second call a no-op, so the time frozen first is kept.
void stop_clock(WizardState& state) {
    if (!state.started_at) return;
    state.frozen_elapsed = std::chrono::steady_clock::now() - *state.started_at;
    state.started_at.reset();
}

std::uint64_t elapsed_seconds(const WizardState& state, std::chrono::steady_clock::time_point now) {
    using std::chrono::duration_cast;
    using std::chrono::seconds;
    // Stays zero when the clock was never started.
    std::chrono::steady_clock::duration d{0};
    if (state.started_at) {
        d = now - *state.started_at;
    } else if (state.frozen_elapsed) {
        d = *state.frozen_elapsed;
    }
    // A now earlier than the start gives a negative duration, which the unsigned cast would turn
    // into a huge number. Otherwise fractions are cut off: 1.9 seconds reads as 1.
    if (d.count() < 0) return 0;
    return static_cast<std::uint64_t>(duration_cast<seconds>(d).count());
}

}  // namespace velmora
