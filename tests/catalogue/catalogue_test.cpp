// fetch_downloads through a client of its own against a real loopback server (HTTP and HTTPS):
// successes, and every way the fetch fails with the text the user reads.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>

#include "api/catalogue.hpp"
#include "http/http_client.hpp"
#include "runtime/runtime.hpp"
#include "test_server.hpp"

using namespace std::chrono_literals;
using velmora::Catalogue;
using velmora::DOWNLOADS_PATH;
using velmora::fetch_downloads;
using velmora::MAX_CATALOGUE_BYTES;
using velmora::Runtime;
using velmora::test_support::Certificate;
using velmora::test_support::Response;
using velmora::test_support::TestServer;

namespace {

// Each fetch's client: the test CA, and a read timeout short enough to test.
constexpr auto READ_TIMEOUT = 700ms;

// The date is an explicit null here, while RECORD_B leaves that key out altogether; both must
// decode, so a null and an absent optional field are equally acceptable.
const std::string RECORD_A =
    R"({"application_code":"V580W","filename":"ws.exe","product_grpoup":"Velmora 580","description":"Workstation",)"
    R"("date":null,"size":1234,"version":"3.1","uri_azure_us1":"https://a.example/ws.exe"})";
// The size of -1 has to survive decoding as a negative number, and the download address is absent,
// with a hash in its place.
const std::string RECORD_B =
    R"({"application_code":"DB580","filename":"db.exe","product_grpoup":"Velmora 580","description":"Database",)"
    R"("size":-1,"version":"3.2","hash_sha256":"ab"})";
// Holds each key that RECORD_A and RECORD_B have in common except the version, so a decode failure
// on it can only be due to that one key.
const std::string MISSING_VERSION =
    R"({"application_code":"V580S","filename":"s.exe","product_grpoup":"g","description":"d","size":1})";

// An empty catalogue means failure, and only then does the error hold text. An empty array is
// still a success: the optional is set and holds zero records.
struct Outcome {
    std::optional<Catalogue> catalogue;
    std::string error;  // the display text when the fetch failed
};

// Runs one complete fetch and blocks until it ends. Runtime and client are built anew on each
// call, so no connection or other client state passes from one case to the next. Setup failures
// come back as short texts such as "no runtime", which lack the "Network error: " start and so
// cannot pass for a fetch error.
Outcome fetch(const std::string& base_url) {
    auto rt = Runtime::create(2, 2);
    if (!rt) return {std::nullopt, "no runtime"};
    velmora::http::ClientSettings settings;
    settings.read_timeout = READ_TIMEOUT;
    // Without the test CA the HTTPS servers' certificates would not verify, and the TLS rows would
    // fail at the handshake instead of reaching the behaviour they test.
    settings.extra_ca_file = TestServer::ca_file();
    auto built = velmora::http::build_http_client(settings);
    if (!built) return {std::nullopt, "no client: " + built.error()};
    // Declared after the runtime: stopped and gone before it.
    std::shared_ptr<velmora::http::HttpClient> client = std::move(*built);
    // block_on wants a default-constructible value, hence the optional around the result.
    auto run = [](std::shared_ptr<velmora::http::HttpClient> c,
                  std::string url) -> boost::asio::awaitable<std::optional<Outcome>> {
        // The lambda captures nothing and takes client and URL by value, so both live in the
        // coroutine frame. That keeps the references used across this suspension valid, whatever
        // happens to the lambda object or the caller's variables.
        auto result = co_await fetch_downloads(*c, url);
        if (!result) co_return Outcome{std::nullopt, result.error().display()};
        co_return Outcome{std::move(*result), ""};
    };
    // An empty optional means the coroutine delivered no value at all, which is reported
    // separately from a fetch that ran and failed.
    auto fetched = (*rt)->block_on(run(client, base_url));
    return fetched ? std::move(*fetched) : Outcome{std::nullopt, "no outcome"};
}

// Each case owns a base path on a shared server, so the routes do not collide.
std::string route(const std::string& base_path) { return base_path + std::string(DOWNLOADS_PATH); }

// The two records are separated by a comma, a line break and a blank, so white space between
// elements is covered along with order and field values.
TEST(FetchDownloads, DecodesTheArrayInOrder) {
    TestServer server;
    server.set_response(route("/"), {.body = "[" + RECORD_A + ",\n " + RECORD_B + "]"});
    auto out = fetch(server.base_url());
    ASSERT_TRUE(out.catalogue) << out.error;
    // Must be an ASSERT: the lines below index elements 0 and 1, which would be out of range in a
    // shorter catalogue.
    ASSERT_EQ(out.catalogue->size(), 2u);
    EXPECT_EQ((*out.catalogue)[0].application_code, "V580W");
    EXPECT_EQ((*out.catalogue)[0].uri_azure_us1, "https://a.example/ws.exe");
    EXPECT_EQ((*out.catalogue)[1].filename, "db.exe");
    EXPECT_EQ((*out.catalogue)[1].size, -1);
    // One plain GET of the catalogue path, with the client's own headers only.
    auto log = server.requests();
    // A count of exactly one also rules out a retry or a preliminary request, and it guards the
    // use of log[0] below.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].target, "/" + std::string(DOWNLOADS_PATH));
    EXPECT_EQ(log[0].header("User-Agent"), velmora::http::USER_AGENT);
    EXPECT_EQ(log[0].header("Accept"), "*/*");
}

// Each row prepares its own route, fetches it with a fresh client and compares either the record
// count or the error text. The setups capture the servers by reference, so both servers are
// declared before the table and outlive it.
TEST(FetchDownloads, AnswersAndTheirOutcomes) {
    TestServer server;
    std::optional<TestServer> tls;  // HTTPS cases wherever the test server has TLS
    if (TestServer::tls_available()) {
        tls.emplace(velmora::test_support::ServerOptions{.tls = true});
        tls->set_response(route("/"), {.body = "[" + RECORD_A + "]"});
    }

    // Rows without "URL" are compared by prefix only, so this text also accepts whatever detail
    // follows it. A row that must prove the size limit therefore needs the longer TOO_LARGE, which
    // starts with the same words.
    const std::string DECODE = "Network error: error decoding response body";
    const std::string TOO_LARGE = "Network error: error decoding response body: catalogue larger than 16 MiB";
    // An empty catalogue padded with blanks to `size` bytes.
    auto padded = [](std::uint64_t size) { return "[" + std::string(size - 2, ' ') + "]"; };
    // The two brackets count towards the size: padded(10) is "[", eight blanks and "]". The size
    // must be at least 2, since the unsigned subtraction would wrap around below that. The result
    // is valid JSON at any such length, so only the limit can make it fail.
    struct Case {
        std::string name;
        std::function<void(const std::string& path)> setup;
        std::size_t records;  // when it succeeds
        std::string error;    // "" for success; "URL" stands for the request URL
    };
    std::vector<Case> cases = {
        {"empty array", [&](auto p) { server.set_response(p, {.body = "[]"}); }, 0, ""},
        {"white space around", [&](auto p) { server.set_response(p, {.body = " \t[ ]\r\n"}); }, 0, ""},
        {"line break after", [&](auto p) { server.set_response(p, {.body = "[" + RECORD_A + "]\n"}); }, 1, ""},
        {"garbage after", [&](auto p) { server.set_response(p, {.body = "[" + RECORD_A + "]x"}); }, 0, DECODE},
        {"second array after", [&](auto p) { server.set_response(p, {.body = "[][]"}); }, 0, DECODE},
        {"empty body", [&](auto p) { server.set_response(p, {.body = ""}); }, 0, DECODE},
        {"object", [&](auto p) { server.set_response(p, {.body = RECORD_A}); }, 0, DECODE},
        {"invalid json", [&](auto p) { server.set_response(p, {.body = "[{"}); }, 0, DECODE},
        {"missing field", [&](auto p) { server.set_response(p, {.body = "[" + MISSING_VERSION + "]"}); }, 0, DECODE},
        {"content type ignored",
         [&](auto p) {
             // The body is judged by its content alone: a label of text/html does not stop a valid
             // array from being decoded.
             server.set_response(p, {.headers = {{"Content-Type", "text/html"}}, .body = "[]"});
         },
         0, ""},
        {"304 without location", [&](auto p) { server.set_response(p, {.status = 304}); }, 0, DECODE},
        {"204", [&](auto p) { server.set_response(p, {.status = 204}); }, 0, DECODE},
        {"404", [&](auto p) { server.set_response(p, {.status = 404, .body = "[]"}); }, 0,
         "Network error: HTTP status client error (404 Not Found) for url (URL)"},
        {"404 with its own phrase", [&](auto p) { server.set_response(p, {.status = 404, .reason = "Nope"}); }, 0,
         "Network error: HTTP status client error (404 Nope) for url (URL)"},
        {"503", [&](auto p) { server.set_response(p, {.status = 503}); }, 0,
         "Network error: HTTP status server error (503 Service Unavailable) for url (URL)"},
        {"599 without phrase", [&](auto p) { server.set_response(p, {.status = 599, .reason = ""}); }, 0,
         "Network error: HTTP status server error (599 <unknown status code>) for url (URL)"},
        {"ten redirects",
         [&](auto p) {
             // The first 302 is one redirect and the chain adds nine, which makes ten, the most
             // the client follows. The next row asks the chain for ten, and the eleventh redirect
             // is the one that fails.
             server.set_response(p + "/target", {.body = "[]"});
             server.set_response(
                 p, {.status = 302,
                     .headers = {{"Location", server.set_redirect_chain(p + "/r", 9, server.url(p + "/target"))}}});
         },
         0, ""},
        {"eleven redirects",
         [&](auto p) {
             server.set_response(p + "/target", {.body = "[]"});
             server.set_response(
                 p, {.status = 302,
                     .headers = {{"Location", server.set_redirect_chain(p + "/r", 10, server.url(p + "/target"))}}});
         },
         0, "Network error: error following redirect for url ("},
        {"redirect to ftp",
         [&](auto p) {
             // The scheme of the new address is refused as a redirect error, so no attempt to
             // connect to it shows up as a send error.
             server.set_response(p, {.status = 302, .headers = {{"Location", "ftp://127.0.0.1/x"}}});
         },
         0, "Network error: error following redirect for url ("},
        {"body stalls longer than the read timeout",
         [&](auto p) {
             // The stall of 5 s far outlasts the 700 ms read timeout. As the head has already
             // arrived, the failure counts as a body error; the row that stalls before the head
             // gets the send error instead.
             server.set_response(
                 p, {.body = "[" + RECORD_A + "]", .behaviour = {.stall_in_body = 5s, .stall_at_body_byte = 10}});
         },
         0, DECODE},
        {"connection lost in the body",
         [&](auto p) {
             server.set_response(p, {.body = "[" + RECORD_A + "]", .behaviour = {.drop_after_body_bytes = 10}});
         },
         0, DECODE},
        {"exactly the size limit", [&](auto p) { server.set_response(p, {.body = padded(MAX_CATALOGUE_BYTES)}); }, 0,
         ""},
        {"over the size limit, announced",
         [&](auto p) { server.set_response(p, {.body = padded(MAX_CATALOGUE_BYTES + 1)}); }, 0, TOO_LARGE},
        {"over the size limit, unannounced",
         [&](auto p) { server.set_response(p, {.body = padded(MAX_CATALOGUE_BYTES + 1), .chunked = true}); }, 0,
         TOO_LARGE},
        {"slow body within the read timeout",
         [&](auto p) {
             // The body is 342 bytes, so at 200 bytes per second it takes about 1.7 s, well over
             // the 700 ms timeout. It still succeeds, because the timeout limits the wait for more
             // data and not the whole transfer.
             server.set_response(
                 p, {.body = "[" + RECORD_A + "," + RECORD_B + "]", .behaviour = {.body_bytes_per_second = 200}});
         },
         2, ""},
        {"no head within the read timeout",
         [&](auto p) { server.set_response(p, {.body = "[]", .behaviour = {.stall_before_head = 5s}}); }, 0,
         "Network error: error sending request for url (URL)"},
        {"closed before the head",
         [&](auto p) { server.set_response(p, {.behaviour = {.close_without_response = true}}); }, 0,
         "Network error: error sending request for url (URL)"},
    };
    if (tls) {
        // The TLS server holds one record at its root route, so a count of 1 proves that the
        // redirect was followed across servers and schemes.
        cases.push_back({"301 to https", [&](auto p) { server.set_redirect(p, tls->url(route("/")), 301); }, 1, ""});
        cases.push_back({"https to http redirect",
                         [&](auto p) {
                             server.set_response(p + "/plain", {.body = "[]"});
                             tls->set_redirect(route("/down/"), server.url(p + "/plain"));
                             server.set_redirect(p, tls->url(route("/down/")));
                         },
                         0, "Network error: error following redirect for url (http://"});
    }
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string base_path = "/case" + std::to_string(++n) + "/";
        // The route has to exist before the fetch starts; some setups also register further paths
        // below it, which stay within this case's base path.
        c.setup(route(base_path));
        auto out = fetch(server.url(base_path));
        if (c.error.empty()) {
            // A failing ASSERT leaves the whole test, so the rows after it do not run; a mismatch
            // in an EXPECT lets the loop go on.
            ASSERT_TRUE(out.catalogue) << out.error;
            EXPECT_EQ(out.catalogue->size(), c.records);
            continue;
        }
        ASSERT_FALSE(out.catalogue);
        std::string expected = c.error;
        // Only the capital "URL" is the placeholder; the lower-case "url" in the messages does not
        // match. With a placeholder the whole text must be equal. Without one only the start is
        // compared, which lets the redirect rows end at "url (" and leave the address open.
        if (auto at = expected.find("URL"); at != std::string::npos) {
            expected.replace(at, 3, server.url(route(base_path)));
            EXPECT_EQ(out.error, expected);
        } else {
            EXPECT_EQ(out.error.substr(0, expected.size()), expected);
        }
    }
    // The plain rows ran; the HTTPS ones could not, which the report must show.
    if (!TestServer::tls_available())
        GTEST_SKIP() << "HTTPS rows left out: the test server has no TLS here (under wine: no TLS front end)";
}

