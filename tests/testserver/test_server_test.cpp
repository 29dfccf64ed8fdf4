// Proves the test server itself with a raw Beast client: ranges, keep-alive, misbehaviour, TLS.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "test_server.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;
using velmora::test_support::FileOptions;
using velmora::test_support::Response;
using velmora::test_support::ServerOptions;
using velmora::test_support::TestServer;

namespace {

// A blocking client whose every operation runs asynchronously under a deadline (synchronous
// Beast calls would ignore the stream's timeout).
struct RawClient {
    // Connects before the constructor returns and throws if that fails or takes over 10 s, so a
    // RawClient in a test's hands starts out connected. The connect handler receives just an error
    // code; the lambda adds a zero size to fit the two-argument handler that run() passes to its
    // operations.
    explicit RawClient(std::uint16_t port) : stream(ioc) {
        check(run(10s, [&](auto done) {
            stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                 [done](boost::system::error_code ec) mutable { done(ec, 0); });
        }));
    }

    // Turns one asynchronous operation into a blocking call: start receives the completion handler
    // and must begin exactly one operation with it. The handler writes to a local by reference,
    // which holds because ioc.run() returns after the handler has run. An expired deadline comes
    // back as an error code, so callers choose between check() and inspecting it.
    template <class Start>
    boost::system::error_code run(std::chrono::milliseconds deadline, Start start) {
        boost::system::error_code result = asio::error::would_block;
        // The deadline has to be set before the operation starts, since the stream applies it to
        // operations begun afterwards.
        stream.expires_after(deadline);
        start([&result](boost::system::error_code ec, std::size_t) { result = ec; });
        // A finished run() leaves the io_context stopped. Without restart() the next run() would
        // return at once, and the caller would get the initial would_block.
        ioc.restart();
        ioc.run();
        return result;
    }

    static void check(boost::system::error_code ec) {
        if (ec) throw boost::system::system_error(ec);
    }

    // An empty range sends no Range header at all. Version 11 is HTTP/1.1, where connections
    // persist by default, so several requests can follow each other on one client.
    void write(http::verb verb, const std::string& target, const std::string& range = {}) {
        request = {verb, target, 11};
        request.set(http::field::host, "127.0.0.1");
        if (!range.empty()) request.set(http::field::range, range);
        check(run(10s, [&](auto done) { http::async_write(stream, request, done); }));
    }

    http::response<http::string_body> send(http::verb verb, const std::string& target, const std::string& range = {}) {
        write(verb, target, range);
        http::response_parser<http::string_body> parser;
        // A HEAD answer may announce a Content-Length but carries no body. Without skip the parser
        // would wait for those bytes until the deadline.
        if (verb == http::verb::head) parser.skip(true);
        check(run(10s, [&](auto done) { http::async_read(stream, buffer, parser, done); }));
        return parser.release();
    }

    // Declared before stream, which is constructed from it and must be destroyed first.
    asio::io_context ioc;
    beast::tcp_stream stream;
    // Shared by successive reads: bytes that arrive beyond the part being parsed stay here for the
    // next read.
    beast::flat_buffer buffer;
    http::request<http::empty_body> request;
};

}  // namespace

// Sends one HEAD and six GETs through the same client, so it covers range arithmetic and
// connection reuse together.
TEST(TestServer, FileRouteAnswersHeadAndSingleRanges) {
    TestServer server;
    server.set_file("/f.bin", "0123456789");
    RawClient client(server.port());

    auto head = client.send(http::verb::head, "/f.bin");
    EXPECT_EQ(head.result_int(), 200);
    EXPECT_EQ(head[http::field::content_length], "10");
    EXPECT_EQ(head[http::field::accept_ranges], "bytes");

    // An empty content_range expects no such header, because looking up an absent field yields an
    // empty string.
    struct Case {
        std::string range;
        unsigned status;
        std::string content_range;
        std::string body;
    };
    // The file has 10 bytes, so its last index is 9. An open end runs to 9, -3 means the last
    // three bytes (7 to 9), and an end of 100 is clipped to 9. A start of 10 is one past the last
    // byte and gives 416 with the total alone.
    for (const Case& c :
         {Case{"bytes=2-4", 206, "bytes 2-4/10", "234"}, Case{"bytes=7-", 206, "bytes 7-9/10", "789"},
          Case{"bytes=-3", 206, "bytes 7-9/10", "789"}, Case{"bytes=5-100", 206, "bytes 5-9/10", "56789"},
          Case{"bytes=10-", 416, "bytes */10", ""}, Case{"", 200, "", "0123456789"}}) {
        auto res = client.send(http::verb::get, "/f.bin", c.range);
        EXPECT_EQ(res.result_int(), c.status) << c.range;
        EXPECT_EQ(res[http::field::content_range], c.content_range) << c.range;
        EXPECT_EQ(res.body(), c.body) << c.range;
    }
    // One connection served all of them, and the log says so.
    auto log = server.requests();
    // Seven is the HEAD plus the six cases. This must be an ASSERT, as front() and log[1] below
    // need a filled log.
    ASSERT_EQ(log.size(), 7u);
    for (const auto& r : log) EXPECT_EQ(r.connection_id, log.front().connection_id);
    EXPECT_EQ(log[1].header("range"), "bytes=2-4");
}

