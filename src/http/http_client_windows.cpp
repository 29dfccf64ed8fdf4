// The WinHTTP transport's client: asynchronous WinHTTP requests (winhttp_transfer) whose status
// callbacks, on WinHTTP's own threads, hand results to the awaiting coroutines on their own
// executors. Redirects are followed by the transfer rather than by WinHTTP, so the limit, the
// error texts and the proxy choice per hop are the same as on Linux. A body is read only while
// its consumer waits for data.
#include <winsock2.h>
#include <windows.h>
#include <winhttp.h>

#include <cstdlib>
#include <fstream>

#include "common/ascii.hpp"
#include "http/buffered_response.hpp"
#include "http/errors.hpp"
#include "http/http_client.hpp"
#include "http/http_url.hpp"
#include "http/winhttp_transfer.hpp"

namespace velmora::http {

namespace detail {

namespace {

class WinHttpResponse final : public BufferedResponse {
public:
    explicit WinHttpResponse(std::shared_ptr<Transfer> t) : t_(std::move(t)) {}

    ~WinHttpResponse() override {
        {
            std::lock_guard lk(t_->mtx);
            t_->abandoned = true;
        }
        t_->close_handle();
    }

    const ResponseHead& head() const override { return t_->head; }

    // Not a coroutine: the initiation answers at once when something is ready, else parks and
    // asks WinHTTP for the next piece.
    asio::awaitable<Result<void, HttpError>> wait_readable() override {
        return await_completion<ReadyResult>([t = t_](ReadyCompletion c, asio::cancellation_slot slot) {
            const std::uint64_t op = begin_operation(
                t, slot, [](const std::shared_ptr<Transfer>& tr, std::uint64_t id) { tr->cancel_wait(id); });
            ReadyWait w;
            {
                std::lock_guard lk(t->mtx);
                w = t->waits.wait_ready(op, std::move(c), !t->pieces.empty() || t->finished);
            }
            t->client->deliver(std::move(w.displaced), ReadyResult(fail(cancelled_error())));
            if (w.parked()) {
                t->pump();
            } else {
                t->client->deliver(std::move(w.now), w.result());
            }
        });
    }

private:
    std::optional<Result<std::string, HttpError>> try_take() override {
        std::lock_guard lk(t_->mtx);
        return take_piece(t_->pieces, t_->finished, t_->failure);
    }

    std::shared_ptr<Transfer> t_;
};

}  // namespace

std::unique_ptr<Response> make_response(std::shared_ptr<Transfer> t) {
    return std::make_unique<WinHttpResponse>(std::move(t));
}

}  // namespace detail

namespace {

using detail::begin_operation;
using detail::ClientState;
using detail::HeadCompletion;
using detail::HeadResult;
using detail::Transfer;

class WinHttpClient final : public HttpClient {
public:
    explicit WinHttpClient(std::shared_ptr<ClientState> state) : state_(std::move(state)) {}

    ~WinHttpClient() override { state_->stop(); }

    void stop() override { state_->stop(); }

    // Not a coroutine: the URL is checked at once and the initiation parks the caller.
    asio::awaitable<HeadResult> send(Request request) override {
        auto url = parse_http_url(request.url);
        std::shared_ptr<Transfer> built;
        if (url) built = std::make_shared<Transfer>(state_, std::move(request), std::move(*url));
        return await_completion<HeadResult>(
            [t = std::move(built), state = state_](HeadCompletion c, asio::cancellation_slot slot) {
                if (!t) {
                    state->deliver(std::move(c), HeadResult(fail(builder_error())));
                    return;
                }
                if (state->stopped()) {
                    state->deliver(std::move(c), HeadResult(fail(cancelled_error())));
                    return;
                }
                const std::uint64_t op = begin_operation(
                    t, slot, [](const std::shared_ptr<Transfer>& tr, std::uint64_t id) { tr->cancel_send(id); });
                HeadCompletion cancelled;
                {
                    std::lock_guard lk(t->mtx);
                    cancelled = t->waits.park_head(op, std::move(c));
                    // Ended by a stop() that came between the check above and parking.
                    if (!cancelled && t->finished) cancelled = t->waits.take_head();
                }
                if (cancelled) {
                    state->deliver(std::move(cancelled), HeadResult(fail(cancelled_error())));
                    return;
                }
                if (state->stopped()) {
                    t->finish(cancelled_error());  // stop() may have missed it
                    return;
                }
                t->start_hop();
            });
    }

private:
    std::shared_ptr<ClientState> state_;
};

// The environment's proxies. Windows' environment ignores the case of names, so a CGI
// script's HTTP_PROXY (which may come from a request's "Proxy" header) cannot be told from
// http_proxy there: under CGI neither is used for http URLs.
ProxySettings windows_proxy_settings() {
    const bool cgi = std::getenv("REQUEST_METHOD") != nullptr;
    return proxy_settings_from([cgi](const char* name) -> std::optional<std::string> {
        if (cgi && ascii_iequals(name, "http_proxy")) return std::nullopt;
        const char* v = std::getenv(name);
        if (v == nullptr) return std::nullopt;
        return std::string(v);
    });
}

}  // namespace

Result<std::shared_ptr<HttpClient>, std::string> build_http_client(const ClientSettings& settings) {
    // WinHTTP checks certificates against the system store only; a test trust anchor cannot be
    // added to it, so a named one must exist but is otherwise not used (an empty name is none).
    if (settings.extra_ca_file && !settings.extra_ca_file->empty() && !std::ifstream(*settings.extra_ca_file)) {
        return fail(std::string("builder error"));
    }
    auto state = std::make_shared<ClientState>(settings, windows_proxy_settings());
    // The route without a proxy always exists; building it now reports a WinHTTP that cannot work.
    HttpUrl probe;
    probe.scheme = "https";
    probe.host = "localhost";
    if (auto s = state->session_for(probe); !s) return fail(std::move(s.error()));
    return std::shared_ptr<HttpClient>(std::make_shared<WinHttpClient>(std::move(state)));
}

}  // namespace velmora::http
