// Proxy choice from the environment; libcurl's own environment handling is overridden per request.
#include "http/proxy_env.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "common/ascii.hpp"

namespace velmora::http {

namespace {
// The order of the names is their precedence, and a variable set to an empty value counts as
// unset, so the next name is tried.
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
    // Under CGI the upper-case name may hold a request's "Proxy" header, so only the lower-case
    // one is read. ALL_PROXY still serves as the fallback.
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

// The reference points into `settings` and is valid only as long as that is. An empty string means
// no proxy was configured.
const std::string& proxy_for_scheme(const ProxySettings& settings, std::string_view scheme) {
    return scheme == "https" ? settings.https : settings.http;
}

namespace {

// Accepts only four decimal parts of one to three digits, each at most 255. Anything else, such as
// "10.1", is left to be treated as a name.
std::optional<std::array<unsigned, 4>> ipv4(std::string_view s) {
    std::array<unsigned, 4> out{};
    std::size_t part = 0;
    std::size_t digits = 0;
    for (char c : s) {
        if (c == '.') {
            // Refusing a fourth dot here also keeps `part` within the array for the digits that
            // follow.
            if (digits == 0 || ++part > 3) return std::nullopt;
            digits = 0;
        } else if (c >= '0' && c <= '9') {
            out[part] = out[part] * 10 + static_cast<unsigned>(c - '0');
            if (++digits > 3 || out[part] > 255) return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    if (part != 3 || digits == 0) return std::nullopt;
    return out;
}

bool ipv4_matches(const std::array<unsigned, 4>& host, std::string_view entry) {
    unsigned bits = 32;
    if (auto slash = entry.find('/'); slash != std::string_view::npos) {
        const std::string_view b = entry.substr(slash + 1);
        if (b.empty() || b.size() > 2) return false;
        bits = 0;
        for (char c : b) {
            if (c < '0' || c > '9') return false;
            bits = bits * 10 + static_cast<unsigned>(c - '0');
        }
        if (bits > 32) return false;
        entry = entry.substr(0, slash);
    }
    auto net = ipv4(entry);
    if (!net) return false;
    auto value = [](const std::array<unsigned, 4>& a) {
        return (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) | (std::uint32_t{a[2]} << 8) | a[3];
    };
    // Shifting a 32-bit value by 32 is undefined, so "/0" gets its zero mask separately; it
    // matches every IPv4 host.
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (value(host) & mask) == (value(*net) & mask);
}

// A leading dot makes no difference: "example.com" and ".example.com" both match the domain itself
// and its subdomains.
bool name_matches(std::string_view host, std::string_view entry) {
    if (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
    if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
    if (entry.empty()) return false;
    if (entry.size() == host.size()) return ascii_iequals(entry, host);
    // The character before the suffix must be a dot, so "example.com" matches "api.example.com"
    // but not "badexample.com". The size test comes first to keep the index from wrapping.
    return entry.size() < host.size() && host[host.size() - entry.size() - 1] == '.' &&
           ascii_iequals(entry, host.substr(host.size() - entry.size()));
}

}  // namespace

bool no_proxy_matches(std::string_view no_proxy, std::string_view host) {
    // The asterisk is a wildcard only as the whole list; inside a longer list it is compared like
    // an ordinary name.
    if (no_proxy == "*") return true;
    // Any colon marks the host as IPv6, so callers must pass it without a port.
    const bool v6 = host.find(':') != std::string_view::npos;
    if (!host.empty() && host.front() == '[') {
        host.remove_prefix(1);
        if (!host.empty() && host.back() == ']') host.remove_suffix(1);
    }
    const auto v4 = v6 ? std::nullopt : ipv4(host);
    if (!v6 && !v4 && !host.empty() && host.back() == '.') host.remove_suffix(1);
    auto separator = [](char c) { return c == ',' || c == ' ' || c == '\t'; };
    std::size_t i = 0;
    while (i < no_proxy.size()) {
        while (i < no_proxy.size() && separator(no_proxy[i])) ++i;
        std::size_t end = i;
        while (end < no_proxy.size() && !separator(no_proxy[end])) ++end;
        std::string_view entry = no_proxy.substr(i, end - i);
        i = end;
        // Separators at the end of the list leave an empty entry, after which the loop ends.
        if (entry.empty()) continue;
        if (v6 && entry.size() > 2 && entry.front() == '[' && entry.back() == ']')
            entry = entry.substr(1, entry.size() - 2);
        // The host's kind picks the comparison. IPv6 is compared as text, so "::1" does not match
        // its long spelling.
        if (v4 ? ipv4_matches(*v4, entry) : v6 ? ascii_iequals(entry, host) : name_matches(host, entry)) return true;
    }
    return false;
}

std::string proxy_authority(std::string_view proxy_url) {
    if (auto scheme = proxy_url.find("://"); scheme != std::string_view::npos) proxy_url.remove_prefix(scheme + 3);
    if (auto slash = proxy_url.find('/'); slash != std::string_view::npos) proxy_url = proxy_url.substr(0, slash);
    if (auto at = proxy_url.rfind('@'); at != std::string_view::npos) proxy_url.remove_prefix(at + 1);
    if (proxy_url.empty()) return {};
    const auto close = proxy_url.rfind(']');
    const auto colon = proxy_url.rfind(':');
    // Only a colon after the closing bracket starts a port, so "[::1]" has none and becomes
    // "[::1]:1080".
    const bool has_port = colon != std::string_view::npos && (close == std::string_view::npos || colon > close);
    std::string out(proxy_url);
    if (!has_port) out += ":1080";
    return out;
}

}  // namespace velmora::http