// With ignore_ranges a range request gets 200 and the whole file, and an empty accept_ranges drops
// that header. With unknown_total the total in Content-Range becomes a star.
TEST(TestServer, FileSwitchesChangeTheAnswer) {
    TestServer server;
    server.set_file("/ignore", "abcdef", {.ignore_ranges = true, .accept_ranges = {}});
    server.set_file("/star", "abcdef", {.unknown_total = true, .wrong_bytes = true});
    RawClient client(server.port());

    auto whole = client.send(http::verb::get, "/ignore", "bytes=1-2");
    EXPECT_EQ(whole.result_int(), 200);
    EXPECT_EQ(whole.body(), "abcdef");
    EXPECT_EQ(whole.count(http::field::accept_ranges), 0u);

    auto star = client.send(http::verb::get, "/star", "bytes=1-2");
    EXPECT_EQ(star[http::field::content_range], "bytes 1-2/*");
    // Bytes 1 to 2 of "abcdef" are b and c, and wrong_bytes delivers their bitwise complements:
    // 0x62 becomes 0x9D, 0x63 becomes 0x9C. The length stays right, so a client can notice the
    // damage only from the content. The casts are needed because ~ yields an int.
    EXPECT_EQ(star.body(), std::string({static_cast<char>(~'b'), static_cast<char>(~'c')}));
}

TEST(TestServer, AbsoluteFormTargetIsRoutedByPathAndLoggedRaw) {
    TestServer server;
    server.set_response("/api/x", {.status = 299, .reason = "Custom", .body = "hi"});
    RawClient client(server.port());
    // The route is registered as /api/x alone, so scheme, host, port and query must all be removed
    // before the lookup, while the log keeps the target as sent.
    auto res = client.send(http::verb::get, "http://example.test:81/api/x?q=1");
    EXPECT_EQ(res.result_int(), 299);
    EXPECT_EQ(res.reason(), "Custom");
    EXPECT_EQ(res.body(), "hi");
    ASSERT_TRUE(server.wait_for_requests(1, 10s));
    EXPECT_EQ(server.requests()[0].target, "http://example.test:81/api/x?q=1");
    EXPECT_EQ(server.requests()[0].path, "/api/x");
}

TEST(TestServer, DropAfterBodyBytesCutsTheBodyShort) {
    TestServer server;
    // misbehave_times = 1 limits the cut to the first request; the second, on a new connection,
    // gets all 1000 bytes.
    server.set_file("/f", std::string(1000, 'x'), {.behaviour = {.drop_after_body_bytes = 100}, .misbehave_times = 1});
    {
        RawClient client(server.port());
        // The connection ends before the body is complete, so the read reports an error and
        // check() throws it.
        EXPECT_THROW(client.send(http::verb::get, "/f"), boost::system::system_error);
    }
    RawClient again(server.port());
    EXPECT_EQ(again.send(http::verb::get, "/f").body().size(), 1000u);
    EXPECT_EQ(server.connection_count(), 2u);
}

