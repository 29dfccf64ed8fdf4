// The WinHTTP transport: asynchronous WinHTTP requests whose status callbacks, on WinHTTP's own
// threads, hand results to the awaiting coroutines on their own executors. Redirects are
// followed here rather than by WinHTTP, so the limit, the error texts and the proxy choice per
// hop are the same as on Linux. A body is read only while its consumer waits for data.
#include <winsock2.h>
#include <windows.h>
#include <mstcpip.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <condition_variable>
#include <unordered_set>

#include "common/ascii.hpp"
#include "common/windows_text.hpp"
#include "runtime/completion.hpp"
#include "http/buffered_response.hpp"
#include "http/errors.hpp"
#include "http/header_parser.hpp"
#include "http/http_client.hpp"
#include "http/http_url.hpp"
#include "http/parked_waits.hpp"
#include "http/proxy_env.hpp"
#include "program_version.hpp"

#if defined(__x86_64__) || defined(_M_X64)
#define VELMORA_ARCH "x86_64"
#elif defined(__aarch64__) || defined(_M_ARM64)
#define VELMORA_ARCH "aarch64"
#else
#define VELMORA_ARCH "unknown"
#endif

#ifndef WINHTTP_OPTION_TCP_KEEPALIVE
#define WINHTTP_OPTION_TCP_KEEPALIVE 152
#endif

