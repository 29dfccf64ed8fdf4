// The WinHTTP transfer: sending each hop, following redirects, reading the body only while its
// reader waits, ending and cancelling, and the status callback that drives it all.
#include <winsock2.h>
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <vector>

#include "common/windows_text.hpp"
#include "http/errors.hpp"
#include "http/header_parser.hpp"
#include "http/request_headers.hpp"
#include "http/winhttp_transfer.hpp"

namespace velmora::http::detail {

namespace {

using windows::narrow;
using windows::widen;

constexpr unsigned MAX_REDIRECTS = 10;
// Longest wait of stop() for WinHTTP callbacks already running (they never block for long).
constexpr std::chrono::seconds CALLBACK_DRAIN_LIMIT{2};

bool is_redirect(const ResponseHead& head) {
    if (head.status < 300 || head.status > 399) return false;
    auto location = head.header("location");
    return location && !location->empty();
}

}  // namespace

Result<std::shared_ptr<Session>, std::string> ClientState::session_for(const HttpUrl& url) {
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
    auto opened = open_session(access, widen(route), settings_, on_status);
    if (opened) sessions_.emplace(route, *opened);
    return opened;
}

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

Transfer::~Transfer() {
    client->remove(this);
    // A read that never reported back may still write into its buffer: it is left allocated.
    if (read_in_flight) static_cast<void>(new std::string(std::move(read_buffer)));
}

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

namespace {

// The request's own header lines and the client's defaults, for WinHttpSendRequest.
std::wstring header_block(const Request& request) {
    std::string headers;
    for (const auto& h : with_default_headers(request.headers)) headers += h.name + ": " + h.value + "\r\n";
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

}  // namespace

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
        client->deliver(std::move(waiter), HeadResult(make_response(shared_from_this())));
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
        read_in_flight = false;  // WinHTTP is done with the buffer, whatever became of the transfer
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

void Transfer::on_error(HINTERNET h, const WINHTTP_ASYNC_RESULT& result) {
    const DWORD error = result.dwError;
    {
        std::lock_guard lk(mtx);
        if (result.dwResult == API_READ_DATA) read_in_flight = false;  // as in on_read
        if (handle != h || finished) return;
    }
    if (error == ERROR_WINHTTP_HEADER_SIZE_OVERFLOW) {
        std::string where;
        {
            std::lock_guard lk(mtx);
            where = url.text;
        }
        finish(head_too_large_error(where));
        return;
    }
    HttpError e = failure_before_head();
    // Never reached: the next mirror is tried at once rather than this one again.
    if (e.kind == HttpError::Kind::Request &&
        (error == ERROR_WINHTTP_NAME_NOT_RESOLVED || error == ERROR_WINHTTP_CANNOT_CONNECT)) {
        e.unreachable = true;
    }
    finish(std::move(e));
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
        // Always on the heap, never inside the transfer (a short string's bytes would be), so
        // that a read which outlives the transfer writes into memory left to it.
        read_buffer.reserve(std::max<std::size_t>(size, 2 * sizeof(std::string)));
        read_buffer.resize(size);
        read_started = std::chrono::steady_clock::now();
        read_in_flight = true;
    }
    // May complete at once, on this thread, through on_read.
    if (!::WinHttpReadData(h, read_buffer.data(), size, nullptr)) {
        {
            std::lock_guard lk(mtx);
            reading = false;
            read_in_flight = false;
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
            hop->transfer->on_error(handle, *static_cast<WINHTTP_ASYNC_RESULT*>(info));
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

}  // namespace velmora::http::detail
