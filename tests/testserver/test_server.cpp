// The loopback test server: an accept loop and one coroutine per connection on a private
// io_context thread, answering from the route table and logging every request.
#include "test_server.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#if VELMORA_TESTSERVER_TLS
#include <boost/asio/ssl.hpp>
#endif
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#if VELMORA_TESTSERVER_TLS
#include "test_certificates.hpp"
#else
#include "tls_front_lease.hpp"
#endif

namespace velmora::test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// The four-iterator std::equal makes names of different length unequal instead of reading past the
// shorter one. The cast to unsigned char is needed because std::tolower is undefined for negative
// char values.
bool iequals(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

bool has_header(const Headers& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

bool asks_to_close(const Headers& headers) {
    return std::any_of(headers.begin(), headers.end(),
                       [](const auto& h) { return iequals(h.first, "Connection") && iequals(h.second, "close"); });
}

// Takes digits from the low end and puts them in front, so 50 gives "32". The do-while makes 0
// come out as "0" rather than as an empty string.
std::string hex(std::uint64_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    do {
        out.insert(out.begin(), digits[n % 16]);
        n /= 16;
    } while (n != 0);
    return out;
}

std::string path_of(std::string_view target) {
    auto scheme = target.find("://");
    if (scheme != std::string_view::npos && target.substr(0, 1) != "/") {
        auto slash = target.find('/', scheme + 3);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    auto query = target.find_first_of("?#");
    if (query != std::string_view::npos) target = target.substr(0, query);
    return std::string(target);
}

std::string reason_for(unsigned status) {
    std::string_view r = http::obsolete_reason(static_cast<http::status>(status));
    // Beast answers an unknown status with a placeholder in angle brackets, which must not end up
    // in a status line.
    if (r.empty() || r.front() == '<') return "Unknown";
    return std::string(r);
}

// HTTP gives these statuses no body, so send() adds no Content-Length for them and stops after the
// head.
bool bodyless_status(unsigned status) { return status < 200 || status == 204 || status == 304; }

Response not_found() {
    Response r;
    r.status = 404;
    r.body = "no route";
    return r;
}

// The parts of a connection the server must be able to close from outside its coroutine.
struct ConnectionBase {
    explicit ConnectionBase(asio::any_io_executor ex, std::uint64_t connection_id) : timer(ex), id(connection_id) {}
    virtual ~ConnectionBase() = default;
    virtual tcp::socket& socket() = 0;

    // Errors land in ec and are dropped, so closing twice is harmless: the destructor of Impl may
    // close first and finish() again later. Closing the sockets and cancelling the timer makes
    // pending operations complete with an error, which is how a suspended coroutine gets to its
    // end. Call it on the I/O thread, which owns these objects.
    void close() {
        boost::system::error_code ec;
        socket().shutdown(tcp::socket::shutdown_both, ec);
        socket().close(ec);
        if (upstream) upstream->close(ec);
        timer.cancel();
    }

    // When close() cancels the timer, the wait throws; the exception unwinds send() and serve() up
    // to the catch in run_plain() or run_tls().
    asio::awaitable<void> wait(std::chrono::steady_clock::duration d) {
        timer.expires_after(d);
        co_await timer.async_wait(asio::use_awaitable);
    }

    // Waits out a stall in a body unless the client leaves first: a client sends nothing while
    // its answer is on the way, so a one-byte read only ends when the connection does, and then
    // the answer ends (thrown), as a write to the closed socket would end it.
    asio::awaitable<void> wait_unless_client_leaves(std::chrono::steady_clock::duration d) {
        using namespace asio::experimental::awaitable_operators;
        timer.expires_after(d);
        char byte = 0;
        auto gone = socket().async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
        // The || operator takes the first operand that ends without an exception and cancels the
        // other. as_tuple turns errors into results, so a read that fails because the client left
        // wins at once; a thrown error would leave the wait running until the timer ends. Index 1
        // is the read.
        auto ev = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || std::move(gone));
        if (ev.index() == 1) throw boost::system::system_error(asio::error::eof);
    }

    // One timer serves all waits of the connection, and setting a new expiry cancels a pending
    // wait, so a connection can have just one wait at a time.
    asio::steady_timer timer;
    std::optional<tcp::socket> upstream;  // CONNECT tunnel target
    // Key in Impl::connections and the connection_id of the requests logged for this connection.
    std::uint64_t id;
};

struct PlainConnection : ConnectionBase {
    // The base is initialised before the stream member, so the executor is read from s before s is
    // moved from.
    PlainConnection(tcp::socket s, std::uint64_t connection_id)
        : ConnectionBase(s.get_executor(), connection_id), stream(std::move(s)) {}
    tcp::socket& socket() override { return stream; }
    tcp::socket stream;
};

#if VELMORA_TESTSERVER_TLS
struct TlsConnection : ConnectionBase {
    TlsConnection(tcp::socket s, asio::ssl::context& ctx, std::uint64_t connection_id)
        : ConnectionBase(s.get_executor(), connection_id), stream(std::move(s), ctx) {}
    // The TCP socket below TLS, so close() and wait_unless_client_leaves() act on the raw
    // connection and not on decrypted data.
    tcp::socket& socket() override { return stream.next_layer(); }
    asio::ssl::stream<tcp::socket> stream;
};
#endif

}  // namespace

// An empty result means the header is absent; a header that is present with no value gives an
// empty string.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (iequals(k, name)) return v;
    }
    return std::nullopt;
}

