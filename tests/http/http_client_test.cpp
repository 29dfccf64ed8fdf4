// The HTTP client on real loopback peers: fixed request headers, connection reuse, read timeouts
// that restart on data, backpressure, cancellation and abandonment, proxies from the environment,
// refused https-to-http redirects, the head size limit and stopping a client.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>  // before windows.h, as Asio needs
#include <windows.h>
#endif

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <variant>
#include <vector>

#include "http/header_parser.hpp"
#include "http/http_client.hpp"
#include "raw_peer.hpp"
#include "runtime/runtime.hpp"
#include "test_server.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using velmora::Runtime;
using velmora::http::build_http_client;
using velmora::http::ClientSettings;
using velmora::http::Header;
using velmora::http::HttpClient;
using velmora::http::HttpError;
using velmora::http::Method;
using velmora::http::Request;
using velmora::test_support::RawPeer;
using velmora::test_support::TestServer;

namespace {

void set_env(const char* name, const char* value) {
#ifdef _WIN32
    ::_putenv_s(name, value != nullptr ? value : "");  // an empty value removes it there
#else
    if (value != nullptr) {
        ::setenv(name, value, 1);
    } else {
        ::unsetenv(name);
    }
#endif
}

// Sets (or with nullptr, clears) one environment variable for the life of the guard.
class EnvVar {
public:
    EnvVar(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        set_env(name, value);
    }
    ~EnvVar() { set_env(name_, old_ ? old_->c_str() : nullptr); }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Proxy variables a developer's shell may hold must not steer these tests.
struct NoProxyEnvironment {
    EnvVar vars[9]{{"HTTP_PROXY", nullptr},  {"http_proxy", nullptr}, {"HTTPS_PROXY", nullptr},
                   {"https_proxy", nullptr}, {"ALL_PROXY", nullptr},  {"all_proxy", nullptr},
                   {"NO_PROXY", nullptr},    {"no_proxy", nullptr},   {"REQUEST_METHOD", nullptr}};
};

struct Fetched {
    int status = 0;
    std::string body;
    std::optional<std::uint64_t> content_length;
    std::optional<HttpError> error;  // of send() or of the body
};

class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto rt = Runtime::create(2, 2);
        ASSERT_TRUE(rt);
        runtime = std::move(*rt);
    }

    std::shared_ptr<HttpClient> client(ClientSettings settings = {}) {
        settings.extra_ca_file = TestServer::ca_file();
        auto built = build_http_client(settings);
        EXPECT_TRUE(built) << (built ? "" : built.error());
        return built ? *built : nullptr;
    }

    Fetched fetch(HttpClient& c, Request request) {
        return runtime->block_on([&c, request]() -> asio::awaitable<Fetched> {
            Fetched out;
            auto response = co_await c.send(request);
            if (!response) {
                out.error = response.error();
                co_return out;
            }
            out.status = (*response)->head().status;
            out.content_length = (*response)->head().content_length;
            auto body = co_await (*response)->read_all();
            if (body) {
                out.body = std::move(*body);
            } else {
                out.error = body.error();
            }
            co_return out;
        }());
    }

    Fetched get(HttpClient& c, const std::string& url) { return fetch(c, Request{Method::Get, url, {}}); }

    NoProxyEnvironment clean_env;
    std::unique_ptr<Runtime> runtime;
};

std::string pattern(std::uint64_t n) {
    std::string s(n, '\0');
    for (std::uint64_t i = 0; i < n; ++i) s[i] = RawPeer::pattern_byte(i);
    return s;
}

