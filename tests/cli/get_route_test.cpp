// What --get downloads for a product, a source and a method: the wizard's defaults and rules, and
// a refusal with its exit status for what the product does not offer.
#include <gtest/gtest.h>

#include <string>

#include "cli/exit_status.hpp"
#include "cli/get_route.hpp"

namespace velmora::cli {
namespace {

// Sits in the same catalogue field as PLAIN, uri_azure_us1, yet the cases below expect the SDK to
// be accepted for this address and refused for PLAIN, so the two must stay different in kind.
const std::string BLOB = "https://acct.blob.core.windows.net/c/db.exe";
const std::string TALVANE = "https://tv.example/db.exe";
const std::string PLAIN = "https://us.example/ws.exe";

// Three records that differ in what they offer: one plain address, two sources, and none usable.
// Product::Server has no record on purpose; adding one would break the "no download entry" case.
Catalogue catalogue() {
    Velmora580Download ws;
    ws.application_code = "V580W";
    ws.filename = "ws.exe";
    ws.uri_azure_us1 = PLAIN;
    Velmora580Download db;
    db.application_code = "DB580";
    db.filename = "db.exe";
    db.uri_azure_us1 = BLOB;
    db.uri_tv1 = TALVANE;
    Velmora580Download client;  // no usable address at all
    client.application_code = "V580C";
    client.filename = "client.exe";
    // Filled in but not HTTP, so the refusal has to come from checking the address, not from
    // finding the field empty.
    client.uri_azure_us1 = "ftp://old.example/client.exe";
    return {ws, db, client};
}

TEST(GetRoute, TheWizardsFirstSourceAndMethodUnlessNamed) {
    struct Case {
        const char* name;
        Product product;
        // An empty source or method means the user named none, and the route has to supply the
        // default.
        std::optional<DownloadSource> source;
        std::optional<DownloadMethod> method;
        DownloadSource route_source;
        std::string first_uri;
        bool sdk;
    };
    // The database has both addresses, so its rows show the choice: with no source named the first
    // URI is BLOB, and naming TalvaneServer makes it TALVANE. Its default method stays HTTP
    // although the SDK is possible.
    const Case cases[] = {
        {"defaults", Product::Workstation, {}, {}, DownloadSource::AzureBlob, PLAIN, false},
        {"azure named", Product::Workstation, DownloadSource::AzureBlob, DownloadMethod::Http,
         DownloadSource::AzureBlob, PLAIN, false},
        {"database defaults", Product::Database, {}, {}, DownloadSource::AzureBlob, BLOB, false},
        {"database over the SDK",
         Product::Database,
         {},
         DownloadMethod::AzureBlobSdk,
         DownloadSource::AzureBlob,
         BLOB,
         true},
        {"database from Talvane",
         Product::Database,
         DownloadSource::TalvaneServer,
         {},
         DownloadSource::TalvaneServer,
         TALVANE,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = route_for_get(catalogue(), c.product, c.source, c.method);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->route.source, c.route_source);
        // Must be an ASSERT: front() on an empty list is undefined behaviour.
        ASSERT_FALSE(r->route.uris.empty());
        EXPECT_EQ(r->route.uris.front(), c.first_uri);
        EXPECT_EQ(r->route.azure_blob_sdk, c.sdk);
        // The method is reported apart from the route's SDK flag, and the two must agree.
        EXPECT_EQ(r->method, c.sdk ? DownloadMethod::AzureBlobSdk : DownloadMethod::Http);
    }
}

TEST(GetRoute, WhatTheProductDoesNotOfferIsRefused) {
    struct Case {
        Product product;
        std::optional<DownloadSource> source;
        std::optional<DownloadMethod> method;
        std::string message;
        int exit_status;
    };
    // The last Database row asks for a method that the same product does offer from Azure, so the
    // method must be judged against the named source, not the product as a whole.
    const Case cases[] = {
        {Product::Server, {}, {}, "Selected product has no download entry: Velmora 580 Server", EXIT_USAGE},
        {Product::Workstation,
         DownloadSource::TalvaneServer,
         {},
         "Velmora 580 Workstation is not offered from Talvane Server (only from Microsoft Azure Blob)",
         EXIT_USAGE},
        {Product::Workstation,
         {},
         DownloadMethod::AzureBlobSdk,
         "Microsoft Azure Blob offers Velmora 580 Workstation with HTTP only, not with Azure Blob SDK",
         EXIT_USAGE},
        {Product::Database, DownloadSource::TalvaneServer, DownloadMethod::AzureBlobSdk,
         "Talvane Server offers Velmora 580 Database with HTTP only, not with Azure Blob SDK", EXIT_USAGE},
        // The catalogue's fault, not the user's: the wizard's own text.
        {Product::ClientOnly, {}, {}, "Selected source has no valid URI", EXIT_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        auto r = route_for_get(catalogue(), c.product, c.source, c.method);
        // A route returned here ends the test, since error() has meaning only after a refusal.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.message);
        EXPECT_EQ(r.error().exit_status, c.exit_status);
    }
}

}  // namespace
}  // namespace velmora::cli
