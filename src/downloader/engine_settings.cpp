// The settings' seams as the engine uses them: always the ones the caller gave.
#include "downloader/engine_settings.hpp"

#include "circuit_breaker/circuit_breaker.hpp"

namespace velmora {

http::HttpClient& engine_client(const EngineSettings& s) { return *s.client; }

CircuitBreaker& engine_breaker(const EngineSettings& s) { return *s.breaker; }

}  // namespace velmora
