// Program entry: creates the runtime, fetches the download catalogue once and hands it to the
// wizard. Everything printed here goes to stderr; the screen belongs to the wizard.
#include <cstdio>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "api/catalogue.hpp"
#include "http/http_client.hpp"
#include "runtime/runtime.hpp"
#include "tui_main/wizard.hpp"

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

// Body pieces are allocated on the HTTP driver thread and freed by the reader on another. With
// glibc's adaptive thresholds such blocks go back to the kernel after each piece and every new
// piece page-faults afresh, which halves throughput; fixed thresholds keep them in the heap for
// reuse. The trim threshold and two arenas keep what stays cached small: a few downloads should
// not cost tens of megabytes of idle heap. A process-wide choice, so the program makes it, not
// the libraries its tests and tools also link.
void tune_heap() {
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    mallopt(M_TRIM_THRESHOLD, 4 << 20);
    mallopt(M_ARENA_MAX, 2);
#endif
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// Sanitizer builds only. Quitting while a download runs drops its suspended tasks together with
// the runtime, on purpose: the process is ending. Their frames would be reported as leaks at exit,
// so the program itself runs without the exit-time leak check; the libraries' tests keep it.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
#endif

int main() {
    tune_heap();
    auto created = velmora::Runtime::create();
    if (!created) {
        std::fprintf(stderr, "Failed to create asynchronous runtime: %s\n", created.error().c_str());
        return 101;
    }
    std::unique_ptr<velmora::Runtime> runtime = std::move(*created);

    // block_on wants a default-constructible value, hence the optional around the result.
    auto fetched = *runtime->block_on(
        []() -> boost::asio::awaitable<std::optional<velmora::Result<velmora::Catalogue, velmora::DownloadError>>> {
            co_return co_await velmora::fetch_downloads(CATALOGUE_BASE_URL);
        }());
    if (!fetched) {
        std::fprintf(stderr, "Failed to fetch downloads: %s\n", fetched.error().display().c_str());
    } else if (fetched->empty()) {
        std::fprintf(stderr, "No downloads returned by API\n");
    } else {
        velmora::Catalogue catalogue = std::move(*fetched);
        // Hand-over to the wizard, which takes the catalogue and the console.
        auto wizard = velmora::run_wizard(runtime->handle(), std::move(catalogue));
        if (!wizard) std::fprintf(stderr, "TUI failed: %s\n", describe(wizard.error()).c_str());
    }

    // Operations still parked in the HTTP client belong to tasks the runtime is about to drop.
    velmora::http::retire_shared_http_client();
    runtime.reset();
    return 0;
}
