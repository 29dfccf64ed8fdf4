// The driver thread: applies queued commands, runs the multi handle, ends finished and timed-out
// transfers, and receives heads and bodies through libcurl's callbacks.
#include "http/curl_driver.hpp"

#include <algorithm>

#include "http/errors.hpp"

namespace velmora::http::detail {

namespace {

constexpr int MAX_POLL_MS = 1000;

struct UrlCleanup {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
    void operator()(char* p) const { curl_free(p); }
};

bool is_head_ready(Transfer& t) {
    std::lock_guard lk(t.mtx);
    return t.head_ready;
}

// The URL a failure names: the last one reached once a redirect was followed.
std::string failure_url(Transfer& t) {
    const char* effective = nullptr;
    curl_easy_getinfo(t.easy.get(), CURLINFO_EFFECTIVE_URL, &effective);
    return (t.redirected && effective != nullptr) ? std::string(effective) : t.url;
}

std::optional<HttpError> failure_of(Transfer& t, CURLcode code) {
    if (code == CURLE_OK) return std::nullopt;
    if (t.refusal) return t.refusal;
    // Once the head is out, every failure (a short body included) breaks the body.
    if (is_head_ready(t)) return body_error();
    std::string where = failure_url(t);
    if (code == CURLE_TOO_MANY_REDIRECTS) return redirect_error(where);
    if (t.redirected && (code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_URL_MALFORMAT)) {
        return redirect_error(where);
    }
    if (code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_CONNECT) return unreachable_error(where);
    return request_error(where);
}

// Where a redirect answer points, resolved against the URL that gave it, when that would leave
// https for http: such a redirect is refused, so nothing travels unprotected that the caller
// asked to protect.
std::optional<std::string> downgrade_target(Transfer& t) {
    const char* current = nullptr;
    curl_easy_getinfo(t.easy.get(), CURLINFO_EFFECTIVE_URL, &current);
    if (current == nullptr || std::string_view(current).substr(0, 6) != "https:") return std::nullopt;
    std::string_view location;
    for (const auto& h : t.parsing.headers()) {
        if (h.name.size() == 8 && curl_strequal(h.name.c_str(), "location")) {
            location = h.value;
            break;
        }
    }
    std::unique_ptr<CURLU, UrlCleanup> u(curl_url());
    std::string loc(location);
    // The flags libcurl itself resolves a location with, so both read it the same way.
    constexpr unsigned int AS_LIBCURL_FOLLOWS = CURLU_URLENCODE | CURLU_ALLOW_SPACE;
    if (!u || curl_url_set(u.get(), CURLUPART_URL, current, 0) != CURLUE_OK ||
        curl_url_set(u.get(), CURLUPART_URL, loc.c_str(), AS_LIBCURL_FOLLOWS) != CURLUE_OK) {
        return std::nullopt;  // an unusable location: libcurl reports it as a redirect failure
    }
    char* raw_scheme = nullptr;
    char* raw_url = nullptr;
    curl_url_get(u.get(), CURLUPART_SCHEME, &raw_scheme, 0);
    curl_url_get(u.get(), CURLUPART_URL, &raw_url, 0);
    std::unique_ptr<char, CurlFree> scheme(raw_scheme), target(raw_url);
    if (raw_scheme == nullptr || !curl_strequal(raw_scheme, "http")) return std::nullopt;
    return std::string(raw_url != nullptr ? raw_url : loc.c_str());
}

ResponseHead final_head(Transfer& t) {
    ResponseHead head = t.parsing.head();
    const char* effective = nullptr;
    curl_easy_getinfo(t.easy.get(), CURLINFO_EFFECTIVE_URL, &effective);
    head.url = effective != nullptr ? effective : t.url;
    return head;
}

HeadResult response_for(Transfer& t) { return make_response(t.shared_from_this(), t.driver->shared()); }

void start_head(Transfer& t) {
    std::lock_guard lk(t.mtx);
    if (!t.head_ready) {
        t.pieces.clear();
        t.buffered = 0;
    }
}

// False when the transfer must stop here (a refused redirect).
bool end_of_head(Transfer& t) {
    if (t.parsing.is_interim()) return true;
    if (t.parsing.is_redirect()) {
        if (auto target = downgrade_target(t)) {
            t.refusal = insecure_redirect_error(*target);
            return false;
        }
        // libcurl sends the next request now; it gets its own time to answer.
        t.redirected = true;
        t.deadline = Clock::now() + t.read_timeout;
        return true;
    }
    HeadCompletion waiter;
    {
        std::lock_guard lk(t.mtx);
        if (t.head_ready) return true;
        t.head = final_head(t);
        t.head_ready = true;
        waiter = t.waits.take_head();
    }
    t.deadline = Clock::now() + t.read_timeout;
    if (waiter) waiter->complete(response_for(t));
    return true;
}

}  // namespace

Result<std::shared_ptr<Driver>, std::string> Driver::start() {
    std::unique_ptr<CURLM, MultiCleanup> multi(curl_multi_init());
    if (!multi) return fail(std::string("builder error"));
    // No per-host limit on connections, idle ones included.
    curl_multi_setopt(multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS, 0L);
    std::shared_ptr<Driver> d(new Driver(std::move(multi)));
    try {
        d->thread_ = std::thread([raw = d.get()] { raw->run(); });
    } catch (const std::system_error& e) {
        return fail(std::string(e.what()));
    }
    return d;
}

Driver::~Driver() {
    for (auto& [raw, t] : active_) curl_multi_remove_handle(multi_.get(), t->easy.get());
}

bool Driver::submit(Command c) {
    {
        std::lock_guard lk(mtx_);
        if (stopping_) return false;
        queue_.push_back(std::move(c));
    }
    curl_multi_wakeup(multi_.get());
    return true;
}

void Driver::stop() {
    {
        std::lock_guard lk(mtx_);
        if (stopping_) return;
        stopping_ = true;
    }
    curl_multi_wakeup(multi_.get());
    if (thread_.joinable()) thread_.join();
    // The thread is gone: what it owned is this thread's now. Every transfer still running or
    // queued ends as cancelled, which completes its parked operations on their own executors.
    std::vector<std::shared_ptr<Transfer>> transfers;
    for (auto& [raw, t] : active_) transfers.push_back(t);
    for (auto& c : queue_) transfers.push_back(c.transfer);
    queue_.clear();
    for (auto& t : transfers) finish(*t, cancelled_error());
}

void Driver::run() {
    for (;;) {
        std::vector<Command> commands;
        {
            std::lock_guard lk(mtx_);
            if (stopping_) return;
            commands.swap(queue_);
        }
        for (auto& c : commands) apply(c);
        int running = 0;
        curl_multi_perform(multi_.get(), &running);
        collect_finished();
        expire_deadlines();
        curl_multi_poll(multi_.get(), nullptr, 0, poll_timeout_ms(), nullptr);
    }
}

void Driver::apply(Command& c) {
    Transfer& t = *c.transfer;
    switch (c.kind) {
        case Command::Kind::Add: {
            {
                std::lock_guard lk(t.mtx);
                if (t.abandoned) return;
            }
            if (curl_multi_add_handle(multi_.get(), t.easy.get()) != CURLM_OK) {
                finish(t, request_error(t.url));
                return;
            }
            t.in_multi = true;
            t.deadline = Clock::now() + t.read_timeout;
            active_.emplace(&t, c.transfer);
            return;
        }
        case Command::Kind::Abandon:
            if (t.in_multi) finish(t, cancelled_error());
            return;
        case Command::Kind::Resume:
            if (t.in_multi && t.curl_paused) {
                t.curl_paused = false;
                t.deadline = Clock::now() + t.read_timeout;
                // May deliver held data right away, through on_body on this thread.
                curl_easy_pause(t.easy.get(), CURLPAUSE_CONT);
            }
            return;
    }
}

void Driver::collect_finished() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Transfer* t = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
        CURLcode code = msg->data.result;
        if (t != nullptr) finish(*t, failure_of(*t, code));
    }
}