// One thread runs ioc, and with it the accept loop, the connection coroutines and the handlers.
// Test threads call in through TestServer and share with it just the members behind mu; sockets
// and the connection map stay with the I/O thread, which is why the destructor posts its work
// there.
struct TestServer::Impl {
    // The socket is bound and listening before the thread starts, so the port is known and clients
    // can connect as soon as the constructor returns. Starting the thread last also means that a
    // failure in an earlier step throws while no thread needs joining.
    explicit Impl(ServerOptions opts) : options(opts), acceptor(ioc) {
        if (options.tls) {
#if VELMORA_TESTSERVER_TLS
            const auto& certs = detail::test_certificates();
            const auto& pair = options.certificate == Certificate::Loopback ? certs.loopback : certs.other_host;
            ssl.emplace(asio::ssl::context::tls_server);
            // With these versions switched off, TLS 1.2 and later remain.
            ssl->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                             asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                             asio::ssl::context::no_tlsv1_1);
            ssl->use_certificate_chain(asio::buffer(pair.certificate_pem));
            ssl->use_private_key(asio::buffer(pair.private_key_pem), asio::ssl::context::pem);
#endif
        }
        tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), options.port);
        acceptor.open(endpoint.protocol());
        // Must come before bind() to have an effect; it lets a fixed options.port be bound again
        // while old connections linger in TIME_WAIT.
        acceptor.set_option(asio::socket_base::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen();
        // With options.port 0 the system picks the port during bind(), so the real number has to
        // be read back.
        bound_port = acceptor.local_endpoint().port();
#if !VELMORA_TESTSERVER_TLS
        // No TLS here: the run's front end serves HTTPS for this port (tls_front_lease.hpp).
        if (options.tls) front = std::make_unique<detail::TlsFrontLease>(bound_port, options.certificate);
#endif
        // The completion handler swallows an exception from the loop, which would otherwise come
        // out of ioc.run() and end the process.
        asio::co_spawn(ioc, accept_loop(), [](const std::exception_ptr&) {});
        thread = std::thread([this] {
            // Returns once no work is left, that is when the accept loop and the connection
            // coroutines have ended, or after ioc.stop().
            ioc.run();
            std::lock_guard lock(mu);
            run_finished = true;
            cv.notify_all();
        });
    }

    // Closes everything on the I/O thread, gives the coroutines up to 10 seconds to unwind, then
    // stops ioc for whatever is left and joins. stop() does not interrupt a handler that is
    // already running, so a blocked handler would hold up join().
    ~Impl() {
        asio::post(ioc, [this] {
            // Set before the acceptor closes, so that accept_loop() sees it when its accept fails,
            // and serve() does not start on another request.
            stopping = true;
            boost::system::error_code ec;
            acceptor.close(ec);
            for (auto& [id, weak] : connections) {
                // close() only starts the cancellation; the coroutines resume after this posted
                // function returns, so finish() does not erase from the map during the loop.
                if (auto c = weak.lock()) c->close();
            }
        });
        {
            std::unique_lock lock(mu);
            cv.wait_for(lock, 10s, [this] { return run_finished; });
        }
        ioc.stop();
        thread.join();
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) {
                // A closed acceptor ends the loop, while the failure of a single accept is skipped
                // and the next client awaited.
                if (stopping || !acceptor.is_open()) co_return;
                continue;
            }
            std::uint64_t id;
            {
                std::lock_guard lock(mu);
                // Raised under mu because connection_count() reads it from test threads. The first
                // connection gets id 1.
                id = ++accepted;
            }
            std::shared_ptr<ConnectionBase> conn;
