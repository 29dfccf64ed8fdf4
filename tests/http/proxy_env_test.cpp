// Proxy choice from a given environment: precedence of names, ALL_PROXY fallback, the CGI rule.
#include <gtest/gtest.h>

#include <map>

#include "http/proxy_env.hpp"

using velmora::http::no_proxy_matches;
using velmora::http::proxy_authority;
using velmora::http::proxy_for_scheme;
using velmora::http::proxy_settings_from;

namespace {

velmora::http::ProxySettings from(std::map<std::string, std::string> vars) {
    return proxy_settings_from([vars](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    });
}

TEST(ProxyEnvironment, ChoosesPerSchemeWithFallbacks) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string http, https, no_proxy;
    };
    const Case cases[] = {
        {{}, "", "", ""},
        {{{"HTTP_PROXY", "http://up:1"}, {"http_proxy", "http://low:1"}}, "http://up:1", "", ""},
        {{{"HTTP_PROXY", ""}, {"http_proxy", "http://low:1"}}, "http://low:1", "", ""},
        {{{"https_proxy", "http://s:1"}, {"all_proxy", "http://all:1"}}, "http://all:1", "http://s:1", ""},
        {{{"ALL_PROXY", "socks5://a:1"}}, "socks5://a:1", "socks5://a:1", ""},
        {{{"REQUEST_METHOD", "POST"}, {"HTTP_PROXY", "http://evil:1"}}, "", "", ""},
        {{{"REQUEST_METHOD", "POST"}, {"HTTP_PROXY", "http://evil:1"}, {"ALL_PROXY", "http://all:1"}},
         "http://all:1",
         "http://all:1",
         ""},
        {{{"REQUEST_METHOD", ""}, {"http_proxy", "http://low:1"}, {"HTTPS_PROXY", "http://s:1"}},
         "http://low:1",
         "http://s:1",
         ""},
        {{{"NO_PROXY", "a.example"}, {"no_proxy", "b.example"}}, "", "", "a.example"},
        {{{"no_proxy", "*"}}, "", "", "*"},
    };
    for (const Case& c : cases) {
        auto s = from(c.env);
        std::string trace;
        for (const auto& [k, v] : c.env) trace += k + "=" + v + " ";
        SCOPED_TRACE(trace);
        EXPECT_EQ(proxy_for_scheme(s, "http"), c.http);
        EXPECT_EQ(proxy_for_scheme(s, "https"), c.https);
        EXPECT_EQ(s.no_proxy, c.no_proxy);
    }
}

TEST(ProxyEnvironment, NoProxyListExemptsHostsLikeCurl) {
    struct Case {
        const char* no_proxy;
        const char* host;
        bool exempt;
    };
    const Case cases[] = {
        {"", "example.com", false},
        {"*", "anything.test", true},
        {"*,other", "anything.test", false},  // "*" counts only on its own
        {"example.com", "example.com", true},
        {"example.com", "www.EXAMPLE.com", true},
        {".example.com", "www.example.com", true},
        {".example.com", "example.com", true},
        {"example.com", "notexample.com", false},
        {"example.com.", "example.com", true},
        {"example.com", "example.com.", true},
        {"a.test, example.com", "example.com", true},
        {"a.test example.com", "example.com", true},
        {"localhost,127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.12", false},
        {"10.0.0.0/8", "10.20.30.40", true},
        {"10.0.0.0/8", "11.0.0.1", false},
        {"192.168.1.0/24", "192.168.1.77", true},
        {"0.0.0.0/0", "8.8.8.8", true},
        {"127.0.0.1", "localhost", false},  // no name resolution
        {"::1", "[::1]", true},
        {"[::1]", "::1", true},
        {"::1", "::2", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(no_proxy_matches(c.no_proxy, c.host), c.exempt) << "NO_PROXY=" << c.no_proxy << " host " << c.host;
    }
}

TEST(ProxyEnvironment, ProxyAuthorityDropsSchemeCredentialsAndPath) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"http://proxy:3128", "proxy:3128"},
        {"http://user:secret@proxy:3128/", "proxy:3128"},
        {"proxy:8080", "proxy:8080"},
        {"proxy", "proxy:1080"},
        {"http://[::1]:3128/x", "[::1]:3128"},
        {"http://[::1]", "[::1]:1080"},
    };
    for (const auto& [url, expected] : cases) EXPECT_EQ(proxy_authority(url), expected) << url;
}

}  // namespace