TEST_F(HttpClientTest, EveryRequestCarriesUserAgentAndAcceptButNoAcceptEncoding) {
    TestServer server;
    server.set_file("/f.bin", "0123456789");
    std::string first = server.set_redirect_chain("/hop", 2, server.url("/f.bin"));
    auto c = client();

    auto ranged = fetch(*c, Request{Method::Get, server.url("/f.bin"), {Header{"Range", "bytes=2-4"}}});
    EXPECT_EQ(ranged.status, 206);
    EXPECT_EQ(ranged.body, "234");
    auto head = fetch(*c, Request{Method::Head, server.url("/f.bin"), {}});
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.content_length, 10u);  // the size a GET would bring
    EXPECT_EQ(head.body, "");
    auto redirected = get(*c, server.url(first));
    EXPECT_EQ(redirected.body, "0123456789");
    auto own_accept = fetch(*c, Request{Method::Get, server.url("/f.bin"), {Header{"Accept", "text/plain"}}});
    EXPECT_EQ(own_accept.status, 200);

    auto log = server.requests();
    ASSERT_EQ(log.size(), 6u);  // ranged, HEAD, two hops and their target, own Accept
    EXPECT_EQ(log[0].header("Range"), "bytes=2-4");
    EXPECT_EQ(log[1].method, "HEAD");
    for (std::size_t i = 0; i < log.size(); ++i) {
        SCOPED_TRACE(log[i].method + " " + log[i].target);
        EXPECT_EQ(log[i].header("User-Agent"), velmora::http::USER_AGENT);
        EXPECT_EQ(log[i].header("Accept"), i == 5 ? "text/plain" : "*/*");
        EXPECT_FALSE(log[i].header("Accept-Encoding"));
    }
    EXPECT_EQ(velmora::http::USER_AGENT.rfind("Velmora580Downloader/3.0.28 (", 0), 0u);
    EXPECT_EQ(velmora::http::USER_AGENT.back(), ')');
}

TEST_F(HttpClientTest, SequentialRequestsReuseOneConnection) {
    TestServer server;
    server.set_response("/a", {.body = "first"});
    server.set_response("/b", {.body = "second"});
    auto c = client();
    EXPECT_EQ(get(*c, server.url("/a")).body, "first");
    EXPECT_EQ(get(*c, server.url("/b")).body, "second");
    EXPECT_EQ(get(*c, server.url("/a")).body, "first");
    EXPECT_EQ(server.connection_count(), 1u);
}

TEST_F(HttpClientTest, RequestFailuresNameTheRequestUrl) {
    std::vector<std::string> urls;
    std::optional<TestServer> tls_other;
    if (TestServer::tls_available()) {
        tls_other.emplace(velmora::test_support::ServerOptions{
            .tls = true, .certificate = velmora::test_support::Certificate::OtherHost});
        tls_other->set_response("/x", {.body = "[]"});
        urls.push_back(tls_other->url("/x"));
    }
    TestServer server;
    server.set_response("/silent", {.behaviour = {.stall_before_head = 5s}});
    server.set_response("/closed", {.behaviour = {.close_without_response = true}});
    std::string refused_url;
    {
        RawPeer gone("", 0);  // a port that was just free; nothing listens once it is gone
        refused_url = "http://127.0.0.1:" + std::to_string(gone.port()) + "/x";
    }
    ClientSettings quick;
    quick.read_timeout = 500ms;
    auto c = client(quick);

    urls.insert(urls.end(), {server.url("/silent"), server.url("/closed"), refused_url});
    for (const std::string& url : urls) {
        SCOPED_TRACE(url);
        auto r = get(*c, url);
        ASSERT_TRUE(r.error);
        EXPECT_EQ(r.error->kind, HttpError::Kind::Request);
        EXPECT_EQ(r.error->description, "error sending request for url (" + url + ")");
    }
    for (const char* bad : {"not a url", "ftp://127.0.0.1/x", "http://"}) {
        auto r = get(*c, bad);
        ASSERT_TRUE(r.error) << bad;
        EXPECT_EQ(r.error->kind, HttpError::Kind::Builder) << bad;
        EXPECT_EQ(r.error->description, "builder error") << bad;
    }
    // The plain rows ran; the HTTPS ones could not, which the report must show.
    if (!TestServer::tls_available())
        GTEST_SKIP() << "HTTPS rows left out: the test server has no TLS here (under wine: no TLS front end)";
}

TEST_F(HttpClientTest, ReadTimeoutRestartsWithEveryPieceOfBody) {
    TestServer server;
    // Three seconds in all, a piece every 50 ms: never more than the 500 ms allowed between pieces.
    server.set_response("/slow", {.body = pattern(3000), .behaviour = {.body_bytes_per_second = 1000}});
    server.set_response("/stall",
                        {.body = pattern(4000), .behaviour = {.stall_in_body = 5s, .stall_at_body_byte = 1000}});
    server.set_response("/drop", {.body = pattern(4000), .behaviour = {.drop_after_body_bytes = 1000}});
    ClientSettings quick;
    quick.read_timeout = 500ms;
    auto c = client(quick);

    auto slow = get(*c, server.url("/slow"));
    EXPECT_FALSE(slow.error);
    EXPECT_EQ(slow.body, pattern(3000));
    for (const char* path : {"/stall", "/drop"}) {
        auto r = get(*c, server.url(path));
        EXPECT_EQ(r.status, 200) << path;
        ASSERT_TRUE(r.error) << path;
        EXPECT_EQ(r.error->kind, HttpError::Kind::Body) << path;
        EXPECT_EQ(r.error->description, "error decoding response body") << path;
    }
}