#if VELMORA_TESTSERVER_TLS
            if (ssl) {
                auto tls = std::make_shared<TlsConnection>(std::move(socket), *ssl, id);
                conn = tls;
                asio::co_spawn(ioc, run_tls(tls), [](const std::exception_ptr&) {});
            } else
#endif
            {
                auto plain = std::make_shared<PlainConnection>(std::move(socket), id);
                conn = plain;
                asio::co_spawn(ioc, run_plain(plain), [](const std::exception_ptr&) {});
            }
            connections[id] = conn;
        }
    }

    // Taking the shared_ptr by value keeps the connection alive in the coroutine frame, while
    // serve() works on plain references into it. Failed writes and cancelled waits arrive here as
    // exceptions; they end the connection and still reach finish().
    asio::awaitable<void> run_plain(std::shared_ptr<PlainConnection> conn) {
        try {
            co_await serve(*conn, conn->stream);
        } catch (...) {}
        finish(*conn);
    }

#if VELMORA_TESTSERVER_TLS
    asio::awaitable<void> run_tls(std::shared_ptr<TlsConnection> conn) {
        try {
            // A client that rejects the certificate makes this throw, so such a connection is
            // counted by connection_count() but leaves nothing in the log.
            co_await conn->stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
            co_await serve(*conn, conn->stream);
        } catch (...) {}
        finish(*conn);
    }
