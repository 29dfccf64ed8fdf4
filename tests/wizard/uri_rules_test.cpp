// Host extraction, the URI choice per source and the method check, with the list rebuilds
// that depend on them.
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "wizard/download_uri.hpp"
#include "wizard/url_host.hpp"
#include "wizard/wizard_steps.hpp"

namespace velmora {
namespace {

using namespace wizard_test;

// Covers the path from raw URL text to a finished download plan: url_host isolates the host,
// uri_for_source and talvane_uri pick a trimmed URI from a record, and method_accepts_uri pairs
// that URI with a method. The WizardLists tests then drive refresh_sources, refresh_methods and
// plan_download over one wizard state. The parsing and choice rules are mostly tables run by a
// loop, while the state tests are sequences: each call works on the record, lists and indexes left
// by the lines above, so reordering them changes what is tested.
TEST(UrlHost, FollowsBrowserParsingRules) {
    struct Case {
        const char* url;
        // nullopt and "" differ: nullopt means no host could be had, while "" is a URL that parsed
        // with an empty host, as file: URLs give here.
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

TEST(DownloadUri, IsHttpUrlNeedsTheExactPrefix) {
    EXPECT_TRUE(is_http_url("https://"));
    EXPECT_TRUE(is_http_url("http://"));
    EXPECT_TRUE(is_http_url("http://x"));
    EXPECT_FALSE(is_http_url("https:/"));
    EXPECT_FALSE(is_http_url("http:/"));
    EXPECT_FALSE(is_http_url("HTTP://x"));
    EXPECT_FALSE(is_http_url(" http://x"));
    EXPECT_FALSE(is_http_url("ftp://x"));
    EXPECT_FALSE(is_http_url(""));
}

// The order is us1, eu1, tv1. A field counts once its trimmed text has an http or https prefix; an
// unusable one is passed over and does not end the search, so an ftp us1 still yields the eu1
// address.
TEST(DownloadUri, AzureSourceTakesTheFirstUsableOfThreeFields) {
    struct Case {
        const char* name;
        Velmora580Download rec;
        std::optional<std::string_view> uri;
    };
    // The expected views in the table point into this string, so it must outlive the cases.
    const std::string eu = "https://eu.example/f";
    const Case cases[] = {
        {"us1 first", with_uris(record("V580W"), "https://us.example/f", eu, "https://tv/f"), "https://us.example/f"},
        {"ftp us1 skipped", with_uris(record("V580W"), "ftp://us.example/f", eu, std::nullopt), eu},
        {"empty us1 skipped", with_uris(record("V580W"), "", eu, std::nullopt), eu},
        {"tv1 last, any product", with_uris(record("V580S"), std::nullopt, std::nullopt, "  http://tv.example/f \n"),
         "http://tv.example/f"},
        {"no-break spaces trimmed",
         with_uris(record("V580S"), "\xC2\xA0https://us.example/f\xE3\x80\x80", std::nullopt, std::nullopt),
         "https://us.example/f"},
        {"other fields never read",
         [] {
             // Each of these three values would be usable by its prefix, so the nullopt expected
             // below can only come from the fields being ignored.
             auto r = record("V580W");
             r.uri_azure_us2 = "https://us2.example/f";
             r.uri_azure_eu3 = "https://eu3.example/f";
             r.uri_tv2 = "https://tv2.example/f";
             return r;
         }(),
         std::nullopt},
        {"none usable", with_uris(record("V580W"), "x", "ftp://y", "https:/z"), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(uri_for_source(c.rec, DownloadSource::AzureBlob), c.uri) << c.name;
    }
}

// The product code is compared without regard to case but is not trimmed: "db580" matches and
// "DB580 " does not. The URI itself is trimmed.
TEST(DownloadUri, TalvaneServerOnlyForTheDatabaseProduct) {
    const auto tv = std::string("  https://tv.example/db.exe  ");
    EXPECT_EQ(talvane_uri(with_uris(record("DB580"), std::nullopt, std::nullopt, tv)), "https://tv.example/db.exe");
    EXPECT_EQ(talvane_uri(with_uris(record("db580"), std::nullopt, std::nullopt, tv)), "https://tv.example/db.exe");
    EXPECT_EQ(talvane_uri(with_uris(record("DB580 "), std::nullopt, std::nullopt, tv)), std::nullopt);
    EXPECT_EQ(talvane_uri(with_uris(record("V580W"), std::nullopt, std::nullopt, tv)), std::nullopt);
    EXPECT_EQ(talvane_uri(with_uris(record("DB580"), std::nullopt, std::nullopt, "ftp://x")), std::nullopt);
    EXPECT_EQ(talvane_uri(record("DB580")), std::nullopt);
    // us1 is filled too, and the Azure source would take it first; this source goes straight to
    // tv1.
    EXPECT_EQ(uri_for_source(with_uris(record("DB580"), "https://a.example/", std::nullopt, tv),
                             DownloadSource::TalvaneServer),
              "https://tv.example/db.exe");
}

// Http goes by the URI's prefix, the SDK by its host alone, which must end in
// .blob.core.windows.net in any letter case. That is why an ftp address passes for the SDK and
// fails for Http.
TEST(DownloadUri, MethodCheck) {
    struct Case {
        DownloadMethod method;
        const char* uri;
        bool accepted;
    };
    const Case cases[] = {
        {DownloadMethod::Http, "https://anything.example/", true},
        {DownloadMethod::Http, "http://x", true},
        {DownloadMethod::Http, "ftp://acct.blob.core.windows.net/", false},
        {DownloadMethod::AzureBlobSdk, "https://acct.blob.core.windows.net/c/f", true},
        {DownloadMethod::AzureBlobSdk, "https://ACCT.Blob.Core.Windows.NET/c/f", true},
        {DownloadMethod::AzureBlobSdk, "https://u:p@acct.blob.core.windows.net:443/c", true},
        {DownloadMethod::AzureBlobSdk, "ftp://acct.blob.core.windows.net/c", true},
        {DownloadMethod::AzureBlobSdk, "https://.blob.core.windows.net/", true},
        {DownloadMethod::AzureBlobSdk, "https://blob.core.windows.net/", false},
        {DownloadMethod::AzureBlobSdk, "https://acct.blob.core.windows.net.evil.example/", false},
        {DownloadMethod::AzureBlobSdk, "https://acct.blob.core.windows.net./", false},
        {DownloadMethod::AzureBlobSdk, "https://evil.example/acct.blob.core.windows.net", false},
        {DownloadMethod::AzureBlobSdk, "https://evil.example?acct.blob.core.windows.net", false},
        {DownloadMethod::AzureBlobSdk, "https://acct.blob.core.windows.net@evil.example/", false},
        {DownloadMethod::AzureBlobSdk, "https://acctblob.core.windows.net/", false},
        {DownloadMethod::AzureBlobSdk, "acct.blob.core.windows.net", false},
        {DownloadMethod::AzureBlobSdk, "https://", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(method_accepts_uri(c.method, c.uri), c.accepted) << c.uri;
    }
}

TEST(WizardLists, SourcesOfferTalvaneServerOnlyWithAUsableDatabaseUri) {
    auto state = state_with({});
    state.source_index = 1;
    refresh_sources(state);
    EXPECT_EQ(state.sources, std::vector{DownloadSource::AzureBlob});
    EXPECT_EQ(state.source_index, 0u);

    state.selected_download = with_uris(record("DB580"), std::nullopt, std::nullopt, " https://tv.example/db ");
    // Index 1 will be valid in the two-entry list, so the 0 expected afterwards shows a reset to
    // the first entry, not a clamp.
    state.source_index = 1;
    refresh_sources(state);
    EXPECT_EQ(state.sources, (std::vector{DownloadSource::AzureBlob, DownloadSource::TalvaneServer}));
    EXPECT_EQ(state.source_index, 0u);

    // tv1 is usable, but the product code keeps the server out. The Azure entry stays and can
    // still reach this URI as its last choice.
    state.selected_download = with_uris(record("V580C"), std::nullopt, std::nullopt, "https://tv.example/c");
    refresh_sources(state);
    EXPECT_EQ(state.sources, std::vector{DownloadSource::AzureBlob});
}

TEST(WizardLists, MethodsDropTheSdkForHostsOutsideBlobStorage) {
    auto state = state_with({});
    refresh_methods(state);  // nothing selected: both stay
    EXPECT_EQ(state.methods.size(), 2u);

    state.selected_download =
        with_uris(record("DB580"), "https://x.BLOB.core.windows.net/db", std::nullopt, "https://tv.example/db");
    // Sources come before methods: the method check needs the URI of the chosen source, and index
    // 1 further down needs the second entry built here.
    refresh_sources(state);
    state.method_index = 1;
    refresh_methods(state);
    EXPECT_EQ(state.methods, (std::vector{DownloadMethod::Http, DownloadMethod::AzureBlobSdk}));
    EXPECT_EQ(state.method_index, 0u);

    // Same record, other source: the URI is now the tv.example one, whose host fails the SDK
    // check.
    state.source_index = 1;  // Talvane Server
    refresh_methods(state);
    EXPECT_EQ(state.methods, std::vector{DownloadMethod::Http});

    // No usable URI at all: both are offered; the review's Enter reports the missing URI.
    state.selected_download = record("V580W");
    // The source list is still the one built for the database record; entry 0 is Azure Blob, which
    // finds nothing in the bare record.
    state.source_index = 0;
    refresh_methods(state);
    EXPECT_EQ(state.methods.size(), 2u);
}

TEST(WizardLists, PlanUsesTheTrimmedUriAndTheMethodReallyUsed) {
    auto state = state_with({});
    EXPECT_FALSE(plan_download(state));

    // Database record with only uri_tv1: both sources, both from uri_tv1.
    state.selected_download = with_uris(record("DB580"), std::nullopt, std::nullopt, "  https://tv.example/db.exe  ");
    refresh_sources(state);
    // Fatal on failure, because the loop indexes the list up to entry 1.
    ASSERT_EQ(state.sources.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        state.source_index = i;
        auto plan = plan_download(state);
        ASSERT_TRUE(plan);
        EXPECT_EQ(plan->uri, "https://tv.example/db.exe");
        // Both plans carry the same URI, so the source has to come from the selected entry and
        // cannot be told from the address.
        EXPECT_EQ(plan->source, state.sources[i]);
    }

    // "Azure Blob SDK" chosen for a host that fails the check: HTTP is used.
    state.selected_download = with_uris(record("V580W"), "https://example.org/ws.exe", std::nullopt, std::nullopt);
    state.sources = {DownloadSource::AzureBlob};
    state.source_index = 0;
    // Filled by hand because refresh_methods would drop the SDK for example.org. The plan must
    // therefore repeat the host check and not rely on the list.
    state.methods = {DownloadMethod::Http, DownloadMethod::AzureBlobSdk};
    state.method_index = 1;
    auto plan = plan_download(state);
    ASSERT_TRUE(plan);
    EXPECT_FALSE(plan->azure_blob_sdk);

    // Only the record changes; index 1 still selects the SDK, and this host passes, so the earlier
    // false came from the host.
    state.selected_download =
        with_uris(record("V580W"), "https://a.blob.core.windows.net/ws", std::nullopt, std::nullopt);
    plan = plan_download(state);
    ASSERT_TRUE(plan);
    EXPECT_TRUE(plan->azure_blob_sdk);

    // The URI still suits the SDK, so HTTP here results from the index alone: 7 in a list of two
    // selects no method.
    state.method_index = 7;  // past the list: HTTP
    plan = plan_download(state);
    ASSERT_TRUE(plan);
    EXPECT_FALSE(plan->azure_blob_sdk);
}

}  // namespace
}  // namespace velmora