// A certificate for another host and a server that is gone must both give the same text, naming
// the full request URL.
TEST(FetchDownloads, ConnectionFailuresAreSendErrors) {
    std::vector<std::string> bases;
    std::optional<TestServer> wrong_name;
    if (TestServer::tls_available()) {
        wrong_name.emplace(velmora::test_support::ServerOptions{.tls = true, .certificate = Certificate::OtherHost});
        // The route would answer with a valid empty array, so a client that accepted the
        // certificate would succeed and fail the ASSERT below.
        wrong_name->set_response(route("/"), {.body = "[]"});
        bases.push_back(wrong_name->base_url());
    }
    {
        // The server is destroyed at the end of this block, before the fetch, so its address no
        // longer has a listener. Only the copied base URL outlives it.
        TestServer gone;
        bases.push_back(gone.base_url());
    }
    for (const std::string& base : bases) {
        SCOPED_TRACE(base);
        auto out = fetch(base);
        ASSERT_FALSE(out.catalogue);
        EXPECT_EQ(out.error,
                  "Network error: error sending request for url (" + base + std::string(DOWNLOADS_PATH) + ")");
    }
    // The blank in the host makes the URL unusable, so the error arises while the request is built
    // and carries no address.
    auto bad = fetch("http://exa mple/");
    EXPECT_EQ(bad.error, "Network error: builder error");
    // The plain rows ran; the HTTPS ones could not, which the report must show.
    if (!TestServer::tls_available())
        GTEST_SKIP() << "HTTPS rows left out: the test server has no TLS here (under wine: no TLS front end)";
}

}  // namespace
