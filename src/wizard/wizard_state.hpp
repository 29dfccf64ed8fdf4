// The wizard's state record (WizardState), its screens, sources, methods and the process-wide
// theme flag. Everything the screens draw is read from here; only the key handling changes it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/products.hpp"
#include "api/record.hpp"
#include "downloader/job.hpp"
#include "runtime/runtime.hpp"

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

enum class DownloadSource : std::uint8_t { AzureBlob = 0, TalvaneServer = 1 };
enum class DownloadMethod : std::uint8_t { Http = 0, AzureBlobSdk = 1 };
enum class Theme { Modern, HighContrast };

std::string_view screen_title(Screen s);
std::string_view source_name(DownloadSource s);
std::string_view method_name(DownloadMethod m);
std::string_view theme_name(Theme t);

// The one theme switch of the process; drawing reads it for every colour it picks.
extern std::atomic<bool> theme_high_contrast;

Theme current_theme();
// Flips the theme with one atomic read-modify-write and returns the new one.
Theme toggle_theme();

struct WizardState {
    std::vector<Velmora580Download> downloads;
    std::vector<Product> products;
    std::vector<DownloadSource> sources{DownloadSource::AzureBlob};
    std::vector<DownloadMethod> methods{DownloadMethod::Http, DownloadMethod::AzureBlobSdk};
    std::string status_message;
    std::string error_message;
    std::filesystem::path save_dir{"."};
    // The running executable's file name; a download never takes it (target_file_name).
    std::string program_name;
    std::optional<Velmora580Download> selected_download;
    std::optional<std::chrono::steady_clock::time_point> started_at;
    std::optional<std::chrono::steady_clock::duration> frozen_elapsed;
    std::size_t product_index = 0;
    std::size_t source_index = 0;
    std::size_t method_index = 0;
    std::optional<DownloadJob> job;
    std::uint64_t tick = 0;
    bool splash_done = false;
    Screen screen = Screen::Welcome;
    // The runtime given to run_wizard; downloads are spawned on it. Absent in states built
    // without one (a download cannot start then).
    std::optional<RuntimeHandle> runtime;
    // The client and breaker downloads use (main's); without them a download cannot start.
    EngineSettings engine;
};

// The start state: the catalogue moved in, the products it offers, the given save directory.
WizardState make_wizard_state(Catalogue catalogue, std::optional<RuntimeHandle> runtime,
                              std::filesystem::path save_dir);

// Elements addressed by the list indices; an index past the end reads as no product, or as
// the first source / method.
std::optional<Product> selected_product(const WizardState& state);
DownloadSource selected_source(const WizardState& state);
DownloadMethod selected_method(const WizardState& state);

// Stops the download clock: the running time is kept in frozen_elapsed.
void stop_clock(WizardState& state);
// Whole seconds of the download clock (running, frozen, or zero).
std::uint64_t elapsed_seconds(const WizardState& state, std::chrono::steady_clock::time_point now);

}  // namespace velmora