void Driver::expire_deadlines() {
    auto now = Clock::now();
    std::vector<Transfer*> expired;
    for (auto& [raw, t] : active_) {
        if (t->deadline && *t->deadline <= now) expired.push_back(raw);
    }
    for (Transfer* t : expired) finish(*t, is_head_ready(*t) ? body_error() : request_error(t->url));
}

int Driver::poll_timeout_ms() {
    long curl_ms = -1;
    curl_multi_timeout(multi_.get(), &curl_ms);
    long wait = MAX_POLL_MS;
    if (curl_ms >= 0) wait = std::min(wait, curl_ms);
    auto now = Clock::now();
    for (auto& [raw, t] : active_) {
        if (!t->deadline) continue;
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(*t->deadline - now).count();
        wait = std::min<long>(wait, std::max<long>(0, static_cast<long>(ms)));
    }
    return static_cast<int>(wait);
}

// A clean end before any final head delivers the last head received (a 3xx that was not followed).
void Driver::finish(Transfer& t, std::optional<HttpError> failure) {
    std::shared_ptr<Transfer> keep = t.shared_from_this();
    if (t.in_multi) {
        curl_multi_remove_handle(multi_.get(), t.easy.get());
        t.in_multi = false;
        active_.erase(&t);
    }
    t.deadline.reset();
    HeadCompletion head_waiter;
    ReadyCompletion ready_waiter;
    bool deliver_head = false;
    {
        std::lock_guard lk(t.mtx);
        if (t.finished) return;
        t.finished = true;
        if (!t.head_ready && !failure) {
            t.head = final_head(t);
            t.head_ready = true;
            deliver_head = true;
        }
        t.failure = std::move(failure);
        head_waiter = t.waits.take_head();
        ready_waiter = t.waits.take_ready();
    }
    if (head_waiter) {
        if (deliver_head) {
            head_waiter->complete(response_for(t));
        } else {
            head_waiter->complete(fail(t.failure ? *t.failure : request_error(t.url)));
        }
    }
    if (ready_waiter) ready_waiter->complete(ReadyResult{});
}

