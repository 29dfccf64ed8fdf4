// The wizard's state record (WizardState), its screens and themes. Everything the screens draw
// is read from here, the theme included; only the key handling and the loop's steps change it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/download_plan.hpp"
#include "api/products.hpp"
#include "api/record.hpp"
#include "downloader/job.hpp"
#include "runtime/runtime.hpp"
#include "wizard/choice.hpp"

namespace velmora {

enum class Screen : std::uint8_t {
    Welcome = 0,
    PickProduct = 1,
    PickSource = 2,
    PickDownloadMethod = 3,
    ReviewSelection = 4,
    DownloadInProgress = 5,
    Completed = 6,
    AttentionRequired = 7,
};

enum class Theme { Modern, HighContrast };

std::string_view screen_title(Screen s);
std::string_view theme_name(Theme t);
// The theme the 't' key switches to.
Theme other_theme(Theme t);

struct WizardState {
    std::vector<Velmora580Download> downloads;
    Choice<Product> products;
    // The sources of the selected record's plan, set when its product is confirmed.
    Choice<SourcePlan> sources;
    // The methods of the highlighted source, set when that source is confirmed.
    Choice<DownloadMethod> methods;
    std::string status_message;
    std::string error_message;
    std::filesystem::path save_dir{"."};
    // The running executable's file name; a download never takes it (target_file_name).
    std::string program_name;
    std::optional<Velmora580Download> selected_download;
    std::optional<std::chrono::steady_clock::time_point> started_at;
    std::optional<std::chrono::steady_clock::duration> frozen_elapsed;
    std::optional<DownloadJob> job;
    // "Downloading with <method> from <source>": the Runtime line without the mirror it names.
    std::string route_text;
    // The job's mirror as last shown; its notice is drawn under the Runtime line.
    MirrorView mirror;
    std::uint64_t tick = 0;
    Screen screen = Screen::Welcome;
    Theme theme = Theme::Modern;
    // The runtime given to run_wizard; downloads are spawned on it. Absent in states built
    // without one (a download cannot start then).
    std::optional<RuntimeHandle> runtime;
    // The client and breaker downloads use (main's); without them a download cannot start.
    EngineSettings engine;
};

// The start state: the catalogue moved in, the products it offers, the given save directory.
WizardState make_wizard_state(Catalogue catalogue, std::optional<RuntimeHandle> runtime,
                              std::filesystem::path save_dir);

// The highlighted elements; an empty list reads as no product, as "Microsoft Azure Blob" or as
// "HTTP".
std::optional<Product> selected_product(const WizardState& state);
DownloadSource selected_source(const WizardState& state);
DownloadMethod selected_method(const WizardState& state);

// Stops the download clock: the running time is kept in frozen_elapsed.
void stop_clock(WizardState& state);
// Whole seconds of the download clock (running, frozen, or zero).
std::uint64_t elapsed_seconds(const WizardState& state, std::chrono::steady_clock::time_point now);

}  // namespace velmora
