// Which proxy a request uses, from the standard proxy variables of the environment.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::http {

struct ProxySettings {
    std::string http;      // for http:// URLs; empty: none
    std::string https;     // for https:// URLs; empty: none
    std::string no_proxy;  // hosts that bypass the proxy, in NO_PROXY syntax
};

using EnvLookup = std::function<std::optional<std::string>(const char*)>;

// Reads HTTP_PROXY/http_proxy, HTTPS_PROXY/https_proxy, ALL_PROXY/all_proxy and
// NO_PROXY/no_proxy (upper case first; empty counts as unset). When REQUEST_METHOD is set the
// program runs as a CGI script, where HTTP_PROXY may come from a request's "Proxy" header, so the
// upper-case HTTP_PROXY is ignored there.
ProxySettings proxy_settings_from(const EnvLookup& env);
ProxySettings proxy_settings_from_environment();

// The proxy for a URL scheme ("http" or "https"), or empty for a direct connection.
const std::string& proxy_for_scheme(const ProxySettings& settings, std::string_view scheme);

// True when `host` (a name, an IPv4 address or an IPv6 address with or without brackets) is
// exempt from proxies under a NO_PROXY list, with curl's rules: "*" alone exempts every host;
// entries are separated by commas or blanks; a name matches itself and its subdomains
// ("example.com" and ".example.com" both cover "www.example.com"), ignoring ASCII case and a
// trailing dot; an IP address matches exactly or by a CIDR prefix ("10.0.0.0/8").
bool no_proxy_matches(std::string_view no_proxy, std::string_view host);

// "host:port" of a proxy URL such as "http://user:pw@proxy:3128/": the scheme, the credentials
// and any path left out, port 1080 when none is given (as curl assumes). Empty for an empty text.
std::string proxy_authority(std::string_view proxy_url);

}  // namespace velmora::http