// The most payload the kernel may queue for the client's socket: its receive buffer grows by
// itself up to tcp_rmem's maximum, or to twice rmem_max when a program sets its size.
std::uint64_t receive_buffer_ceiling() {
    std::uint64_t ceiling = 0;
    std::uint64_t least = 0, initial = 0, most = 0;
    if (std::ifstream("/proc/sys/net/ipv4/tcp_rmem") >> least >> initial >> most) ceiling = most;
    std::uint64_t rmem_max = 0;
    if (std::ifstream("/proc/sys/net/core/rmem_max") >> rmem_max) ceiling = std::max(ceiling, 2 * rmem_max);
    return ceiling > 0 ? ceiling : 64ull << 20;  // unknown: a figure above common settings
}

// Reads pieces until `got` reaches `until` or the body ends; "" or what went wrong.
asio::awaitable<std::string> read_pattern(velmora::http::Response& response, std::uint64_t& got, std::uint64_t until) {
    for (int i = 0; i < 1'000'000 && got < until; ++i) {
        auto piece = co_await response.read();
        if (!piece) co_return "read failed: " + piece.error().description;
        if (piece->empty()) co_return "";
        for (std::size_t k = 0; k < piece->size(); k += 4093) {
            if ((*piece)[k] != RawPeer::pattern_byte(got + k)) co_return "wrong byte at " + std::to_string(got + k);
        }
        got += piece->size();
    }
    co_return "";
}

TEST_F(HttpClientTest, ReaderThatStopsReadingHoldsTheServerBack) {
    // While the reader holds back, the server can run ahead of it by at most what the client keeps
    // (two waiting pieces and the one libcurl holds back: under a megabyte, counted with room) and
    // what the kernels keep in between: the server's send buffer, fixed here, and the client's
    // receive buffer, at most the host's ceiling. The body is far longer, and the gap is measured
    // at three separate stalls (a send that finds no room for 250 ms) with reading in between, so
    // a chance pause of the client cannot pass for backpressure: without it, the server would be
    // through the whole body long before any stall.
    constexpr std::uint64_t CLIENT_KEEPS = 2ull << 20;
    constexpr int SEND_BUFFER = 64 * 1024;
    constexpr std::uint64_t READ_PER_ROUND = 4ull << 20;
    constexpr int ROUNDS = 3;
    const std::uint64_t ahead_limit = CLIENT_KEEPS + 2 * SEND_BUFFER + receive_buffer_ceiling();
    const std::uint64_t total = 2 * ahead_limit + ROUNDS * READ_PER_ROUND;
    RawPeer peer("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n", total, SEND_BUFFER, 250ms);
    ASSERT_LE(peer.send_buffer_bytes(), 2u * SEND_BUFFER);
    auto c = client();
    auto outcome = runtime->block_on([&]() -> asio::awaitable<std::string> {
        Request request{Method::Get, peer.url(), {}};
        auto response = co_await c->send(request);
        if (!response) co_return "send failed: " + response.error().description;
        std::uint64_t got = 0;
        for (int round = 1; round <= ROUNDS; ++round) {
            const std::string at = "round " + std::to_string(round) + ": ";
            auto sent = peer.wait_for_stall(static_cast<std::size_t>(round), 60s);
            if (!sent) co_return at + "the server never stalled";
            if (*sent > got + ahead_limit) {
                co_return at + "the server got " + std::to_string(*sent - got) +
                    " bytes ahead of the reader (at most " + std::to_string(ahead_limit) + ")";
            }
            auto error = co_await read_pattern(**response, got, got + READ_PER_ROUND);
            if (!error.empty()) co_return at + error;
        }
        auto error = co_await read_pattern(**response, got, total + 1);
        if (!error.empty()) co_return error;
        if (got != total) co_return "got " + std::to_string(got);
        co_return "ok";
    }());
    EXPECT_EQ(outcome, "ok");
}