namespace velmora::http {

const std::string USER_AGENT = "Velmora580Downloader/" VELMORA_VERSION " (Windows " VELMORA_ARCH ")";

namespace {

using detail::begin_operation;
using detail::BufferedResponse;
using detail::HeadCompletion;
using detail::HeadResult;
using detail::ParkedWaits;
using detail::ReadyCompletion;
using detail::ReadyResult;
using detail::ReadyWait;
using windows::narrow;
using windows::widen;

// A read is issued only while the consumer waits, for between MIN_READ_SIZE and READ_SIZE bytes.
// Some WinHTTPs (wine's) complete a read only when its buffer is full, so the size follows the
// pace of the data: it doubles while full reads come back within FAST_READ and halves when a
// read takes longer than SLOW_READ, which keeps progress and pausing prompt on slow links and
// the number of reads low on fast ones. Each read is preceded by a query of what has arrived:
// less than MIN_READ_SIZE there means a trickle or a stall, and exactly that much is read, so
// bytes already received never wait behind a read that more data would have to fill.
constexpr DWORD READ_SIZE = 256 * 1024;
constexpr DWORD MIN_READ_SIZE = 8 * 1024;
constexpr std::chrono::milliseconds FAST_READ{10};
constexpr std::chrono::milliseconds SLOW_READ{100};
constexpr unsigned MAX_REDIRECTS = 10;
constexpr ULONG KEEPALIVE_IDLE_MS = 30'000;
constexpr ULONG KEEPALIVE_INTERVAL_MS = 15'000;
// Longest wait of stop() for WinHTTP callbacks already running (they never block for long).
constexpr std::chrono::seconds CALLBACK_DRAIN_LIMIT{2};

bool is_redirect(const ResponseHead& head) {
    if (head.status < 300 || head.status > 399) return false;
    auto location = head.header("location");
    return location && !location->empty();
}

// One WinHTTP session: a connection pool with the client's settings and one proxy route.
class Session {
public:
    explicit Session(HINTERNET h) : handle_(h) {}
    ~Session() { ::WinHttpCloseHandle(handle_); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    HINTERNET get() const { return handle_; }

private:
    HINTERNET handle_;
};

void CALLBACK on_status(HINTERNET handle, DWORD_PTR context, DWORD status, void* info, DWORD length);

Result<std::shared_ptr<Session>, std::string> open_session(DWORD access, const std::wstring& proxy,
                                                           const ClientSettings& settings) {
    const std::wstring agent = widen(USER_AGENT);
    HINTERNET h = ::WinHttpOpen(agent.c_str(), access, proxy.empty() ? WINHTTP_NO_PROXY_NAME : proxy.c_str(),
                                WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    if (h == nullptr && access == WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY) {
        // Before Windows 8.1: the proxy configured for WinHTTP (netsh winhttp).
        h = ::WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                          WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    }
    if (h == nullptr) return fail("cannot open a WinHTTP session: " + windows::error_text(::GetLastError()));
    auto session = std::make_shared<Session>(h);
    if (::WinHttpSetStatusCallback(h, on_status, WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                                   0) == WINHTTP_INVALID_STATUS_CALLBACK) {
        return fail("cannot watch WinHTTP requests: " + windows::error_text(::GetLastError()));
    }
    const int connect_ms = static_cast<int>(settings.connect_timeout.count());
    const int read_ms = static_cast<int>(settings.read_timeout.count());
    // Name resolution and the TCP connection get the connect timeout; sending, the wait for the
    // head and every wait for more body data get the read timeout.
    if (!::WinHttpSetTimeouts(h, connect_ms, connect_ms, read_ms, read_ms)) {
        return fail("cannot set WinHTTP timeouts: " + windows::error_text(::GetLastError()));
    }
    DWORD response_ms = static_cast<DWORD>(read_ms);
    ::WinHttpSetOption(h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response_ms, sizeof response_ms);
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
    if (!::WinHttpSetOption(h, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
        protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;  // a system without TLS 1.3
        if (!::WinHttpSetOption(h, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
            return fail("cannot require TLS 1.2: " + windows::error_text(::GetLastError()));
        }
    }
    // Room for a head of MAX_HEAD_BYTES however WinHTTP counts; the limit itself is checked here.
    DWORD head_room = static_cast<DWORD>(MAX_HEAD_BYTES + 4096);
    ::WinHttpSetOption(h, WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, &head_room, sizeof head_room);
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    ::WinHttpSetOption(h, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
    // The engine runs five ranges against one host at once.
    DWORD unlimited = INFINITE;
    ::WinHttpSetOption(h, WINHTTP_OPTION_MAX_CONNS_PER_SERVER, &unlimited, sizeof unlimited);
    // Windows 10 2004 and later; elsewhere the system's keep-alive timing stays.
    tcp_keepalive keepalive{1, KEEPALIVE_IDLE_MS, KEEPALIVE_INTERVAL_MS};
    ::WinHttpSetOption(h, WINHTTP_OPTION_TCP_KEEPALIVE, &keepalive, sizeof keepalive);
    return session;
}

struct Transfer;

// What WinHTTP's callback gets as the context of one request handle (one hop of a transfer).
// Owned by WinHTTP from the moment it is set until the handle-closing notification.
struct HopContext {
    std::shared_ptr<Transfer> transfer;
    std::shared_ptr<Session> session;  // outlives its handles
    HINTERNET connect = nullptr;
    HINTERNET request = nullptr;
};

// State shared by a client and everything it started: the sessions per proxy route, the live
// transfers, and the count of WinHTTP callbacks running, which stop() waits out.
class ClientState {
public:
    ClientState(ClientSettings settings, ProxySettings proxies)
        : settings_(std::move(settings)), proxies_(std::move(proxies)) {}

    // The session for a URL: the environment's proxy for its scheme unless NO_PROXY exempts
    // the host; without any proxy variable, the system's proxy settings.
    Result<std::shared_ptr<Session>, std::string> session_for(const HttpUrl& url) {
        const std::string& proxy = proxy_for_scheme(proxies_, url.scheme);
        const bool environment = !proxies_.http.empty() || !proxies_.https.empty();
        std::string route;
        if (!proxy.empty() && !no_proxy_matches(proxies_.no_proxy, url.host)) route = proxy_authority(proxy);
        std::lock_guard lk(sessions_mtx_);
        auto it = sessions_.find(route);
        if (it != sessions_.end()) return it->second;
        const DWORD access = !route.empty() ? WINHTTP_ACCESS_TYPE_NAMED_PROXY
                             : environment  ? WINHTTP_ACCESS_TYPE_NO_PROXY
                                            : WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY;
        auto opened = open_session(access, widen(route), settings_);
        if (opened) sessions_.emplace(route, *opened);
        return opened;
    }

    // Hands a value to a parked operation, on the operation's own executor.
    template <class T>
    void deliver(std::unique_ptr<Completion<T>> c, T value) {
        if (c) c->complete(std::move(value));
    }

    bool stopped() const { return stopped_.load(); }

    // Ends every live transfer as cancelled (their parked operations complete), then waits for
    // WinHTTP callbacks already running, which may be about to complete one they took before.
    void stop();

    void add(Transfer* t) {
        std::lock_guard lk(live_mtx_);
        live_.insert(t);
    }
    void remove(Transfer* t) {
        std::lock_guard lk(live_mtx_);
        live_.erase(t);
    }

    // Brackets one WinHTTP callback.
    void callback_began() {
        std::lock_guard lk(callbacks_mtx_);
        ++callbacks_;
    }
    void callback_ended() {
        {
            std::lock_guard lk(callbacks_mtx_);
            --callbacks_;
        }
        callbacks_done_.notify_all();
    }

private:
    ClientSettings settings_;
    ProxySettings proxies_;
    std::mutex sessions_mtx_;
    // By proxy ("host:port", or empty for none): usually just one, as the environment and
    // NO_PROXY send every host of a download the same way.
    std::map<std::string, std::shared_ptr<Session>> sessions_;
    std::atomic<bool> stopped_{false};
    std::mutex live_mtx_;
    std::unordered_set<Transfer*> live_;
    std::mutex callbacks_mtx_;
    std::condition_variable callbacks_done_;
    unsigned callbacks_ = 0;
};

// One request with its redirects and its streamed response, shared by the caller's side and
// WinHTTP's callbacks.
struct Transfer : std::enable_shared_from_this<Transfer> {
    Transfer(std::shared_ptr<ClientState> c, Request r, HttpUrl u)
        : client(std::move(c)), request(std::move(r)), url(std::move(u)) {
        client->add(this);
    }
    ~Transfer() { client->remove(this); }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    const std::shared_ptr<ClientState> client;
    const Request request;

    std::mutex mtx;  // guards everything below; never held while calling WinHTTP
    HttpUrl url;     // of the current hop
    unsigned redirects = 0;
    HINTERNET handle = nullptr;  // the current hop's request handle, null once closed
    bool head_ready = false;
    ResponseHead head;
    std::optional<std::uint64_t> body_expected;  // bytes the body must bring, when known
    std::uint64_t body_received = 0;
    std::deque<std::string> pieces;
    std::string read_buffer;  // WinHTTP writes into it while `reading`
    bool reading = false;
    DWORD read_size = MIN_READ_SIZE;  // of the next read
    std::chrono::steady_clock::time_point read_started;
    bool finished = false;
    std::optional<HttpError> failure;
    bool abandoned = false;
    ParkedWaits waits;

    // Opens the current URL's request on its route and sends it; false (with the transfer
    // finished) when that fails at once.
    void start_hop();
    void on_sent(HINTERNET h);
    void on_headers(HINTERNET h);
    // Counts the redirect, refuses one too many, an unusable location and a step from https
    // down to http, else sends the request again to the new URL.
    void follow_redirect(std::string_view location);
    void on_available(HINTERNET h, DWORD bytes);
    void on_read(HINTERNET h, DWORD bytes);
    void on_error(HINTERNET h, DWORD error);
    // Issues one read when someone waits, nothing is buffered and none is outstanding.
    void pump();
    // Ends the transfer: wakes whoever waits and closes the request handle.
    void finish(std::optional<HttpError> error);
    void close_handle();
    HttpError failure_before_head();
    // Cancellation of a parked send, which also drops the connection, and of a parked wait for
    // body data, which leaves an outstanding read to finish (its piece waits for the next read()).
    void cancel_send(std::uint64_t op);
    void cancel_wait(std::uint64_t op);
    bool is_current(HINTERNET h) {
        std::lock_guard lk(mtx);
        return handle == h && !finished;
    }
};

void ClientState::stop() {
    stopped_.store(true);
    std::vector<std::shared_ptr<Transfer>> running;
    {
        std::lock_guard lk(live_mtx_);
        // A transfer already on its way out (no owner left) has nobody parked on it.
        for (Transfer* t : live_) {
            if (auto keep = t->weak_from_this().lock()) running.push_back(std::move(keep));
        }
    }
    for (auto& t : running) t->finish(cancelled_error());
    std::unique_lock lk(callbacks_mtx_);
    callbacks_done_.wait_for(lk, CALLBACK_DRAIN_LIMIT, [this] { return callbacks_ == 0; });
}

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
        if (!t_->pieces.empty()) {
            std::string piece = std::move(t_->pieces.front());
            t_->pieces.pop_front();
            return Result<std::string, HttpError>(std::move(piece));
        }
        if (t_->finished) {
            if (t_->failure) return Result<std::string, HttpError>(fail(*t_->failure));
            return Result<std::string, HttpError>(std::string());
        }
        return std::nullopt;
    }

    std::shared_ptr<Transfer> t_;
};

void Transfer::cancel_send(std::uint64_t op) {
    HeadCompletion parked;
    {
        std::lock_guard lk(mtx);
        parked = waits.cancel_head(op, head_ready);
        if (parked) abandoned = true;
    }
    if (parked) {
        client->deliver(std::move(parked), HeadResult(fail(cancelled_error())));
        close_handle();  // drops the connection at once
    }
}

void Transfer::cancel_wait(std::uint64_t op) {
    ReadyCompletion parked;
    {
        std::lock_guard lk(mtx);
        parked = waits.cancel_ready(op);
    }
    client->deliver(std::move(parked), ReadyResult(fail(cancelled_error())));
}

HttpError Transfer::failure_before_head() {
    std::lock_guard lk(mtx);
    return head_ready ? body_error() : request_error(url.text);
}

void Transfer::close_handle() {
    HINTERNET h = nullptr;
    {
        std::lock_guard lk(mtx);
        h = std::exchange(handle, nullptr);
    }
    // Cancels what is outstanding on it; the handle-closing notification frees its context.
    if (h != nullptr) ::WinHttpCloseHandle(h);
}

void Transfer::finish(std::optional<HttpError> error) {
    auto keep = shared_from_this();
    HeadCompletion head_w;
    ReadyCompletion ready_w;
    {
        std::lock_guard lk(mtx);
        if (finished) return;
        finished = true;
        failure = std::move(error);
        head_w = waits.take_head();
        ready_w = waits.take_ready();
    }
    if (head_w) {
        HttpError e = failure ? *failure : request_error(url.text);
        client->deliver(std::move(head_w), HeadResult(fail(std::move(e))));
    }
    client->deliver(std::move(ready_w), ReadyResult{});
    close_handle();
}

// The request's own header lines and Accept unless it brings one, for WinHttpSendRequest.
std::wstring header_block(const Request& request) {
    std::string headers;
    bool has_accept = false;
    for (const auto& h : request.headers) {
        if (ascii_iequals(h.name, "accept")) has_accept = true;
        headers += h.name + ": " + h.value + "\r\n";
    }
    if (!has_accept) headers += "Accept: */*\r\n";
    return widen(headers);
}

// A request handle for one hop, with its context handed to WinHTTP; null when WinHTTP refuses.
HINTERNET open_hop(const std::shared_ptr<Transfer>& transfer, const std::shared_ptr<Session>& session,
                   const HttpUrl& target, Method method) {
    const std::wstring host = widen(target.host);
    HINTERNET connect = ::WinHttpConnect(session->get(), host.c_str(), target.port, 0);
    if (connect == nullptr) return nullptr;
    const std::wstring path = widen(target.target);
    HINTERNET req = ::WinHttpOpenRequest(connect, method == Method::Head ? L"HEAD" : L"GET", path.c_str(), nullptr,
                                         WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                         target.secure() ? WINHTTP_FLAG_SECURE : 0);
    if (req == nullptr) {
        ::WinHttpCloseHandle(connect);
        return nullptr;
    }
    auto context = std::make_unique<HopContext>(HopContext{transfer, session, connect, req});
    DWORD_PTR raw = reinterpret_cast<DWORD_PTR>(context.get());
    if (!::WinHttpSetOption(req, WINHTTP_OPTION_CONTEXT_VALUE, &raw, sizeof raw)) {
        ::WinHttpCloseHandle(req);
        ::WinHttpCloseHandle(connect);
        return nullptr;
    }
    static_cast<void>(context.release());  // freed by the handle-closing notification
    // Redirects are followed by the transfer, cookies are not kept and no credentials offered.
    DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION;
    ::WinHttpSetOption(req, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
    DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
    ::WinHttpSetOption(req, WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof logon);
    return req;
}

void Transfer::start_hop() {
    auto keep = shared_from_this();
    HttpUrl target;
    {
        std::lock_guard lk(mtx);
        if (finished || abandoned) return;
        target = url;
    }
    auto session = client->session_for(target);
    HINTERNET req = session ? open_hop(keep, *session, target, request.method) : nullptr;
    if (req == nullptr) {
        finish(request_error(target.text));
        return;
    }
    bool gone = false;
    {
        std::lock_guard lk(mtx);
        gone = finished || abandoned;
        if (!gone) handle = req;
    }
    if (gone) {
        ::WinHttpCloseHandle(req);
        return;
    }
    const std::wstring headers = header_block(request);
    DWORD_PTR context = 0;
    DWORD size = sizeof context;
    ::WinHttpQueryOption(req, WINHTTP_OPTION_CONTEXT_VALUE, &context, &size);
    if (!::WinHttpSendRequest(req, headers.c_str(), static_cast<DWORD>(headers.size()), WINHTTP_NO_REQUEST_DATA, 0, 0,
                              context)) {
        finish(request_error(target.text));
    }
}

void Transfer::on_sent(HINTERNET h) {
    if (!is_current(h)) return;
    if (!::WinHttpReceiveResponse(h, nullptr)) finish(failure_before_head());
}

void Transfer::on_headers(HINTERNET h) {
    if (!is_current(h)) return;
    DWORD bytes = 0;
    ::WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &bytes,
                          WINHTTP_NO_HEADER_INDEX);
    std::wstring raw(bytes / sizeof(wchar_t) + 1, L'\0');
    if (bytes == 0 || !::WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                                             raw.data(), &bytes, WINHTTP_NO_HEADER_INDEX)) {
        finish(failure_before_head());
        return;
    }
    raw.resize(bytes / sizeof(wchar_t));
    // WinHTTP hands the head back rebuilt, not always with the blank line that ended it; with
    // that line restored its size is what came over the wire.
    std::string text = narrow(raw);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == '\0')) text.pop_back();
    text += "\r\n\r\n";
    auto head_or_none = parse_head(text);
    if (!head_or_none) {
        std::string where;
        {
            std::lock_guard lk(mtx);
            where = url.text;
        }
        finish(text.size() > MAX_HEAD_BYTES ? head_too_large_error(where) : request_error(where));
        return;
    }
    ResponseHead parsed = std::move(*head_or_none);
    if (is_redirect(parsed)) {
        follow_redirect(*parsed.header("location"));
        return;
    }

