// Program entry: creates the runtime, fetches the download catalogue once and hands it to the
// wizard. Everything printed here goes to stderr; the screen belongs to the wizard.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "api/catalogue.hpp"
#include "common/printable_text.hpp"
#include "http/http_client.hpp"
#include "runtime/heap_tuning.hpp"
#include "runtime/runtime.hpp"
#include "wizard/wizard.hpp"

#ifndef CATALOGUE_BASE_URL
#error "CATALOGUE_BASE_URL must be defined by the build (velmora_add_program)"
#endif

namespace {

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

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// Sanitizer builds only. Quitting while a download runs drops its suspended tasks together with
// the runtime, on purpose: the process is ending. Their frames would be reported as leaks at exit,
// so the program itself runs without the exit-time leak check; the libraries' tests keep it.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
#endif

int main() {
    velmora::tune_heap();
    auto created = velmora::Runtime::create();
    if (!created) {
        report("Failed to create asynchronous runtime", created.error());
        return 101;
    }
    std::unique_ptr<velmora::Runtime> runtime = std::move(*created);

    // block_on wants a default-constructible value, hence the optional around the result.
    auto fetched = *runtime->block_on(
        []() -> boost::asio::awaitable<std::optional<velmora::Result<velmora::Catalogue, velmora::DownloadError>>> {
            co_return co_await velmora::fetch_downloads(CATALOGUE_BASE_URL);
        }());
    if (!fetched) {
        report("Failed to fetch downloads", fetched.error().display());
    } else if (fetched->empty()) {
        std::fprintf(stderr, "No downloads returned by API\n");
    } else {
        velmora::Catalogue catalogue = std::move(*fetched);
        // Hand-over to the wizard, which takes the catalogue and the console.
        auto wizard = velmora::run_wizard(runtime->handle(), std::move(catalogue));
        if (!wizard) report("TUI failed", describe(wizard.error()));
    }

    // Operations still parked in the HTTP client belong to tasks the runtime is about to drop.
    velmora::http::retire_shared_http_client();
    runtime.reset();
    return 0;
}