TEST_F(HttpClientTest, CancelledSendCompletesAsCancelledAndDropsTheConnection) {
    RawPeer peer("", 0);  // reads the request and never answers
    ClientSettings settings;
#ifdef _WIN32
    // wine's WinHTTP lets a receive that is under way run to its timeout before a closed request
    // lets go of its socket (Windows drops it at once), so under wine the read timeout bounds it.
    settings.read_timeout = 2s;
#endif
    auto c = client(settings);
    asio::cancellation_signal signal;
    auto send = [&]() -> asio::awaitable<std::optional<HttpError>> {
        Request request{Method::Get, peer.url(), {}};
        auto r = co_await c->send(request);
        if (r) co_return std::nullopt;
        co_return r.error();
    };
    auto future = asio::co_spawn(runtime->handle().executor, send(),
                                 asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    ASSERT_TRUE(peer.wait_for_request(10s));
    asio::post(runtime->handle().executor, [&] { signal.emit(asio::cancellation_type::terminal); });
    auto error = future.get();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, HttpError::Kind::Cancelled);
    EXPECT_TRUE(peer.wait_for_close(10s));
}

TEST_F(HttpClientTest, DroppedResponseAbandonsItsTransfer) {
    constexpr std::uint64_t TOTAL = 64ull << 20;
    RawPeer peer("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(TOTAL) + "\r\n\r\n", TOTAL);
    auto c = client();
    auto first = runtime->block_on([&]() -> asio::awaitable<std::size_t> {
        Request request{Method::Get, peer.url(), {}};
        auto response = co_await c->send(request);
        if (!response) co_return 0;
        auto piece = co_await (*response)->read();
        co_return piece ? piece->size() : 0;
    }());  // the response is gone here
    EXPECT_GT(first, 0u);
    EXPECT_TRUE(peer.wait_for_close(10s));
}

TEST_F(HttpClientTest, WaitReadableLosesNoDataWhenItLosesARace) {
    TestServer server;
    const std::string body = pattern(20000);
    server.set_response("/trickle", {.body = body, .behaviour = {.body_bytes_per_second = 40000}});
    auto c = client();
    auto outcome = runtime->block_on([&]() -> asio::awaitable<std::string> {
        Request request{Method::Get, server.url("/trickle"), {}};
        auto response = co_await c->send(request);
        if (!response) co_return "send failed";
        std::string got;
        int lost_races = 0;
        for (int i = 0; i < 100'000; ++i) {
            asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
            auto won = co_await ((*response)->wait_readable() || timer.async_wait(asio::use_awaitable));
            if (won.index() == 1) {
                ++lost_races;
                continue;
            }
            auto piece = co_await (*response)->read();
            if (!piece) co_return "read failed";
            if (piece->empty()) break;
            got += *piece;
        }
        if (lost_races == 0) co_return "the timer never won a race";
        co_return got == body ? "ok" : "body differs";
    }());
    EXPECT_EQ(outcome, "ok");
}

TEST_F(HttpClientTest, ProxiesComeFromTheEnvironment) {
    TestServer target;
    target.set_response("/p", {.body = "direct"});
    std::optional<TestServer> tls_target;
    if (TestServer::tls_available()) {
        tls_target.emplace(velmora::test_support::ServerOptions{.tls = true});
        tls_target->set_response("/p", {.body = "secure"});
    }
    TestServer proxy({.allow_connect = true});
    proxy.set_response("/p", {.body = "via proxy"});
    const std::string proxy_url = proxy.url("");

    struct Case {
        std::vector<std::pair<const char*, std::string>> env;
        std::string url;
        std::string body;            // what the client receives
        std::size_t proxy_requests;  // what the proxy saw
    };
    const std::string plain = target.url("/p");
    // The HTTPS target by another name than the proxy's: wine's WinHTTP takes a proxy with the
    // target's host name for the target itself and sends it no CONNECT.
    const std::string secure = tls_target ? tls_target->url("/p", "localhost") : "";
    std::vector<Case> cases = {
        {{{"HTTP_PROXY", proxy_url}}, plain, "via proxy", 1},
        {{{"http_proxy", proxy_url}}, plain, "via proxy", 1},
        {{{"ALL_PROXY", proxy_url}}, plain, "via proxy", 1},
        {{{"HTTP_PROXY", proxy_url}, {"NO_PROXY", "127.0.0.1"}}, plain, "direct", 0},
        {{{"http_proxy", proxy_url}, {"no_proxy", "localhost,127.0.0.1"}}, plain, "direct", 0},
        // Running as a CGI script: HTTP_PROXY may come from a request header; it is ignored.
        {{{"HTTP_PROXY", proxy_url}, {"REQUEST_METHOD", "GET"}}, plain, "direct", 0},
#ifdef _WIN32
        // Windows' environment ignores the case of names: http_proxy is HTTP_PROXY there.
        {{{"http_proxy", proxy_url}, {"REQUEST_METHOD", "GET"}}, plain, "direct", 0},
#else
        {{{"http_proxy", proxy_url}, {"REQUEST_METHOD", "GET"}}, plain, "via proxy", 1},
#endif
    };
    if (tls_target) {
        cases.push_back({{{"HTTPS_PROXY", proxy_url}}, secure, "secure", 1});  // a CONNECT tunnel
        cases.push_back({{{"HTTP_PROXY", proxy_url}}, secure, "secure", 0});   // the http proxy is not for https
    }
    for (const Case& k : cases) {
        std::string trace;
        std::vector<std::unique_ptr<EnvVar>> env;
        for (const auto& [name, value] : k.env) {
            env.push_back(std::make_unique<EnvVar>(name, value.c_str()));
            trace += std::string(name) + "=" + value + " ";
        }
        SCOPED_TRACE(trace + k.url);
        proxy.clear_log();
        auto c = client();  // reads the environment when it is built
        auto r = get(*c, k.url);
        EXPECT_FALSE(r.error) << (r.error ? r.error->description : "");
        EXPECT_EQ(r.body, k.body);
        auto seen = proxy.requests();
        ASSERT_EQ(seen.size(), k.proxy_requests);
        if (!seen.empty()) {
            EXPECT_EQ(seen[0].header("User-Agent"), velmora::http::USER_AGENT);
            if (k.url == plain) {
#ifdef _WIN32
                // wine's WinHTTP uses the origin form when the proxy has the target's host name
                // (127.0.0.1 here, another port); Windows sends the absolute form.
                EXPECT_TRUE(seen[0].target == plain || seen[0].target == "/p") << seen[0].target;
#else
                EXPECT_EQ(seen[0].target, plain);  // absolute form, as proxies get it
#endif
            } else {
                EXPECT_EQ(seen[0].method, "CONNECT");
            }
        }
    }
    // The plain rows ran; the HTTPS ones could not, which the report must show.
    if (!TestServer::tls_available())
        GTEST_SKIP() << "HTTPS rows left out: the test server has no TLS here (under wine: no TLS front end)";
}

// A head of exactly `size` bytes: status line, Content-Length, one padding field, blank line.
std::string head_of_size(std::size_t size) {
    const std::string start = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX-Pad: ";
    const std::string end = "\r\n\r\n";
    return start + std::string(size - start.size() - end.size(), 'p') + end;
}

TEST_F(HttpClientTest, ResponseHeadsAreLimitedInSize) {
#ifdef _WIN32
    // wine's WinHTTP cuts header lines at about 1.4 KB itself, so the head it hands back is never
    // as long as the one sent; Windows' keeps them whole.
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    if (ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr) GTEST_SKIP() << "under wine";
#endif
    RawPeer at_limit(head_of_size(velmora::http::MAX_HEAD_BYTES), 0);
    RawPeer over_limit(head_of_size(velmora::http::MAX_HEAD_BYTES + 1), 0);
    auto c = client();
    auto fits = get(*c, at_limit.url());
    EXPECT_FALSE(fits.error) << fits.error->description;
    EXPECT_EQ(fits.status, 200);
    auto r = get(*c, over_limit.url());
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->kind, HttpError::Kind::Request);
    EXPECT_EQ(r.error->description,
              "error sending request for url (" + over_limit.url() + "): response head larger than 65536 bytes");
}

