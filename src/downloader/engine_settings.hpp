// The engine's tunable durations and seams. Production uses the default durations, which are the
// fixed constants of the engine (tests shorten them); the client and the breaker are always the
// caller's: main's own in the program, a test's own in tests.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "circuit_breaker/breaker_registry.hpp"
#include "downloader/workers/chunk_worker.hpp"
#include "downloader/progress/downloading_snapshot.hpp"
#include "http/http_client.hpp"

namespace velmora {

struct EngineSettings {
    // Real length of one second of a back-off delay. The published delay_secs stay the policy's
    // whole seconds; only the actual wait is scaled (tests use milliseconds).
    std::chrono::nanoseconds retry_second{std::chrono::seconds(1)};
    // Least time between two Downloading snapshots of an attempt.
    std::chrono::milliseconds snapshot_interval = SNAPSHOT_INTERVAL;
    // How often a paused or stalled worker looks at the paused flag again.
    std::chrono::milliseconds pause_poll_interval = PAUSE_POLL_INTERVAL;
    // Longest time a chunk worker keeps received bytes in memory before writing them.
    std::chrono::milliseconds write_interval = WRITE_INTERVAL;
    // Both required: the caller says which client and breakers a job uses (main: its registry
    // with a breaker per server; a test may give one breaker that every server shares).
    std::shared_ptr<http::HttpClient> client;
    Breakers breaker;
};

// The given client (which must be set).
http::HttpClient& engine_client(const EngineSettings& s);
// The breaker of the server `uri` names (the settings' breakers must be set).
CircuitBreaker& engine_breaker(const EngineSettings& s, std::string_view uri);
// The server a URI names, as breakers and the screen know it: its host, with ":port" when the
// port is not the scheme's own; the URI itself when it does not parse.
std::string server_of(std::string_view uri);

}  // namespace velmora