TEST(TestServer, RedirectChainEndsAtTheFinalLocation) {
    TestServer server;
    std::string first = server.set_redirect_chain("/r", 3, "http://elsewhere.test/x", 301);
    RawClient client(server.port());
    std::string target = first;
    // Three hops match the chain length. The last Location is outside the server and is compared,
    // not requested.
    for (int hop = 0; hop < 3; ++hop) {
        auto res = client.send(http::verb::get, target);
        ASSERT_EQ(res.result_int(), 301);
        target = std::string(res[http::field::location]);
        // Turns an absolute Location on this server back into a path. The minus one keeps the last
        // character of the base URL as the first of the new target, so this relies on url("")
        // ending in a slash.
        if (target.rfind(server.url(""), 0) == 0) target = target.substr(server.url("").size() - 1);
    }
    EXPECT_EQ(target, "http://elsewhere.test/x");
}

TEST(TestServer, HttpsCertificateVerifiesAgainstTheTestCa) {
    for (auto [cert, should_verify] : {std::pair{velmora::test_support::Certificate::Loopback, true},
                                       std::pair{velmora::test_support::Certificate::OtherHost, false}}) {
        TestServer server({.tls = true, .certificate = cert});
        server.set_response("/s", {.body = "secure"});
        asio::io_context ioc;
        asio::ssl::context ctx(asio::ssl::context::tls_client);
        // Both settings go on the context before the stream is built from it, because the stream
        // takes over the verify mode at creation.
        ctx.load_verify_file(TestServer::ca_file());
        ctx.set_verify_mode(asio::ssl::verify_peer);
        beast::ssl_stream<beast::tcp_stream> stream(ioc, ctx);
        // verify_peer by itself checks the certificate chain; this callback adds the host name
        // check. The name is localhost although the connection goes to 127.0.0.1.
        stream.set_verify_callback(asio::ssl::host_name_verification("localhost"));
        SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
        beast::get_lowest_layer(stream).expires_after(10s);
        beast::get_lowest_layer(stream).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
        boost::system::error_code ec;
        stream.handshake(asio::ssl::stream_base::client, ec);
        EXPECT_EQ(!ec, should_verify) << ec.message();
        // For OtherHost the failed handshake is the expected result, and there is no session to
        // send a request over.
        if (ec) continue;
        http::request<http::empty_body> req{http::verb::get, "/s", 11};
        req.set(http::field::host, "localhost");
        http::write(stream, req);
        beast::flat_buffer buffer;
        http::response<http::string_body> res;
        http::read(stream, buffer, res);
        EXPECT_EQ(res.body(), "secure");
    }
}

TEST(TestServer, ChunkedSlowBodyArrivesWhole) {
    TestServer server;
    // 300 bytes at 3000 bytes per second take about a tenth of a second, far below the client's 10
    // s deadline. The parser removes the chunk framing, so the body compares equal to the original
    // text.
    server.set_response("/c",
                        {.body = std::string(300, 'z'), .chunked = true, .behaviour = {.body_bytes_per_second = 3000}});
    RawClient client(server.port());
    auto res = client.send(http::verb::get, "/c");
    EXPECT_TRUE(res.chunked());
    EXPECT_EQ(res.body(), std::string(300, 'z'));
}

TEST(TestServer, StalledAnswerHoldsTheBodyBackAndDoesNotDelayShutdown) {
    // Held by pointer so that the server can be destroyed, and that destruction timed, while the
    // client still exists.
    auto server = std::make_unique<TestServer>();
    server->set_response("/s", {.body = "late", .behaviour = {.stall_in_body = std::chrono::hours(1)}});
    RawClient client(server->port());
    client.write(http::verb::get, "/s");
    http::response_parser<http::string_body> parser;
    // Header and body are read in two steps with the same parser and buffer: the parser remembers
    // where the message stands, and the buffer may already hold bytes after the header.
    RawClient::check(
        client.run(10s, [&](auto done) { http::async_read_header(client.stream, client.buffer, parser, done); }));
    EXPECT_EQ(parser.get().result_int(), 200);
    // The timeout is the wanted result here, so the code is compared instead of passed to check().
    // Expiry also closes the client's socket, so this client cannot be used for another request.
    auto ec = client.run(200ms, [&](auto done) { http::async_read(client.stream, client.buffer, parser, done); });
    EXPECT_EQ(ec, beast::error::timeout);

    // Shutdown closes the stalled connection itself: it neither waits out the hour nor falls
    // back to stopping the server's thread after its 10 s grace period.
    const auto before = std::chrono::steady_clock::now();
    server.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
}
