// In-process HTTP/1.1 and HTTPS server on 127.0.0.1 that tests program per path: canned answers,
// handlers, byte-range files, redirect chains and deliberate misbehaviour (stalls, drops, slow bodies).
//
// Usage:
//
//   velmora::test_support::TestServer server;                       // HTTP, ephemeral port
//   server.set_response("/api/x", {.status = 200, .body = "[]"});
//   server.set_file("/files/a.bin", bytes);                    // HEAD + ranged GET (206/416)
//   server.set_file("/files/b.bin", bytes, {.ignore_ranges = true, .accept_ranges = {}});
//   server.set_response("/slow", {.body = big, .behaviour = {.body_bytes_per_second = 1000}});
//   std::string first = server.set_redirect_chain("/hop", 3, server.url("/api/x"));
//   client.get(server.url("/api/x")) ...
//   ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(10)));
//   auto log = server.requests();                              // method, target, headers, conn id
//
//   velmora::test_support::TestServer tls({.tls = true});          // HTTPS with the run's test CA
//   settings.extra_ca_file = velmora::test_support::TestServer::ca_file();
//
// The server runs one I/O thread of its own; handlers run on it, so they must not block.
// Requests whose target is in absolute form ("http://host:port/path", as a forward proxy gets
// them) are routed by their path; RecordedRequest::target keeps the raw form. With
// allow_connect, a CONNECT to 127.0.0.1 or localhost is tunnelled, so the server can act as an
// HTTPS proxy. Unknown paths answer 404. Every wait is bounded; the destructor closes everything.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::test_support {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request as the server received it.
struct RecordedRequest {
    std::uint64_t connection_id = 0;  // same id = same TCP connection (keep-alive reuse)
    std::string method;
    std::string target;  // raw request target, e.g. "/a?b" or "http://127.0.0.1:80/a"
    std::string path;    // target without scheme/authority and without the query string
    Headers headers;     // in the order received
    std::string body;
    std::chrono::steady_clock::time_point time;

    // First header with this name (case-insensitive), if any.
    std::optional<std::string> header(std::string_view name) const;
};

// Ways to misbehave while answering. Durations are bounded by the server's lifetime.
struct Behaviour {
    bool close_without_response = false;                   // read the request, then close the socket
    std::chrono::milliseconds stall_before_head{0};        // wait before sending anything
    std::chrono::milliseconds stall_in_body{0};            // after the head: pause this long ...
    std::uint64_t stall_at_body_byte = 0;                  // ... once this many body bytes were sent
    bool end_stall_when_client_leaves = false;             // either stall ends when the client closes
    std::optional<std::uint64_t> drop_after_body_bytes{};  // send this many body bytes, then close
    std::uint64_t body_bytes_per_second = 0;               // 0: as fast as possible
};

// A complete answer. Content-Length is added from the body unless the headers already hold one
// or omit_content_length is set (the body is then delimited by closing the connection).
struct Response {
    unsigned status = 200;
    std::optional<std::string> reason{};  // default: the standard phrase (or "Unknown")
    Headers headers{};
    std::string body{};
    bool omit_content_length = false;
    bool chunked = false;           // Transfer-Encoding: chunked, no Content-Length (unknown length)
    bool close_connection = false;  // send "Connection: close" and close after the answer
    Behaviour behaviour{};
};

using Handler = std::function<Response(const RecordedRequest&)>;

// How a file route answers. HEAD gives the size and Accept-Ranges; GET honours one range
// ("bytes=a-b", "a-", "-n") with 206 and "Content-Range: bytes a-b/total", or 416 when it
// cannot be satisfied; anything else gets 200 with the whole file.
struct FileOptions {
    bool ignore_ranges = false;                          // always 200 with the whole file
    bool omit_head_content_length = false;               // HEAD without Content-Length
    std::optional<std::string> accept_ranges = "bytes";  // nullopt: no Accept-Ranges header
    bool unknown_total = false;                          // "Content-Range: bytes a-b/*"
    bool wrong_bytes = false;                            // serve every byte inverted
    std::optional<unsigned> head_status{};               // HEAD answers this bare status instead
    Behaviour behaviour{};                               // applied to GET answers ...
    std::optional<unsigned> misbehave_times{};           // ... only to the first N (nullopt: all)
};

// Builds the file answer for one request; useful inside a handler that varies per request.
Response file_response(const RecordedRequest& request, const std::string& content, const FileOptions& options);

enum class Certificate {
    Loopback,   // valid for 127.0.0.1 and localhost
    OtherHost,  // valid only for "other-host.test": host-name verification must fail
};

struct ServerOptions {
    std::uint16_t port = 0;  // 0: ephemeral
    bool tls = false;
    Certificate certificate = Certificate::Loopback;
    bool allow_connect = false;  // plain HTTP only: tunnel CONNECT to 127.0.0.1/localhost
};

class TestServer {
public:
    explicit TestServer(ServerOptions options = {});
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:<port>" + path (https with tls); host lets a test use "localhost".
    std::string url(std::string_view path = "/", std::string_view host = "127.0.0.1") const;
    // url("/"): ends in "/", ready to be a base URL.
    std::string base_url() const;

    // PEM file of the CA that signs every test server certificate of this process; empty in
    // the Windows build, whose HTTPS comes from the TLS front end with its CA in the system store.
    static const std::string& ca_file();
    // The Windows build has no TLS library: its HTTPS servers are fronted by the run's TLS front
    // end (tls_front.py, started by the wine test run). False there when that front end is not
    // reachable; a server with tls = true throws then.
    static bool tls_available();

    // Routes, by exact path (query ignored). Setting a path again replaces its route.
    void set_response(std::string path, Response response);
    void set_handler(std::string path, Handler handler);
    void set_file(std::string path, std::string content, FileOptions options = {});
    void set_redirect(std::string path, std::string location, unsigned status = 302);
    // path -> path/1 -> ... -> path/<hops-1> -> final_location: hops redirects in all.
    // Returns path (the first hop).
    std::string set_redirect_chain(std::string path, unsigned hops, std::string final_location, unsigned status = 302);
    void remove_route(const std::string& path);

    // The request log.
    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    std::vector<RecordedRequest> requests_for(std::string_view path) const;
    // True once at least n requests were received; false when the timeout passed first.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;
    std::uint64_t connection_count() const;  // TCP connections accepted so far
    // True once exactly n answers are on their way (from the head to the last body byte; a
    // client that leaves in the middle ends its answer, in a stall only with
    // end_stall_when_client_leaves); false when the timeout passed first.
    bool wait_for_answers_in_progress(std::size_t n, std::chrono::milliseconds timeout) const;
    void clear_log();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::test_support