#endif

    void finish(ConnectionBase& conn) {
        conn.close();
        connections.erase(conn.id);
    }

    template <class Stream>
    asio::awaitable<void> serve(ConnectionBase& conn, Stream& stream) {
        // Lives across requests because a read can take in bytes beyond the current message; they
        // belong to the next request, or to the tunnel after a CONNECT. The parser, in contrast,
        // handles one message and is made anew for each.
        beast::flat_buffer buffer;
        for (;;) {
            if (stopping) co_return;
            http::request_parser<http::string_body> parser;
            // Raises Beast's default limit for requests to 64 MiB. A larger body makes the read
            // fail, and the connection ends with no answer and no log entry.
            parser.body_limit(64 * 1024 * 1024);
            auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
            (void)n;
            // Covers the client closing an idle keep-alive connection as well as a malformed
            // request.
            if (ec) co_return;
            const auto& req = parser.get();
            RecordedRequest rec;
            rec.connection_id = conn.id;
            rec.method = std::string(req.method_string());
            rec.target = std::string(req.target());
            rec.path = path_of(rec.target);
            for (const auto& field : req) {
                rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
            }
            rec.body = req.body();
            rec.time = std::chrono::steady_clock::now();
            const bool client_keep_alive = req.keep_alive();
            // Logged before the answer is made, so wait_for_requests() can return while the
            // handler runs or the answer is still stalled.
            record(rec);

            // tunnel() takes a tcp::socket, so the call must not even be compiled for a TLS
            // stream. Without allow_connect a CONNECT goes through the route table like any other
            // method.
            if constexpr (std::is_same_v<Stream, tcp::socket>) {
                if (rec.method == "CONNECT" && options.allow_connect) {
                    co_await tunnel(conn, stream, buffer, rec.target);
                    co_return;
                }
            }

            Response response = dispatch(rec);
            // Either side can end keep-alive: the client by its request, the answer by
            // close_connection or by a "Connection: close" among its own headers.
            bool keep = client_keep_alive && !response.close_connection && !asks_to_close(response.headers);
            const bool head_only = rec.method == "HEAD" || bodyless_status(response.status);
            if (response.omit_content_length && !response.chunked && !head_only &&
                !has_header(response.headers, "Content-Length")) {
                keep = false;  // the body ends where the connection ends
            }
            bool ok = false;
            {
                // Covers all of send(), including stall_before_head. The enclosing scope ends the
                // count before the next request is awaited, so an idle keep-alive connection does
                // not count as answering.
                const AnswerInProgress counted(*this);
                ok = co_await send(conn, stream, response, head_only, keep);
            }
            if (!ok || !keep) co_return;
        }
    }

    // Counts an answer from its head to its last byte, however it ends.
    struct AnswerInProgress {
        explicit AnswerInProgress(Impl& i) : impl(i) {
            std::lock_guard lock(impl.mu);
            ++impl.answers_in_progress;
        }
        ~AnswerInProgress() {
            {
                std::lock_guard lock(impl.mu);
                --impl.answers_in_progress;
            }
            impl.cv.notify_all();
        }
        AnswerInProgress(const AnswerInProgress&) = delete;
        AnswerInProgress& operator=(const AnswerInProgress&) = delete;
        Impl& impl;
    };

    // Copies the handler's shared_ptr under mu and calls it unlocked. A handler can therefore use
    // the server's own methods without deadlock, and replacing or removing its route meanwhile
    // does not destroy it during the call. A std::exception becomes a 500 with its message;
    // anything else thrown ends the connection.
    Response dispatch(const RecordedRequest& rec) {
        std::shared_ptr<Handler> handler;
        {
            std::lock_guard lock(mu);
            auto it = routes.find(rec.path);
            if (it != routes.end()) handler = it->second;
        }
        if (!handler) return not_found();
        try {
            return (*handler)(rec);
        } catch (const std::exception& e) {
            Response r;
            r.status = 500;
            r.body = std::string("test handler threw: ") + e.what();
            return r;
        }
    }

    // Sends one answer with its misbehaviour. Returns false when the connection was closed.
    template <class Stream>
    asio::awaitable<bool> send(ConnectionBase& conn, Stream& stream, const Response& r, bool head_only, bool keep) {
        const Behaviour& b = r.behaviour;
        if (b.close_without_response) {
            conn.close();
            co_return false;
        }
        if (b.stall_before_head > 0ms) {
            if (b.end_stall_when_client_leaves) {
                co_await conn.wait_unless_client_leaves(b.stall_before_head);
            } else {
                co_await conn.wait(b.stall_before_head);
            }
        }

        std::string head =
            "HTTP/1.1 " + std::to_string(r.status) + " " + (r.reason ? *r.reason : reason_for(r.status)) + "\r\n";
        for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
        if (r.chunked) {
            // A Content-Length in r.headers is sent as given, so an answer can announce a length
            // its body does not have. For HEAD the length is that of the body left out: 10 bytes
            // give "Content-Length: 10" and nothing after the head.
            head += "Transfer-Encoding: chunked\r\n";
        } else if (!r.omit_content_length && !has_header(r.headers, "Content-Length") && !bodyless_status(r.status)) {
            head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
        }
        if (!keep && !asks_to_close(r.headers)) head += "Connection: close\r\n";
        head += "\r\n";
        co_await asio::async_write(stream, asio::buffer(head), asio::use_awaitable);
        if (head_only) co_return true;

        const std::uint64_t size = r.body.size();
        std::uint64_t limit = size;
        // The head has already announced the full size, so the client sees a body cut short: with
        // 100 bytes and a drop at 40 it reads "Content-Length: 100", gets 40 bytes and then the
        // end of the connection.
        if (b.drop_after_body_bytes && *b.drop_after_body_bytes < limit) limit = *b.drop_after_body_bytes;
        std::uint64_t sent = 0;
        bool stalled = b.stall_in_body <= 0ms;
        for (;;) {
            // Tested before the end of the body, so a stall placed exactly at the last byte still
            // happens, as does one at byte 0 of an empty body. A position beyond limit is not
            // reached and gives no stall.
            if (!stalled && sent >= b.stall_at_body_byte) {
                stalled = true;
                if (b.end_stall_when_client_leaves) {
                    co_await conn.wait_unless_client_leaves(b.stall_in_body);
                } else {
                    co_await conn.wait(b.stall_in_body);
                }
            }
            if (sent >= limit) break;
            std::uint64_t piece = limit - sent;
            // Ends the piece exactly where the stall is due: 10 bytes with a stall at 4 go out as
            // 4, the pause, then 6.
            if (!stalled && b.stall_at_body_byte > sent) piece = std::min(piece, b.stall_at_body_byte - sent);
            if (b.body_bytes_per_second > 0) {
                // A throttled body goes out in steps of about a twentieth of a second: at 1000
                // bytes per second, 50 bytes and then a 50 ms wait. Rates below 20 would divide to
                // 0, hence the minimum of one byte.
                piece = std::min(piece, std::max<std::uint64_t>(1, b.body_bytes_per_second / 20));
            }
            piece = std::min<std::uint64_t>(piece, 1 << 20);
            if (r.chunked) {
                // One chunk per piece. The piece is at least 1 here, which matters because a chunk
                // of size 0 would end the body.
                std::string size_line = hex(piece) + "\r\n";
                co_await asio::async_write(stream, asio::buffer(size_line), asio::use_awaitable);
            }
            co_await asio::async_write(stream, asio::buffer(r.body.data() + sent, piece), asio::use_awaitable);
            // The explicit length keeps the literal's terminating zero byte off the wire.
            if (r.chunked) co_await asio::async_write(stream, asio::buffer("\r\n", 2), asio::use_awaitable);
            sent += piece;
            if (b.body_bytes_per_second > 0) {
                co_await conn.wait(std::chrono::microseconds(piece * 1'000'000 / b.body_bytes_per_second));
            }
        }
        // Tests whether a drop was asked for, not whether it cut anything: a value beyond the
        // body's size sends all of it and still closes. A chunked body then lacks its final chunk,
        // so the client can tell it is incomplete.
        if (b.drop_after_body_bytes) {
            conn.close();
            co_return false;
        }
        if (r.chunked) co_await asio::async_write(stream, asio::buffer("0\r\n\r\n", 5), asio::use_awaitable);
        co_return true;
    }

    asio::awaitable<void> tunnel(ConnectionBase& conn, tcp::socket& client, beast::flat_buffer& buffer,
                                 const std::string& authority) {
        using namespace asio::experimental::awaitable_operators;
        // The last colon separates the port, and a target without one gets port 443.
        auto colon = authority.rfind(':');
        std::string host = authority.substr(0, colon == std::string::npos ? authority.size() : colon);
        std::string port = colon == std::string::npos ? "443" : authority.substr(colon + 1);
        auto refuse = [&](const char* status) -> asio::awaitable<void> {
            std::string answer =
                std::string("HTTP/1.1 ") + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            co_await asio::async_write(client, asio::buffer(answer), asio::use_awaitable);
        };
        // Only loopback names pass, so a test cannot reach another machine through this proxy.
        // "localhost" is not resolved; both names lead to 127.0.0.1.
        if (host != "127.0.0.1" && host != "localhost") {
            co_await refuse("403 Forbidden");
            co_return;
        }
        // Kept in the connection rather than in a local, so that close() can end the tunnel from
        // outside.
        conn.upstream.emplace(client.get_executor());
        unsigned long port_number = std::strtoul(port.c_str(), nullptr, 10);
        tcp::endpoint target(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port_number));
        auto [ec] = co_await conn.upstream->async_connect(target, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            co_await refuse("502 Bad Gateway");
            co_return;
        }
        std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
        co_await asio::async_write(client, asio::buffer(ok), asio::use_awaitable);
        // The client may have sent its first tunnel bytes right behind the CONNECT, and the
        // request read took them into buffer. They must go out before the pumps start, since those
        // read from the socket alone.
        if (buffer.size() > 0) {
            co_await asio::async_write(*conn.upstream, buffer.data(), asio::use_awaitable);
            buffer.consume(buffer.size());
        }
        // Whichever direction ends first cancels the other, so one side closing ends the whole
        // tunnel; run_plain() then closes both sockets through finish().
        co_await (pump(client, *conn.upstream) || pump(*conn.upstream, client));
    }

    // Returns normally on errors instead of throwing, because || would otherwise wait for the
    // other direction too.
    static asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
        std::array<char, 16384> chunk;
        for (;;) {
            auto [ec, n] = co_await from.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            auto [wec, w] =
                co_await asio::async_write(to, asio::buffer(chunk.data(), n), asio::as_tuple(asio::use_awaitable));
            (void)w;
            if (wec) co_return;
        }
    }

    void record(const RecordedRequest& rec) {
        std::lock_guard lock(mu);
        log.push_back(rec);
        cv.notify_all();
    }

    void set_route(std::string path, Handler handler) {
        std::lock_guard lock(mu);
        // A new Handler object replaces the pointer instead of being assigned in place, so a call
        // under way keeps the old one.
        routes[std::move(path)] = std::make_shared<Handler>(std::move(handler));
    }

    ServerOptions options;
    asio::io_context ioc{1};