std::size_t Driver::on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t len = size * n;
    if (is_head_ready(t)) return len;  // trailers after the body: not wanted
    switch (t.parsing.feed(std::string_view(data, len))) {
        case HeadParser::Line::TooLarge:
            t.refusal = head_too_large_error(failure_url(t));
            return 0;  // libcurl ends the transfer
        case HeadParser::Line::Status: start_head(t); return len;
        case HeadParser::Line::End: return end_of_head(t) ? len : 0;
        case HeadParser::Line::Field:
        case HeadParser::Line::Ignored: return len;
    }
    return len;
}

std::size_t Driver::on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t len = size * n;
    if (t.parsing.is_redirect()) return len;  // the body of a redirect is not wanted
    ReadyCompletion ready;
    bool hold_back = false;
    {
        std::lock_guard lk(t.mtx);
        // Held back earlier in this same pass of libcurl's: it keeps the piece and offers it
        // again when the transfer resumes.
        if (t.paused) return CURL_WRITEFUNC_PAUSE;
        if (!t.pieces.empty() && t.pieces.back().size() + len <= t.pieces.back().capacity()) {
            t.pieces.back().append(data, len);  // the reader is behind: fewer, larger pieces
        } else {
            std::string piece;
            if (!t.pieces.empty()) piece.reserve(std::max(len, PIECE_CAPACITY));
            piece.append(data, len);
            t.pieces.push_back(std::move(piece));
        }
        t.buffered += len;
        ready = t.waits.take_ready();
        hold_back = t.head_ready && t.buffered >= BUFFER_LIMIT;
        if (hold_back) t.paused = true;
    }
    if (hold_back) {
        // The reader is behind: hold the network back until it drains. Pausing once the piece
        // is taken, rather than refusing it, spares libcurl a copy of it (a refused piece is
        // copied and kept). The read timeout does not run meanwhile: the server is not the slow
        // side.
        t.curl_paused = true;
        t.deadline.reset();
        curl_easy_pause(t.easy.get(), CURLPAUSE_RECV);
    } else {
        t.deadline = Clock::now() + t.read_timeout;
    }
    if (ready) ready->complete(ReadyResult{});
    return len;
}

}  // namespace velmora::http::detail
