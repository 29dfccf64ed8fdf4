// Proxy choice from the environment; libcurl's own environment handling is overridden per request.
#include "http/proxy_env.hpp"

#include <cstdlib>

namespace velmora::http {

namespace {
std::string first_set(const EnvLookup& env, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (auto v = env(name); v && !v->empty()) return *v;
    }
    return {};
}
}  // namespace

ProxySettings proxy_settings_from(const EnvLookup& env) {
    const bool cgi = env("REQUEST_METHOD").has_value();
    ProxySettings s;
    std::string all = first_set(env, {"ALL_PROXY", "all_proxy"});
    s.http = cgi ? first_set(env, {"http_proxy"}) : first_set(env, {"HTTP_PROXY", "http_proxy"});
    if (s.http.empty()) s.http = all;
    s.https = first_set(env, {"HTTPS_PROXY", "https_proxy"});
    if (s.https.empty()) s.https = all;
    s.no_proxy = first_set(env, {"NO_PROXY", "no_proxy"});
    return s;
}

ProxySettings proxy_settings_from_environment() {
    return proxy_settings_from([](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (v == nullptr) return std::nullopt;
        return std::string(v);
    });
}

const std::string& proxy_for_scheme(const ProxySettings& settings, std::string_view scheme) {
    return scheme == "https" ? settings.https : settings.http;
}

}  // namespace velmora::http
