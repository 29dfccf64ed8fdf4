// The download plan of a catalogue record: the address each source uses (the Talvane rule, the
// Azure fallbacks, the trimming), the per-method address check, the methods each source offers
// and the route a start takes.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "api/download_plan.hpp"

namespace velmora {
namespace {

// The base record of these tests sets no address; each test adds just the fields it is about, so
// an address in a plan can be traced to the line that set it.
Velmora580Download record(std::string code) {
    Velmora580Download d;
    d.application_code = std::move(code);
    d.filename = "setup.exe";
    return d;
}

// Overwrites all three fields that the Azure source chooses from, so nullopt also clears one set
// before. An empty string is a different input from nullopt: the field is present but unusable.
Velmora580Download with_uris(Velmora580Download d, std::optional<std::string> us1, std::optional<std::string> eu1,
                             std::optional<std::string> tv1) {
    d.uri_azure_us1 = std::move(us1);
    d.uri_azure_eu1 = std::move(eu1);
    d.uri_tv1 = std::move(tv1);
    return d;
}

using Methods = std::vector<DownloadMethod>;
// Vector equality compares order too, so a plan that listed the SDK before HTTP would fail against
// this.
const Methods BOTH{DownloadMethod::Http, DownloadMethod::AzureBlobSdk};
const Methods HTTP_ONLY{DownloadMethod::Http};

TEST(DownloadPlan, IsHttpUrlNeedsTheExactPrefix) {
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

TEST(DownloadPlan, AzureSourceTakesTheFirstUsableOfThreeFields) {
    struct Case {
        const char* name;
        Velmora580Download rec;
        std::optional<std::string> uri;
    };
    const std::string eu = "https://eu.example/f";
    // The trimming goes beyond ASCII: the bytes C2 A0 are the no-break space U+00A0 and E3 80 80
    // is the ideographic space U+3000, both in UTF-8.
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
             // These three addresses are well formed, yet none may be chosen. The expected nullopt
             // also means the whole list is empty: such fields only follow a chosen address and
             // never make a list on their own.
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
        const DownloadPlan plan = plan_download(c.rec);
        // The Azure source is in the plan even when it has no usable address, so the row with
        // nothing usable passes here as well. An empty plan must stop the test before sources[0]
        // is read.
        ASSERT_FALSE(plan.sources.empty()) << c.name;
        EXPECT_EQ(plan.sources[0].source, DownloadSource::AzureBlob) << c.name;
        // The chosen address leads the list; the mirrors behind it are MirrorsFollowInFieldOrder's.
        const auto chosen = plan.sources[0].uris.empty() ? std::nullopt : std::optional(plan.sources[0].uris.front());
        EXPECT_EQ(chosen, c.uri) << c.name;
    }
}

// A second source appears only when the code matches DB580, ignoring case, and uri_tv1 is usable.
// Spaces are trimmed from the address but not from the code: "DB580 " gets one source although its
// uri_tv1 is fine.
TEST(DownloadPlan, TalvaneServerOnlyForTheDatabaseProduct) {
    const auto tv = std::string("  https://tv.example/db.exe  ");
    struct Case {
        const char* name;
        Velmora580Download rec;
        bool talvane;
    };
    const Case cases[] = {
        {"database", with_uris(record("DB580"), std::nullopt, std::nullopt, tv), true},
        {"code folded", with_uris(record("db580"), std::nullopt, std::nullopt, tv), true},
        {"code not trimmed", with_uris(record("DB580 "), std::nullopt, std::nullopt, tv), false},
        {"another product", with_uris(record("V580W"), std::nullopt, std::nullopt, tv), false},
        {"unusable uri_tv1", with_uris(record("DB580"), std::nullopt, std::nullopt, "ftp://x"), false},
        {"no uri_tv1", record("DB580"), false},
    };
    for (const auto& c : cases) {
        const DownloadPlan plan = plan_download(c.rec);
        // The size is asserted, not just expected, because the lines below index sources[1].
        ASSERT_EQ(plan.sources.size(), c.talvane ? 2u : 1u) << c.name;
        if (!c.talvane) continue;
        EXPECT_EQ(plan.sources[1].source, DownloadSource::TalvaneServer) << c.name;
        EXPECT_EQ(plan.sources[1].uris, std::vector<std::string>{"https://tv.example/db.exe"}) << c.name;
    }
    // The Talvane source keeps uri_tv1 when the Azure one has an address of its own.
    const DownloadPlan both = plan_download(with_uris(record("DB580"), "https://a.example/", std::nullopt, tv));
    // With us1 set, the Azure source no longer falls back to uri_tv1, so here the two sources lead
    // with different addresses.
    ASSERT_EQ(both.sources.size(), 2u);
    EXPECT_EQ(both.sources[0].uris.front(), "https://a.example/");
    EXPECT_EQ(both.sources[1].uris, std::vector<std::string>{"https://tv.example/db.exe"});
}

// A record with all nine fields: mirrors named after the field they sit in.
Velmora580Download nine_mirrors(std::string code) {
    // The host name tells the field, so an expected list of hosts reads directly as an order of
    // fields: us1 to us3, eu1 to eu3, tv1 to tv3.
    auto r = record(std::move(code));
    r.uri_azure_us1 = "https://us1.example/f";
    r.uri_azure_us2 = "https://us2.example/f";
    r.uri_azure_us3 = "https://us3.example/f";
    r.uri_azure_eu1 = "https://eu1.example/f";
    r.uri_azure_eu2 = "https://eu2.example/f";
    r.uri_azure_eu3 = "https://eu3.example/f";
    r.uri_tv1 = "https://tv1.example/f";
    r.uri_tv2 = "https://tv2.example/f";
    r.uri_tv3 = "https://tv3.example/f";
    return r;
}

// A list is the chosen address followed by the other usable ones in field order, trimmed and
// without repeats. The Talvane list is built the same way from the tv fields alone.
TEST(DownloadPlan, MirrorsFollowInFieldOrder) {
    using Uris = std::vector<std::string>;
    struct Case {
        const char* name;
        Velmora580Download rec;
        Uris azure;
        Uris talvane;  // empty: no Talvane source
    };
    const Case cases[] = {
        {"all nine",
         nine_mirrors("DB580"),
         {"https://us1.example/f", "https://us2.example/f", "https://us3.example/f", "https://eu1.example/f",
          "https://eu2.example/f", "https://eu3.example/f", "https://tv1.example/f", "https://tv2.example/f",
          "https://tv3.example/f"},
         {"https://tv1.example/f", "https://tv2.example/f", "https://tv3.example/f"}},
        {"chosen eu1 leads, us2 follows",
         [] {
             // us1 is unusable, so the choice falls to eu1, which moves to the front. The rest
             // keep field order: us2, then eu3 and tv1, since us3, tv2 and tv3 are absent and eu2
             // is no URL. That leaves four addresses, and no Talvane source because the code is
             // V580W.
             auto r = nine_mirrors("V580W");
             r.uri_azure_us1 = "ftp://us1.example/f";
             r.uri_azure_us3.reset();
             r.uri_azure_eu2 = " not a url";
             r.uri_tv2.reset();
             r.uri_tv3.reset();
             return r;
         }(),
         {"https://eu1.example/f", "https://us2.example/f", "https://eu3.example/f", "https://tv1.example/f"},
         {}},
        {"trimmed, duplicates dropped",
         [] {
             // Duplicates are compared after trimming: us2 becomes the address of us1 and is
             // dropped, and tv1 repeats eu1 and is dropped. Each source removes repeats within its
             // own list, so the Talvane list still starts with the b address that the Azure list
             // took from eu1.
             auto r = record("DB580");
             r.uri_azure_us1 = "https://a.example/f";
             r.uri_azure_us2 = "\t https://a.example/f\n";
             r.uri_azure_eu1 = "\xC2\xA0https://b.example/f";
             r.uri_tv1 = "https://b.example/f";
             r.uri_tv3 = "https://c.example/f ";
             return r;
         }(),
         {"https://a.example/f", "https://b.example/f", "https://c.example/f"},
         {"https://b.example/f", "https://c.example/f"}},
    };
    for (const auto& c : cases) {
        const DownloadPlan plan = plan_download(c.rec);
        // An empty talvane column means that the source itself is absent, not that it is present
        // with an empty list.
        ASSERT_EQ(plan.sources.size(), c.talvane.empty() ? 1u : 2u) << c.name;
        EXPECT_EQ(plan.sources[0].uris, c.azure) << c.name;
        if (!c.talvane.empty()) {
            EXPECT_EQ(plan.sources[1].uris, c.talvane) << c.name;
        }
        // The route hands the job the chosen address and the rest behind it.
        const auto route = route_for(plan.sources[0], DownloadMethod::Http);
        // The route is an optional; it has to be known to hold a value before it is dereferenced
        // below.
        ASSERT_TRUE(route) << c.name;
        EXPECT_EQ(route->uris, c.azure) << c.name;
    }
}

// Only the leading address counts for the methods. A blob host in us2 does not add the SDK when
// us1 is elsewhere, and a foreign host in us2 does not take it away when us1 is a blob host.
TEST(DownloadPlan, SdkStaysDecidedByTheChosenAddress) {
    auto r = record("V580W");
    r.uri_azure_us1 = "https://example.org/ws";
    r.uri_azure_us2 = "https://acct.blob.core.windows.net/ws";
    EXPECT_EQ(plan_download(r).sources[0].methods, HTTP_ONLY);
    r.uri_azure_us1 = "https://acct.blob.core.windows.net/ws";
    r.uri_azure_us2 = "https://example.org/ws";
    EXPECT_EQ(plan_download(r).sources[0].methods, BOTH);
}

// The two methods look at different parts of the address. HTTP needs the http or https prefix and
// accepts any host; the SDK looks at the host and lets even an ftp scheme pass.
TEST(DownloadPlan, MethodCheck) {
    struct Case {
        DownloadMethod method;
        const char* uri;
        bool accepted;
    };
    // For the SDK the host is what remains after the user part before '@' and the port are
    // removed, and it must end in ".blob.core.windows.net" in any case. The leading dot is part of
    // that ending: "acctblob.core.windows.net" fails, and so does the bare
    // "blob.core.windows.net". A trailing dot, a longer domain, or the name placed in the path,
    // query or user part fails too.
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

// The methods are worked out per source, so one record can offer the SDK on its Azure source and
// HTTP alone on the Talvane one.
TEST(DownloadPlan, SourcesOfferTheSdkOnlyForBlobStorageHosts) {
    const DownloadPlan db = plan_download(
        with_uris(record("DB580"), "https://x.BLOB.core.windows.net/db", std::nullopt, "https://tv.example/db"));
    ASSERT_EQ(db.sources.size(), 2u);
    EXPECT_EQ(db.sources[0].methods, BOTH);
    EXPECT_EQ(db.sources[1].methods, HTTP_ONLY);  // Talvane Server: its host is no storage account

    EXPECT_EQ(plan_download(with_uris(record("V580S"), "https://example.org/s", std::nullopt, std::nullopt))
                  .sources[0]
                  .methods,
              HTTP_ONLY);
    // No usable address at all: both are offered; starting reports the missing address.
    const DownloadPlan none = plan_download(record("V580W"));
    // The plan keeps the Azure source with an empty address list, and route_for then answers
    // nullopt. That is the case a caller has to handle before starting.
    ASSERT_EQ(none.sources.size(), 1u);
    EXPECT_TRUE(none.sources[0].uris.empty());
    EXPECT_EQ(none.sources[0].methods, BOTH);
    EXPECT_FALSE(route_for(none.sources[0], DownloadMethod::Http));
}

TEST(DownloadPlan, RouteUsesTheTrimmedUriAndTheMethodReallyUsed) {
    // Database record with only uri_tv1: both sources, both from uri_tv1.
    const DownloadPlan db =
        plan_download(with_uris(record("DB580"), std::nullopt, std::nullopt, "  https://tv.example/db.exe  "));
    ASSERT_EQ(db.sources.size(), 2u);
    // The Azure source has fallen back to uri_tv1, so both routes carry the same trimmed address
    // and differ only in the source they name.
    for (const SourcePlan& s : db.sources) {
        EXPECT_EQ(route_for(s, DownloadMethod::Http), (DownloadRoute{s.source, {"https://tv.example/db.exe"}, false}));
    }

    // "Azure Blob SDK" asked of a source that does not offer it: HTTP is used.
    const SourcePlan other =
        plan_download(with_uris(record("V580W"), "https://example.org/ws.exe", std::nullopt, std::nullopt)).sources[0];
    // The last member of the route tells which method will really run. It is false here although
    // the SDK was requested, so text shown to the user should be built from the route.
    EXPECT_EQ(route_for(other, DownloadMethod::AzureBlobSdk),
              (DownloadRoute{DownloadSource::AzureBlob, {"https://example.org/ws.exe"}, false}));

    const SourcePlan blob =
        plan_download(with_uris(record("V580W"), "https://a.blob.core.windows.net/ws", std::nullopt, std::nullopt))
            .sources[0];
    // One blob source serves both requests: the flag follows the method asked for once the source
    // offers it.
    EXPECT_TRUE(route_for(blob, DownloadMethod::AzureBlobSdk)->azure_blob_sdk);
    EXPECT_FALSE(route_for(blob, DownloadMethod::Http)->azure_blob_sdk);
}

}  // namespace
}  // namespace velmora