#if VELMORA_TESTSERVER_TLS
    // Empty for plain HTTP; accept_loop() chooses the kind of connection by it.
    std::optional<asio::ssl::context> ssl;
#endif
    tcp::acceptor acceptor;
    // Written before the thread starts and not changed afterwards, so it is read without mu.
    std::uint16_t bound_port = 0;
#if !VELMORA_TESTSERVER_TLS
    std::unique_ptr<detail::TlsFrontLease> front;
#endif
    std::thread thread;

    // Shared with test threads, behind mu.
    mutable std::mutex mu;
    // Shared by waits on different conditions, hence notify_all: notify_one could wake a waiter
    // whose own condition has not changed.
    mutable std::condition_variable cv;
    std::map<std::string, std::shared_ptr<Handler>> routes;
    std::vector<RecordedRequest> log;
    std::uint64_t accepted = 0;
    std::size_t answers_in_progress = 0;
    bool run_finished = false;

    // I/O thread only.
    bool stopping = false;
    // Weak, because the coroutine owns its connection and the map merely lets the destructor find
    // it.
    std::map<std::uint64_t, std::weak_ptr<ConnectionBase>> connections;
};

TestServer::TestServer(ServerOptions options) : impl_(std::make_unique<Impl>(options)) {}

// Defined here because deleting Impl needs the complete type, which the header only declares.
TestServer::~TestServer() = default;

