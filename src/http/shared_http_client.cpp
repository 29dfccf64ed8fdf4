// The process-wide HTTP client: built once on first use, from any thread, and kept until exit.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "common/printable_text.hpp"
#include "http/http_client.hpp"

namespace velmora::http {

namespace {

std::mutex settings_mutex;
ClientSettings& pending_settings() {
    static ClientSettings settings;
    return settings;
}

// Set once the client exists; read by retire_shared_http_client. Holding the owner here also
// keeps it reachable, so leak checkers do not count the deliberate leak.
std::atomic<std::shared_ptr<HttpClient>*> built_client{nullptr};

}  // namespace

void set_shared_client_settings(ClientSettings settings) {
    std::lock_guard lk(settings_mutex);
    pending_settings() = std::move(settings);
}

HttpClient& shared_http_client() {
    // A function-local static: the first caller builds it, concurrent first callers wait.
    static HttpClient& client = []() -> HttpClient& {
        ClientSettings settings;
        {
            std::lock_guard lk(settings_mutex);
            settings = pending_settings();
        }
        auto built = build_http_client(settings);
        if (!built) {
            std::fprintf(stderr, "Failed to build HTTP client: %s\n", printable_text(built.error()).c_str());
            std::fflush(stderr);
            // The first use may be on a runtime thread while others run: stop at once, without
            // running static destructors under their feet.
            std::_Exit(101);
        }
        // Deliberately never destroyed: tasks dropped with the runtime at shutdown may still own
        // parked operations, and destroying those after their executors are gone would crash.
        auto* keep = new std::shared_ptr<HttpClient>(std::move(*built));
        built_client.store(keep);
        return **keep;
    }();
    return client;
}

void retire_shared_http_client() {
    if (auto* c = built_client.load()) (*c)->retire();
}

}  // namespace velmora::http
