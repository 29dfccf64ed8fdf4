// The host of a URL as a browser reads it: the one piece of URL parsing the method check needs.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "api/url_host.hpp"

namespace velmora {
namespace {

TEST(UrlHost, FollowsBrowserParsingRules) {
    struct Case {
        const char* url;
        std::optional<std::string> host;
    };
    const Case cases[] = {
        {"https://Acct.BLOB.core.windows.net/c/f.exe", "acct.blob.core.windows.net"},
        {"https://user:pw@host.example:8443/x", "host.example"},
        {"https://a@b@host.example/", "host.example"},
        {"  \t https://host.example/  ", "host.example"},
        {"https://ho\tst.exa\nmple/", "host.example"},
        {"http:host.example/x", "host.example"},        // slashes are optional for http
        {"https:\\\\host.example\\x", "host.example"},  // backslashes count as slashes
        {"HTTPS://HOST.example?x", "host.example"},
        {"https://host.example#frag", "host.example"},
        {"https://%61cct.blob.core.windows.net/", "acct.blob.core.windows.net"},
        {"https://\xEF\xBC\xA1\xEF\xBD\x82.example/", "ab.example"},  // full-width letters
        {"https://a\xE3\x80\x82"
         "example/",
         "a.example"},  // ideographic full stop
        {"https://[::1]:80/", "[::1]"},
        {"https://host.example:/", "host.example"},
        {"s3://bucket.example/key", "bucket.example"},  // opaque host of another scheme
        {"file:///etc/passwd", ""},
        {"file://localhost/x", ""},
        // No host, or not parseable.
        {"https://", std::nullopt},
        {"https:///", std::nullopt},
        {"https://user@/", std::nullopt},
        {"https://host.example:99999/", std::nullopt},
        {"https://host.example:8x/", std::nullopt},
        {"https://bad host.example/", std::nullopt},
        {"https://bad%20host.example/", std::nullopt},
        {"https://bad%host.example/", std::nullopt},
        {"https://[nothex]/", std::nullopt},
        {"https://\xFF.example/", std::nullopt},
        {"mailto:someone@example.org", std::nullopt},
        {"host.example/path", std::nullopt},
        {"", std::nullopt},
        {"1http://x/", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(url_host(c.url), c.host) << c.url;
    }
}

}  // namespace
}  // namespace velmora