std::uint16_t TestServer::port() const {
#if !VELMORA_TESTSERVER_TLS
    // Behind the front end clients must connect to its TLS port; bound_port is where this server
    // listens in plain HTTP.
    if (impl_->front) return impl_->front->tls_port();
#endif
    return impl_->bound_port;
}

std::string TestServer::url(std::string_view path, std::string_view host) const {
    std::string u = impl_->options.tls ? "https://" : "http://";
    u += host;
    u += ":" + std::to_string(port());
    if (path.empty() || path.front() != '/') u += "/";
    u += path;
    return u;
}

std::string TestServer::base_url() const { return url("/"); }

#if VELMORA_TESTSERVER_TLS
bool TestServer::tls_available() { return true; }
const std::string& TestServer::ca_file() { return detail::test_certificates().ca_file; }
#else
bool TestServer::tls_available() { return detail::TlsFrontLease::available(); }
// The front end's CA is in the system's store for the run, which is where WinHTTP looks.
const std::string& TestServer::ca_file() {
    static const std::string none;
    return none;
}
#endif

void TestServer::set_response(std::string path, Response response) {
    impl_->set_route(std::move(path), [response = std::move(response)](const RecordedRequest&) { return response; });
}

void TestServer::set_handler(std::string path, Handler handler) {
    impl_->set_route(std::move(path), std::move(handler));
}

