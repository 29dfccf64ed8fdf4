// Splitting http(s) URLs for WinHTTP and resolving redirect locations: the same rules on every
// platform, so they are checked on Linux as well as in the Windows run.
#include <gtest/gtest.h>

#include "http/http_url.hpp"

using velmora::http::parse_http_url;
using velmora::http::resolve_location;

namespace {

TEST(HttpUrl, SplitsAbsoluteUrls) {
    struct Case {
        const char* url;
        const char* scheme;
        const char* host;
        unsigned port;
        const char* target;
        const char* text;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8080/a/b?c=d#frag", "http", "127.0.0.1", 8080, "/a/b?c=d", "http://127.0.0.1:8080/a/b?c=d"},
        {"HTTPS://Host.Example", "https", "Host.Example", 443, "/", "https://Host.Example/"},
        {"http://host?q", "http", "host", 80, "/?q", "http://host/?q"},
        {"http://user:pw@host:81/x", "http", "host", 81, "/x", "http://user:pw@host:81/x"},
        {"http://[::1]:9000/x", "http", "::1", 9000, "/x", "http://[::1]:9000/x"},
        {"http://h/caf\xc3\xa9", "http", "h", 80, "/caf%C3%A9", "http://h/caf%C3%A9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        auto u = parse_http_url(c.url);
        ASSERT_TRUE(u);
        EXPECT_EQ(u->scheme, c.scheme);
        EXPECT_EQ(u->host, c.host);
        EXPECT_EQ(u->port, c.port);
        EXPECT_EQ(u->target, c.target);
        EXPECT_EQ(u->text, c.text);
    }
}

TEST(HttpUrl, RejectsWhatIsNotAnHttpUrlWithAHost) {
    for (const char* bad : {"", "not a url", "ftp://127.0.0.1/x", "http://", "http:///x", "http:/x", "//host/x",
                            "/path", "http://host:0/", "http://host:65536/", "http://host:8a/", "http://[::1/x",
                            "http://ho st/", "http://host/a b", "http://host/\t", "mailto:x@y"}) {
        EXPECT_FALSE(parse_http_url(bad)) << bad;
    }
}

TEST(HttpUrl, ResolvesRedirectLocationsAgainstTheUrlThatSentThem) {
    const auto base = parse_http_url("http://a.test:8080/b/c/d;p?q");
    ASSERT_TRUE(base);
    const std::pair<const char*, const char*> cases[] = {
        {"https://other.test/x", "https://other.test/x"},
        {"//other.test/x", "http://other.test/x"},
        {"/x/y", "http://a.test:8080/x/y"},
        {"g", "http://a.test:8080/b/c/g"},
        {"./g", "http://a.test:8080/b/c/g"},
        {"g/", "http://a.test:8080/b/c/g/"},
        {"../g", "http://a.test:8080/b/g"},
        {"../..", "http://a.test:8080/"},
        {"../../../g", "http://a.test:8080/g"},
        {"?y", "http://a.test:8080/b/c/d;p?y"},
        {"g?y#s", "http://a.test:8080/b/c/g?y"},
        {".", "http://a.test:8080/b/c/"},
        {"  /spaced  ", "http://a.test:8080/spaced"},
        {"/x y", "http://a.test:8080/x%20y"},
    };
    for (const auto& [location, expected] : cases) {
        auto r = resolve_location(*base, location);
        ASSERT_TRUE(r) << location;
        EXPECT_EQ(r->text, expected) << location;
    }
    for (const char* unusable : {"ftp://127.0.0.1/x", "", "http://", "/a\tb", "/a\x01", "mailto:x@y"}) {
        EXPECT_FALSE(resolve_location(*base, unusable)) << unusable;
    }
}

}  // namespace