TEST_F(HttpClientTest, RedirectFromHttpsToHttpIsRefused) {
    if (!TestServer::tls_available()) GTEST_SKIP() << "the test server has no TLS here (under wine: no TLS front end)";
    TestServer plain;
    plain.set_response("/x", {.body = "plain"});
    TestServer tls({.tls = true});
    tls.set_response("/ok", {.body = "secure"});
    const std::string port = std::to_string(plain.port());
    tls.set_redirect("/down", plain.url("/x"));
    tls.set_redirect("/down-upper-case", "HTTP://127.0.0.1:" + port + "/x", 301);
    tls.set_redirect("/down-with-space", "http://127.0.0.1:" + port + "/x y");
    plain.set_redirect("/up-and-down", tls.url("/down"));
    tls.set_redirect("/secure", tls.url("/ok"));
    tls.set_redirect("/relative", "/ok");
    tls.set_redirect("/scheme-relative", "//127.0.0.1:" + std::to_string(tls.port()) + "/ok");
    plain.set_redirect("/plain", plain.url("/x"));
    struct Case {
        std::string url;
        std::string body;     // when followed
        std::string refused;  // the http location when refused
    };
    const std::vector<Case> cases = {
        {tls.url("/down"), "", plain.url("/x")},
        {tls.url("/down-upper-case"), "", plain.url("/x")},
        {tls.url("/down-with-space"), "", plain.url("/x%20y")},
        {plain.url("/up-and-down"), "", plain.url("/x")},  // the second hop leaves https
        {tls.url("/secure"), "secure", ""},
        {tls.url("/relative"), "secure", ""},
        {tls.url("/scheme-relative"), "secure", ""},
        {plain.url("/plain"), "plain", ""},
    };
    auto c = client();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.url);
        auto r = get(*c, k.url);
        if (k.refused.empty()) {
            EXPECT_FALSE(r.error) << r.error->description;
            EXPECT_EQ(r.body, k.body);
            continue;
        }
        ASSERT_TRUE(r.error);
        EXPECT_EQ(r.error->kind, HttpError::Kind::Redirect);
        EXPECT_EQ(r.error->description,
                  "error following redirect for url (" + k.refused + "): redirect from https to http refused");
    }
    // Only the plain-to-plain redirect ever reached the http server.
    EXPECT_EQ(plain.requests_for("/x").size(), 1u);
    EXPECT_EQ(plain.requests_for("/x%20y").size(), 0u);
}

