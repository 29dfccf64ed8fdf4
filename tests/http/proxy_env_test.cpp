// Proxy choice from a given environment: precedence of names, ALL_PROXY fallback, the CGI rule.
#include <gtest/gtest.h>

#include <map>

#include "http/proxy_env.hpp"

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
         "http://all:1", "http://all:1", ""},
        {{{"REQUEST_METHOD", ""}, {"http_proxy", "http://low:1"}, {"HTTPS_PROXY", "http://s:1"}},
         "http://low:1", "http://s:1", ""},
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

}  // namespace