    HeadCompletion waiter;
    {
        std::lock_guard lk(mtx);
        head = std::move(parsed);
        head.url = url.text;
        const bool bodyless =
            request.method == Method::Head || head.status < 200 || head.status == 204 || head.status == 304;
        body_expected = bodyless ? std::optional<std::uint64_t>(0) : head.content_length;
        head_ready = true;
        waiter = waits.take_head();
    }
    if (waiter) {
        client->deliver(std::move(waiter),
                        HeadResult(std::unique_ptr<Response>(std::make_unique<WinHttpResponse>(shared_from_this()))));
    }
}

void Transfer::follow_redirect(std::string_view location) {
    std::optional<HttpError> refused;
    {
        std::lock_guard lk(mtx);
        std::optional<HttpUrl> next;
        if (++redirects <= MAX_REDIRECTS) next = resolve_location(url, location);
        if (!next) {
            refused = redirect_error(url.text);
        } else if (url.secure() && !next->secure()) {
            // Nothing the caller asked to protect travels unprotected.
            refused = insecure_redirect_error(next->text);
        } else {
            url = std::move(*next);
        }
    }
    if (refused) {
        finish(std::move(refused));
        return;
    }
    close_handle();  // the redirect's own body is not wanted
    start_hop();
}

void Transfer::on_read(HINTERNET h, DWORD bytes) {
    ReadyCompletion waiter;
    bool ended = false;
    bool short_body = false;
    {
        std::lock_guard lk(mtx);
        if (handle != h || finished) return;
        reading = false;
        const auto took = std::chrono::steady_clock::now() - read_started;
        if (bytes == read_size && took < FAST_READ) {
            read_size = std::min(read_size * 2, READ_SIZE);
        } else if (took > SLOW_READ) {
            read_size = std::max(read_size / 2, MIN_READ_SIZE);
        }
        if (bytes == 0) {
            ended = true;
            // A connection closed early can look like a clean end; the length tells them apart.
            short_body = body_expected && body_received < *body_expected;
        } else {
            read_buffer.resize(bytes);
            body_received += bytes;
            pieces.push_back(std::move(read_buffer));
            read_buffer = std::string();
            waiter = waits.take_ready();
        }
    }
    if (ended) {
        finish(short_body ? std::optional<HttpError>(body_error()) : std::nullopt);
        return;
    }
    client->deliver(std::move(waiter), ReadyResult{});
}

void Transfer::on_error(HINTERNET h, DWORD error) {
    if (!is_current(h)) return;
    if (error == ERROR_WINHTTP_HEADER_SIZE_OVERFLOW) {
        std::string where;
        {
            std::lock_guard lk(mtx);
            where = url.text;
        }
        finish(head_too_large_error(where));
        return;
    }
    finish(failure_before_head());
}

void Transfer::pump() {
    HINTERNET h = nullptr;
    {
        std::lock_guard lk(mtx);
        if (!head_ready || finished || reading || !pieces.empty() || handle == nullptr || !waits.ready_parked()) return;
        reading = true;
        h = handle;
    }
    // May complete at once, on this thread, through on_available.
    if (!::WinHttpQueryDataAvailable(h, nullptr)) {
        {
            std::lock_guard lk(mtx);
            reading = false;
        }
        finish(body_error());
    }
}

void Transfer::on_available(HINTERNET h, DWORD bytes) {
    DWORD size = 0;
    {
        std::lock_guard lk(mtx);
        if (handle != h || finished) return;
        // Nothing means the end of the body: the read below then completes with 0 bytes.
        size = bytes > 0 && bytes < MIN_READ_SIZE ? bytes : read_size;
        read_buffer.resize(size);
        read_started = std::chrono::steady_clock::now();
    }
    // May complete at once, on this thread, through on_read.
    if (!::WinHttpReadData(h, read_buffer.data(), size, nullptr)) {
        {
            std::lock_guard lk(mtx);
            reading = false;
        }
        finish(body_error());
    }
}

// One status notification of a request handle, counted while it runs (see ClientState::stop).
void dispatch_status(HopContext* hop, HINTERNET handle, DWORD status, void* info, DWORD length) {
    switch (status) {
        case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE: hop->transfer->on_sent(handle); break;
        case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: hop->transfer->on_headers(handle); break;
        case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
            hop->transfer->on_available(handle, *static_cast<DWORD*>(info));
            break;
        case WINHTTP_CALLBACK_STATUS_READ_COMPLETE: hop->transfer->on_read(handle, length); break;
        case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
            hop->transfer->on_error(handle, static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError);
            break;
        default: break;
    }
}

void CALLBACK on_status(HINTERNET handle, DWORD_PTR context, DWORD status, void* info, DWORD length) {
    if (context == 0) return;
    auto* hop = reinterpret_cast<HopContext*>(context);
    if (handle != hop->request) return;  // the connect handle inherits nothing of ours
    if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
        std::unique_ptr<HopContext> owned(hop);
        ::WinHttpCloseHandle(owned->connect);
        return;
    }
    // The transfer (and its client state) outlives the call: the context holds it.
    ClientState& client = *hop->transfer->client;
    client.callback_began();
    dispatch_status(hop, handle, status, info, length);
    client.callback_ended();
}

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