// What quitting relies on: a stopped client completes every operation still waiting on it as
// cancelled, on the waiting coroutine's executor (a leaked one would keep the runtime's work
// count up for good), and refuses later requests the same way.
TEST_F(HttpClientTest, StopCompletesEveryWaitingOperationAsCancelled) {
    RawPeer silent("", 0);  // reads the request and never answers
    TestServer server;
    server.set_response("/stalled", {.body = pattern(4000), .behaviour = {.stall_in_body = 60s}});
    auto c = client();
    auto kind_of = [](const std::optional<HttpError>& e) { return e ? e->kind : HttpError::Kind::Builder; };
    auto send = [&c](std::string url) -> asio::awaitable<std::optional<HttpError>> {
        Request request{Method::Get, std::move(url), {}};  // named (HACKING.md, coroutine rule 1)
        auto r = co_await c->send(std::move(request));
        if (r) co_return std::nullopt;
        co_return r.error();
    };
    auto read = [&c](std::string url) -> asio::awaitable<std::optional<HttpError>> {
        Request request{Method::Get, std::move(url), {}};  // named (HACKING.md, coroutine rule 1)
        auto r = co_await c->send(std::move(request));
        if (!r) co_return r.error();
        for (int i = 0; i < 1000; ++i) {  // the stall comes before the first byte or after a few
            auto piece = co_await (*r)->read();
            if (!piece) co_return piece.error();
            if (piece->empty()) break;
        }
        co_return std::nullopt;
    };
    auto head_wait = asio::co_spawn(runtime->handle().executor, send(silent.url()), asio::use_future);
    auto body_wait = asio::co_spawn(runtime->handle().executor, read(server.url("/stalled")), asio::use_future);
    ASSERT_TRUE(silent.wait_for_request(10s));
    ASSERT_TRUE(server.wait_for_requests(1, 10s));

    c->stop();
    ASSERT_EQ(head_wait.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(body_wait.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(kind_of(head_wait.get()), HttpError::Kind::Cancelled);
    EXPECT_EQ(kind_of(body_wait.get()), HttpError::Kind::Cancelled);

    auto late = asio::co_spawn(runtime->handle().executor, send(server.url("/stalled")), asio::use_future);
    ASSERT_EQ(late.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(kind_of(late.get()), HttpError::Kind::Cancelled);
    c->stop();  // a second stop changes nothing
}

}  // namespace
