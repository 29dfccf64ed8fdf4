// Resolves the settings' seams to the process-wide singletons when a test did not set them.
#include "downloader/engine_settings.hpp"

#include "circuit_breaker/circuit_breaker.hpp"

namespace velmora {

http::HttpClient& engine_client(const EngineSettings& s) { return s.client ? *s.client : http::shared_http_client(); }

CircuitBreaker& engine_breaker(const EngineSettings& s) { return s.breaker ? *s.breaker : shared_circuit_breaker(); }

}  // namespace velmora
