// The libcurl client: turns a Request into an easy handle with the client's fixed options, hands
// it to the driver thread, and streams the body to the reader with backpressure.
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>

#include "common/ascii.hpp"
#include "http/buffered_response.hpp"
#include "http/curl_driver.hpp"
#include "http/errors.hpp"
#include "http/http_client.hpp"
#include "http/proxy_env.hpp"
#include "http/request_headers.hpp"

namespace velmora::http {

namespace detail {

namespace {

constexpr long KEEPALIVE_IDLE_SECONDS = 30;
constexpr long KEEPALIVE_INTERVAL_SECONDS = 15;
constexpr int KEEPALIVE_PROBES = 3;
constexpr long IDLE_CONNECTION_SECONDS = 90;
constexpr long MAX_REDIRECTS = 10;

struct UrlCleanup {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
    void operator()(char* p) const { curl_free(p); }
};

int set_keepalive_probes(void*, curl_socket_t fd, curlsocktype purpose) {
    // libcurl 7.88 sets idle time and interval itself but has no option for the probe count.
    if (purpose == CURLSOCKTYPE_IPCXN) {
        int probes = KEEPALIVE_PROBES;
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    }
    return CURL_SOCKOPT_OK;
}

// Cancellation of a parked send: completes it as cancelled and abandons the transfer, or, when
// it is not parked yet, marks the operation so that parking it completes it at once.
void cancel_send(const std::shared_ptr<Transfer>& tr, std::uint64_t op, const std::weak_ptr<Driver>& weak_driver) {
    HeadCompletion parked;
    {
        std::lock_guard lk(tr->mtx);
        parked = tr->waits.cancel_head(op, tr->head_ready);
        if (parked) tr->abandoned = true;
    }
    if (parked) {
        parked->complete(fail(cancelled_error()));
        if (auto drv = weak_driver.lock()) drv->submit({Command::Kind::Abandon, tr});
    }
}

// The same for a parked wait_readable(); the transfer goes on.
void cancel_wait(Transfer& tr, std::uint64_t op) {
    ReadyCompletion parked;
    {
        std::lock_guard lk(tr.mtx);
        parked = tr.waits.cancel_ready(op);
    }
    if (parked) parked->complete(fail(cancelled_error()));
}

class CurlResponse final : public BufferedResponse {
public:
    CurlResponse(std::shared_ptr<Transfer> t, std::shared_ptr<Driver> d) : t_(std::move(t)), driver_(std::move(d)) {}

    ~CurlResponse() override {
        bool running = false;
        {
            std::lock_guard lk(t_->mtx);
            t_->abandoned = true;
            running = !t_->finished;
        }
        if (running) driver_->submit({Command::Kind::Abandon, t_});
    }

    const ResponseHead& head() const override { return t_->head; }

    // Not a coroutine: the initiation answers at once when something is ready, else parks.
    asio::awaitable<Result<void, HttpError>> wait_readable() override {
        return await_completion<ReadyResult>([t = t_](ReadyCompletion c, asio::cancellation_slot slot) {
            const std::uint64_t op = begin_operation(
                t, slot, [](const std::shared_ptr<Transfer>& tr, std::uint64_t id) { cancel_wait(*tr, id); });
            ReadyWait w;
            {
                std::lock_guard lk(t->mtx);
                w = t->waits.wait_ready(op, std::move(c), !t->pieces.empty() || t->finished);
            }
            if (w.displaced) w.displaced->complete(fail(cancelled_error()));
            if (w.now) w.now->complete(w.result());
        });
    }

private:
    std::optional<Result<std::string, HttpError>> try_take() override {
        bool resume = false;
        std::optional<Result<std::string, HttpError>> out;
        {
            std::lock_guard lk(t_->mtx);
            out = take_piece(t_->pieces, t_->finished, t_->failure);
            if (out && *out) {
                t_->buffered -= (*out)->size();
                if (t_->paused && t_->buffered <= BUFFER_LIMIT / 2) {
                    t_->paused = false;
                    resume = true;
                }
            }
        }
        if (resume) driver_->submit({Command::Kind::Resume, t_});
        return out;
    }

