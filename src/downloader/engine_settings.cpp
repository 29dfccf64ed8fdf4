// The settings' seams as the engine uses them: always the ones the caller gave.
#include "downloader/engine_settings.hpp"

#include "http/http_url.hpp"

namespace velmora {

http::HttpClient& engine_client(const EngineSettings& s) { return *s.client; }

CircuitBreaker& engine_breaker(const EngineSettings& s, std::string_view uri) {
    return s.breaker.registry().for_server(server_of(uri));
}

std::string server_of(std::string_view uri) {
    const auto url = http::parse_http_url(uri);
    if (!url) return std::string(uri);
    const bool ipv6 = url->host.find(':') != std::string::npos;
    std::string server = ipv6 ? "[" + url->host + "]" : url->host;
    const std::uint16_t own_port = url->secure() ? 443 : 80;
    if (url->port != own_port) server += ":" + std::to_string(url->port);
    return server;
}

}  // namespace velmora
