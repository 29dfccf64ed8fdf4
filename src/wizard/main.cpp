// Program entry: creates the runtime, the HTTP client and the circuit breakers, fetches the
// download catalogue once, hands it to the wizard, and shuts everything down in order. Everything
// printed here goes to stderr; the screen belongs to the wizard. With arguments, the command line
// (src/cli) takes the wizard's place on the same runtime, client and breakers.
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "api/catalogue.hpp"
#include "cli/command_line.hpp"
#include "circuit_breaker/breaker_registry.hpp"
#include "common/printable_text.hpp"
#include "downloader/engine_settings.hpp"
#include "downloader/job.hpp"
#include "http/http_client.hpp"
#include "runtime/heap_tuning.hpp"
#include "runtime/runtime.hpp"
#include "wizard/wizard.hpp"

#ifndef CATALOGUE_BASE_URL
#error "CATALOGUE_BASE_URL must be defined by the build (velmora_add_program)"
#endif

namespace {

// How long quitting waits for a cancelled download to end before it goes on without it.
constexpr std::chrono::milliseconds QUIT_WAIT_LIMIT{1000};

// The text of the wizard's error, whatever its type (a text or a system error value).
template <class E>
std::string describe(const E& e) {
    if constexpr (std::is_convertible_v<const E&, std::string>) {
        return e;
    } else {
        return e.message();
    }
}

// One line on stderr, "<what>: <detail>". The detail may quote a server (a reason phrase, a
// header, a URL), so nothing in it may reach the terminal as a control.
void report(const char* what, const std::string& detail) {
    std::fprintf(stderr, "%s: %s\n", what, velmora::printable_text(detail).c_str());
}

// Fetches the catalogue and runs the wizard on it; `job` receives the download the wizard
// started last, for shut_down.
void run_program(velmora::Runtime& runtime, const velmora::EngineSettings& engine,
                 std::optional<velmora::DownloadJob>& job) {
    // block_on wants a default-constructible value, hence the optional around the result.
    auto fetch = [](std::shared_ptr<velmora::http::HttpClient> client)
        -> boost::asio::awaitable<std::optional<velmora::Result<velmora::Catalogue, velmora::DownloadError>>> {
        co_return co_await velmora::fetch_downloads(*client, CATALOGUE_BASE_URL);
    };
    auto fetched = *runtime.block_on(fetch(engine.client));
    if (!fetched) {
        report("Failed to fetch downloads", fetched.error().display());
    } else if (fetched->empty()) {
        std::fprintf(stderr, "No downloads returned by API\n");
    } else {
        velmora::Catalogue catalogue = std::move(*fetched);
        // Hand-over to the wizard, which takes the catalogue and the console.
        auto wizard = velmora::run_wizard(runtime.handle(), engine, std::move(catalogue), job);
        if (!wizard) report("TUI failed", describe(wizard.error()));
    }
}

// Quitting, in this order and only here: the download is cancelled and given QUIT_WAIT_LIMIT to
// wind down (it syncs its part files), the client completes whatever still waits on it as
// cancelled, and the runtime drops the tasks that are left, gives file work its own short limit
// (a sync on a slow disk goes on without us) and joins its threads. Nothing is leaked on purpose,
// so nothing outlives its owner (on Windows Asio's shutdown would wait for it for good).
void shut_down(std::optional<velmora::DownloadJob>& job, velmora::http::HttpClient& client,
               std::unique_ptr<velmora::Runtime>& runtime) {
    if (job) {
        job->cancel();
        // The one exception to waiting for what we own: quitting must be prompt, so a job that
        // has not ended within the limit is not waited for further. Destroying the runtime below
        // still drops its tasks (and joins their threads) after the client has let them go.
        static_cast<void>(job->wait_ended(QUIT_WAIT_LIMIT));
    }
    client.stop();
    runtime.reset();
}

}  // namespace

int main(int argc, char** argv) {
    velmora::tune_heap();
    // --help, --version and wrong usage are answered before anything is created or fetched.
    velmora::cli::Command command;
    if (const auto answered = velmora::cli::answer_at_once(argc, argv, command)) return *answered;
    auto created = velmora::Runtime::create();
    if (!created) {
        report("Failed to create asynchronous runtime", created.error());
        return 101;
    }
    // The program's one HTTP client and one breaker registry, shared by the catalogue fetch and the
    // download; the runtime is declared after them and so goes first.
    auto built = velmora::http::build_http_client();
    if (!built) {
        report("Failed to build HTTP client", built.error());
        return 101;
    }
    velmora::EngineSettings engine;
    engine.client = std::move(*built);
    engine.breaker = std::make_shared<velmora::BreakerRegistry>();
    std::unique_ptr<velmora::Runtime> runtime = std::move(*created);

    std::optional<velmora::DownloadJob> job;
    int status = 0;
    if (command.action == velmora::cli::Action::Wizard) {
        run_program(*runtime, engine, job);
    } else {
        status = velmora::cli::run_command(command, *runtime, engine, CATALOGUE_BASE_URL, job);
    }
    shut_down(job, *engine.client, runtime);
    return status;
}