    std::shared_ptr<Transfer> t_;
    std::shared_ptr<Driver> driver_;
};

// The request URL checked and normalised by libcurl's parser, with its scheme.
struct ParsedUrl {
    std::string url;
    std::string scheme;
};

Result<ParsedUrl, HttpError> parse_url(const std::string& text) {
    // Parse first: a URL that cannot be formed never reaches the network.
    std::unique_ptr<CURLU, UrlCleanup> u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return fail(builder_error());
    char* raw_scheme = nullptr;
    char* raw_url = nullptr;
    if (curl_url_get(u.get(), CURLUPART_SCHEME, &raw_scheme, 0) != CURLUE_OK ||
        curl_url_get(u.get(), CURLUPART_URL, &raw_url, 0) != CURLUE_OK) {
        curl_free(raw_scheme);
        return fail(builder_error());
    }
    std::unique_ptr<char, CurlFree> scheme_holder(raw_scheme), url_holder(raw_url);
    ParsedUrl out{raw_url, raw_scheme};
    if (out.scheme != "http" && out.scheme != "https") return fail(builder_error());
    return out;
}

// The request's own headers, then the client's defaults.
bool set_header_list(Transfer& t, const std::vector<Header>& headers) {
    curl_slist* list = nullptr;
    auto append = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (next != nullptr) list = next;
        return next != nullptr;
    };
    bool ok = true;
    for (const auto& h : with_default_headers(headers)) {
        // "Name;" is how libcurl sends a header with an empty value.
        ok = ok && append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    }
    t.header_list.reset(list);
    return ok;
}

bool set_options(Transfer& t, Method method, const ClientSettings& settings, const std::string& proxy,
                 const std::string& no_proxy) {
    CURL* e = t.easy.get();
    bool set = true;
    auto opt = [&](CURLoption o, auto v) { set = set && curl_easy_setopt(e, o, v) == CURLE_OK; };
    opt(CURLOPT_URL, t.url.c_str());
    opt(CURLOPT_PRIVATE, static_cast<void*>(&t));
    opt(CURLOPT_NOSIGNAL, 1L);
    // Removing a handle whose name lookup is still under way would otherwise wait for the
    // resolver thread, and with it the driver thread and every other transfer, for as long as
    // a silent name server makes it wait; the lookup is left to finish on its own instead.
    opt(CURLOPT_QUICK_EXIT, 1L);
    opt(CURLOPT_USERAGENT, USER_AGENT.c_str());
    opt(CURLOPT_HTTPHEADER, t.header_list.get());
    opt(method == Method::Head ? CURLOPT_NOBODY : CURLOPT_HTTPGET, 1L);
    opt(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    opt(CURLOPT_PROTOCOLS_STR, "http,https");
    opt(CURLOPT_FOLLOWLOCATION, 1L);
    opt(CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    opt(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    opt(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
    opt(CURLOPT_TCP_KEEPALIVE, 1L);
    opt(CURLOPT_TCP_KEEPIDLE, KEEPALIVE_IDLE_SECONDS);
    opt(CURLOPT_TCP_KEEPINTVL, KEEPALIVE_INTERVAL_SECONDS);
    opt(CURLOPT_SOCKOPTFUNCTION, &set_keepalive_probes);
    opt(CURLOPT_MAXAGE_CONN, IDLE_CONNECTION_SECONDS);
    opt(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    opt(CURLOPT_SSL_VERIFYPEER, 1L);
    opt(CURLOPT_SSL_VERIFYHOST, 2L);
    if (settings.extra_ca_file) opt(CURLOPT_CAINFO, settings.extra_ca_file->c_str());
    // An explicit (possibly empty) proxy and no-proxy list replace libcurl's own reading of
    // the environment, which ignores HTTP_PROXY.
    opt(CURLOPT_PROXY, proxy.c_str());
    opt(CURLOPT_NOPROXY, no_proxy.c_str());
    opt(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    opt(CURLOPT_BUFFERSIZE, BUFFER_SIZE);
    opt(CURLOPT_HEADERFUNCTION, &Driver::on_header);
    opt(CURLOPT_HEADERDATA, static_cast<void*>(&t));
    opt(CURLOPT_WRITEFUNCTION, &Driver::on_body);
    opt(CURLOPT_WRITEDATA, static_cast<void*>(&t));
    return set;
}

// Parks the caller of send() until the head arrives, unless it was cancelled first; then hands
// the transfer to the driver.
void start_send(const std::shared_ptr<Transfer>& t, const std::weak_ptr<Driver>& weak_driver, HeadCompletion c,
                asio::cancellation_slot slot) {
    const std::uint64_t op = begin_operation(
        t, slot,
        [weak_driver](const std::shared_ptr<Transfer>& tr, std::uint64_t id) { cancel_send(tr, id, weak_driver); });
    HeadCompletion cancelled;
    {
        std::lock_guard lk(t->mtx);
        cancelled = t->waits.park_head(op, std::move(c));
    }
    if (cancelled) {
        cancelled->complete(fail(cancelled_error()));
        return;
    }
    auto drv = weak_driver.lock();
    if (drv && drv->submit({Command::Kind::Add, t})) return;
    // A stopped client refuses the request as cancelled, unless a cancellation got there first.
    HeadCompletion refused;
    {
        std::lock_guard lk(t->mtx);
        refused = t->waits.take_head();
        t->finished = true;
        t->failure = cancelled_error();
    }
    if (refused) refused->complete(fail(cancelled_error()));
}

class CurlClient final : public HttpClient {
public:
    CurlClient(ClientSettings settings, ProxySettings proxies, std::shared_ptr<Driver> driver)
        : settings_(std::move(settings)), proxies_(std::move(proxies)), driver_(std::move(driver)) {}

    ~CurlClient() override { driver_->stop(); }

    void stop() override { driver_->stop(); }

    // Not a coroutine: the request is prepared at once and the initiation parks the caller.
    asio::awaitable<HeadResult> send(Request request) override {
        auto built = prepare(request);
        return await_completion<HeadResult>([built = std::move(built), weak_driver = std::weak_ptr<Driver>(driver_)](
                                                HeadCompletion c, asio::cancellation_slot slot) {
            if (!built) {
                c->complete(fail(built.error()));
                return;
            }
            start_send(*built, weak_driver, std::move(c), slot);
        });
    }

private:
    Result<std::shared_ptr<Transfer>, HttpError> prepare(const Request& request) {
        auto parsed = parse_url(request.url);
        if (!parsed) return fail(std::move(parsed.error()));
        auto t = std::make_shared<Transfer>();
        t->url = std::move(parsed->url);
        t->read_timeout = settings_.read_timeout;
        t->driver = driver_.get();
        t->easy.reset(curl_easy_init());
        if (!t->easy) return fail(builder_error());
        if (!set_header_list(*t, request.headers)) return fail(builder_error());
        const std::string& proxy = proxy_for_scheme(proxies_, parsed->scheme);
        if (!set_options(*t, request.method, settings_, proxy, proxies_.no_proxy)) return fail(builder_error());
        return t;
    }

    ClientSettings settings_;
    ProxySettings proxies_;
    std::shared_ptr<Driver> driver_;
};

Result<void, std::string> global_init() {
    static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) return fail(std::string(curl_easy_strerror(code)));
    return {};
}

}  // namespace

std::unique_ptr<Response> make_response(std::shared_ptr<Transfer> t, std::shared_ptr<Driver> driver) {
    return std::make_unique<CurlResponse>(std::move(t), std::move(driver));
}

}  // namespace detail

Result<std::shared_ptr<HttpClient>, std::string> build_http_client(const ClientSettings& settings) {
    if (auto init = detail::global_init(); !init) return fail(std::move(init.error()));
    if (settings.extra_ca_file && !std::ifstream(*settings.extra_ca_file)) {
        return fail(std::string("builder error"));
    }
    auto driver = detail::Driver::start();
    if (!driver) return fail(std::move(driver.error()));
    return std::shared_ptr<HttpClient>(
        std::make_shared<detail::CurlClient>(settings, proxy_settings_from_environment(), std::move(*driver)));
}

}  // namespace velmora::http