void TestServer::set_file(std::string path, std::string content, FileOptions options) {
    struct State {
        std::string content;
        FileOptions options;
        unsigned gets_seen = 0;  // I/O thread only
    };
    // The state is shared because std::function may copy the lambda, and the copies must count
    // with one gets_seen. Setting the file again makes a new state, so the count restarts at 0.
    auto state = std::make_shared<State>(State{std::move(content), std::move(options), 0});
    impl_->set_route(std::move(path), [state](const RecordedRequest& request) {
        Response r = file_response(request, state->content, state->options);
        if (request.method != "HEAD") {
            // With misbehave_times 2 the requests that find gets_seen at 0 and 1 misbehave and the
            // third is answered normally; 0 means none do. Any method but HEAD counts.
            const bool misbehave =
                !state->options.misbehave_times || state->gets_seen < *state->options.misbehave_times;
            ++state->gets_seen;
            if (!misbehave) r.behaviour = Behaviour{};
        }
        return r;
    });
}

void TestServer::set_redirect(std::string path, std::string location, unsigned status) {
    Response r;
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    set_response(std::move(path), std::move(r));
}

// With path "/hop" and 3 hops, "/hop" leads to "/hop/1", that to "/hop/2", and that to
// final_location. The steps between are absolute URLs on 127.0.0.1. With 0 hops no route is set.
std::string TestServer::set_redirect_chain(std::string path, unsigned hops, std::string final_location,
                                           unsigned status) {
    auto hop_path = [&](unsigned i) { return i == 0 ? path : path + "/" + std::to_string(i); };
    for (unsigned i = 0; i < hops; ++i) {
        std::string next = i + 1 == hops ? final_location : url(hop_path(i + 1));
        set_redirect(hop_path(i), std::move(next), status);
    }
    return path;
}

void TestServer::remove_route(const std::string& path) {
    std::lock_guard lock(impl_->mu);
    impl_->routes.erase(path);
}

std::vector<RecordedRequest> TestServer::requests() const {
    std::lock_guard lock(impl_->mu);
    // Returns a copy made under the lock, so the caller can go through it while the server keeps
    // logging.
    return impl_->log;
}

std::size_t TestServer::request_count() const {
    std::lock_guard lock(impl_->mu);
    return impl_->log.size();
}

std::vector<RecordedRequest> TestServer::requests_for(std::string_view path) const {
    std::lock_guard lock(impl_->mu);
    std::vector<RecordedRequest> out;
    for (const auto& r : impl_->log) {
        // Compares the path without its query, so "/a" also finds a request for "/a?b".
        if (r.path == path) out.push_back(r);
    }
    return out;
}

bool TestServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mu);
    // Requests logged before the call count too, back to the last clear_log().
    return impl_->cv.wait_for(lock, timeout, [&] { return impl_->log.size() >= n; });
}

bool TestServer::wait_for_answers_in_progress(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mu);
    // Tests for equality, not for a minimum, so n = 0 waits until no answer is under way.
    return impl_->cv.wait_for(lock, timeout, [&] { return impl_->answers_in_progress == n; });
}

std::uint64_t TestServer::connection_count() const {
    std::lock_guard lock(impl_->mu);
    return impl_->accepted;
}

void TestServer::clear_log() {
    std::lock_guard lock(impl_->mu);
    // Leaves accepted alone, so connection_count() and the connection ids carry on from where they
    // were.
    impl_->log.clear();
}

}  // namespace velmora::test_support
