// The libcurl transport: one multi handle (so one connection pool) owned and driven by one thread.
// Requests, resumption of paused bodies and abandonment reach it through a small locked queue.
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <cstdint>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "http/completion_bridge.hpp"
#include "http/errors.hpp"
#include "http/http_client.hpp"
#include "http/proxy_env.hpp"

#if defined(_WIN32)
#define VELMORA_OS "Windows"
#elif defined(__APPLE__)
#define VELMORA_OS "macOS"
#else
#define VELMORA_OS "Linux"
#endif
#if defined(__x86_64__) || defined(_M_X64)
#define VELMORA_ARCH "x86_64"
#elif defined(__aarch64__) || defined(_M_ARM64)
#define VELMORA_ARCH "aarch64"
#else
#define VELMORA_ARCH "unknown"
#endif

namespace velmora::http {

// The pieces are adjacent string literals joined at compile time, so VELMORA_VERSION has to be a
// string literal macro. On 64-bit x86 Linux the part in brackets reads "(Linux x86_64)".
const std::string USER_AGENT = "Velmora580Downloader/" VELMORA_VERSION " (" VELMORA_OS " " VELMORA_ARCH ")";

namespace {

using Clock = std::chrono::steady_clock;
using HeadResult = Result<std::unique_ptr<Response>, HttpError>;
using ReadyResult = Result<void, HttpError>;

// libcurl receives up to this much per read; the reader may fall behind by two such pieces
// before the transfer is paused.
constexpr long BUFFER_SIZE = 256 * 1024;
// 512 KiB. on_body pauses the transfer when a piece would take the buffer past this, and try_take
// asks for it to resume once half of it or less is left.
constexpr std::size_t BUFFER_LIMIT = 2 * BUFFER_SIZE;
// Data arriving while earlier data still waits is gathered into pieces of about this size.
constexpr std::size_t PIECE_CAPACITY = 256 * 1024;
// With the interval and probe count below, a peer that has gone silent on an idle connection is
// given up after about 30 + 3 * 15 = 75 seconds.
constexpr long KEEPALIVE_IDLE_SECONDS = 30;
constexpr long KEEPALIVE_INTERVAL_SECONDS = 15;
constexpr int KEEPALIVE_PROBES = 3;
// A pooled connection that has been idle for longer than this is not reused for a new request.
constexpr long IDLE_CONNECTION_SECONDS = 90;
constexpr long MAX_REDIRECTS = 10;
// Upper bound on one sleep of the driver loop. Commands do not wait for it, since submit() wakes
// the poll.
constexpr int MAX_POLL_MS = 1000;

// The deleters from here on let unique_ptr own libcurl's objects, so that early returns release
// them with the matching libcurl call.
struct EasyCleanup {
    void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct SlistCleanup {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MultiCleanup {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct UrlCleanup {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
    void operator()(char* p) const { curl_free(p); }
};

// Compares ASCII letters without regard to case and without the locale. The size test comes first
// because std::equal is given no end for b and would read past it if b were shorter.
bool iequals(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// Returns a view into the caller's text, so the result must not outlive it. Line ends are cut at
// the back only.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Exact body length from the head: one decimal Content-Length, and no Transfer-Encoding.
std::optional<std::uint64_t> exact_length(const ResponseHead& head) {
    // With a transfer coding the bytes on the wire are not the body's length, so a Content-Length
    // beside it is not believed.
    if (head.header("transfer-encoding")) return std::nullopt;
    std::optional<std::uint64_t> found;
    for (const auto& h : head.headers) {
        if (!iequals(h.name, "content-length")) continue;
        // Nineteen digits are the most that fit whatever they are: 9999999999999999999 is below
        // 2^64, while some twenty-digit numbers would overflow the sum below.
        if (h.value.empty() || h.value.size() > 19) return std::nullopt;
        std::uint64_t v = 0;
        for (char c : h.value) {
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + static_cast<std::uint64_t>(c - '0');
        }
        // Repeated headers are accepted when they agree as numbers: "5" and "5" give 5, while "5"
        // and "6" leave the length unknown.
        if (found && *found != v) return std::nullopt;
        found = v;
    }
    return found;
}

// Called by libcurl for a new socket before it connects. The result of setsockopt is not looked
// at, so a system that refuses the option still gets its connection, with its own probe count.
int set_keepalive_probes(void*, curl_socket_t fd, curlsocktype purpose) {
    // libcurl 7.88 sets idle time and interval itself but has no option for the probe count.
    if (purpose == CURLSOCKTYPE_IPCXN) {
        int probes = KEEPALIVE_PROBES;
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    }
    return CURL_SOCKOPT_OK;
}

class Driver;

// One request and its streamed response, shared by the driver thread and the reader.
struct Transfer : std::enable_shared_from_this<Transfer> {
    std::unique_ptr<curl_slist, SlistCleanup> header_list;  // outlives the handle that uses it
    std::unique_ptr<CURL, EasyCleanup> easy;
    std::string url;  // the request URL as parsed
    std::chrono::milliseconds read_timeout{};
    // A plain pointer on purpose of ownership: the driver's table holds transfers by shared_ptr,
    // and a shared_ptr back from here would form a cycle.
    Driver* driver = nullptr;

    // Driver thread only.
    bool in_multi = false;
    // The driver's side of a pause, true while libcurl itself holds the transfer. The flag paused
    // below is the reader's side; the reader clears that one, and the driver clears this one when
    // it handles Resume.
    bool curl_paused = false;
    bool redirected = false;  // a redirect was followed
    // Moved forward by each accepted piece, so it limits silence and not the whole transfer. Empty
    // while the transfer is paused or ended.
    std::optional<Clock::time_point> deadline;
    // Built line by line by on_header and copied to head when it turns out to be the final one, so
    // the reader does not see a half-received head.
    ResponseHead parsing;      // the head being received (interim, redirect or final)
    bool parsing_has_location = false;

    // Shared with the reader, under mtx.
    std::mutex mtx;
    std::deque<std::string> pieces;
    // The sum of the sizes in pieces. Code that adds, takes or clears pieces has to change it
    // under the same lock.
    std::size_t buffered = 0;
    // Goes from false to true once. After that nothing writes head, which is why
    // CurlResponse::head() can hand out a reference without the lock.
    bool head_ready = false;
    ResponseHead head;
    bool finished = false;
    // Set together with finished. Pieces still buffered are handed out before it is reported.
    std::optional<HttpError> failure;
    bool paused = false;  // held back because the reader is behind; a draining reader resumes it
    bool abandoned = false;
    // Ids start at 1, so that 0 in the two fields below can mean no operation. An id is not used
    // twice, so a late cancellation cannot hit a newer operation.
    std::uint64_t next_op = 1;
    std::uint64_t waiting_op = 0;    // id of the parked operation
    std::uint64_t cancelled_op = 0;  // an operation cancelled before it was parked
    // Whoever moves a waiter out under mtx is the one to complete it. That is how the driver, a
    // cancellation and a second reader agree on one completion per operation.
    std::unique_ptr<detail::Completion<HeadResult>> head_waiter;
    std::unique_ptr<detail::Completion<ReadyResult>> ready_waiter;

    // A 302 with a Location header counts, a 304 without one does not. It is meaningful for a body
    // or an end of head only, since it reads the head collected so far.
    bool is_following_redirect() const {
        return parsing.status >= 300 && parsing.status < 400 && parsing_has_location;
    }
};

// The shared_ptr keeps the transfer alive while the command waits in the queue, even if the reader
// has let go of it.
struct Command {
    enum class Kind { Add, Abandon, Resume } kind;
    std::shared_ptr<Transfer> transfer;
};

class Driver : public std::enable_shared_from_this<Driver> {
public:
    // The constructor is private, so the object is made with new and not make_shared. The thread
    // gets a plain pointer and does not keep the driver alive: stop() must join it before the last
    // reference goes.
    static Result<std::shared_ptr<Driver>, std::string> start() {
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

    // Easy handles must leave the multi handle before either is cleaned up. This body runs before
    // the members are destroyed, and the table is walked without a lock because the thread has
    // ended by then.
    ~Driver() {
        for (auto& [raw, t] : active_) curl_multi_remove_handle(multi_.get(), t->easy.get());
    }

    // False once the driver has stopped: the command is dropped.
    bool submit(Command c) {
        {
            // The flag is tested and the command queued under one lock, so a command that gets in
            // is either applied by run() or found in the queue by stop().
            std::lock_guard lk(mtx_);
            if (stopping_) return false;
            queue_.push_back(std::move(c));
        }
        // The one multi call that other threads may make during a poll. A wakeup sent while the
        // driver is not polling makes its next poll return at once, so a command queued just after
        // the swap in run() does not wait.
        curl_multi_wakeup(multi_.get());
        return true;
    }

    // Stops the thread. Parked operations are destroyed, or with leak set, let go of untouched
    // (their executors may be about to disappear).
    void stop(bool leak) {
        {
            std::lock_guard lk(mtx_);
            // A retired client is still destroyed later; that second call ends here, so the
            // waiters already let go of are not touched again.
            if (stopping_) return;
            stopping_ = true;
        }
        curl_multi_wakeup(multi_.get());
        // After the join no other thread uses active_, and submit() refuses new commands, so both
        // containers can be read below without mtx_.
        if (thread_.joinable()) thread_.join();
        // A transfer may be listed twice, as active and again through a queued Resume. That does
        // no harm: the first visit moves its waiters out and the second finds none.
        std::vector<std::shared_ptr<Transfer>> transfers;
        for (auto& [raw, t] : active_) transfers.push_back(t);
        for (auto& c : queue_) transfers.push_back(c.transfer);
        queue_.clear();
        std::vector<std::unique_ptr<detail::Completion<HeadResult>>> heads;
        std::vector<std::unique_ptr<detail::Completion<ReadyResult>>> readies;
        for (auto& t : transfers) {
            std::lock_guard lk(t->mtx);
            if (t->head_waiter) heads.push_back(std::move(t->head_waiter));
            if (t->ready_waiter) readies.push_back(std::move(t->ready_waiter));
        }
        if (leak) {
            for (auto& h : heads) static_cast<void>(h.release());
            for (auto& r : readies) static_cast<void>(r.release());
        }
        // Otherwise destroyed here, outside every lock: a waiter may own a Response.
    }

    std::shared_ptr<Driver> shared() { return shared_from_this(); }

private:
    explicit Driver(std::unique_ptr<CURLM, MultiCleanup> m) : multi_(std::move(m)) {}

    // One turn applies commands, lets libcurl work, collects what ended, then expires what is
    // overdue. Collecting comes before expiring so that a transfer that has just completed is not
    // reported as timed out.
    void run() {
        for (;;) {
            std::vector<Command> commands;
            {
                std::lock_guard lk(mtx_);
                if (stopping_) return;
                // The queue is taken whole, so that commands are applied without mtx_ and other
                // threads can go on submitting meanwhile.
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

    void apply(Command& c) {
        Transfer& t = *c.transfer;
        switch (c.kind) {
            case Command::Kind::Add: {
                {
                    std::lock_guard lk(t.mtx);
                    // The caller was cancelled before its request started. Its waiter has been
                    // completed already, and nothing goes out on the network. This also covers an
                    // Abandon that was queued ahead of the Add, which found nothing to end.
                    if (t.abandoned) return;
                }
                if (curl_multi_add_handle(multi_.get(), t.easy.get()) != CURLM_OK) {
                    // The transfer is not in the multi handle here, so finish() skips the removal
                    // and just delivers the error.
                    finish(t, request_error(t.url));
                    return;
                }
                t.in_multi = true;
                // The clock starts now and not when the request was queued. It covers connecting
                // and sending as well as the wait for the head.
                t.deadline = Clock::now() + t.read_timeout;
                // From here until finish() the table owns the transfer, which keeps valid the
                // plain pointers that libcurl passes to the callbacks.
                active_.emplace(&t, c.transfer);
                return;
            }
            case Command::Kind::Abandon:
                // A transfer that is not in the multi handle has ended already or was not added,
                // so there is nothing to stop.
                if (t.in_multi) finish(t, cancelled_error());
                return;
            case Command::Kind::Resume:
                if (t.in_multi && t.curl_paused) {
                    // Cleared before the call below, because on_body may run inside that call and
                    // pause the transfer again. Clearing it afterwards would wipe out the new
                    // pause, and the next Resume would be ignored.
                    t.curl_paused = false;
                    t.deadline = Clock::now() + t.read_timeout;
                    // May deliver held data right away, through on_body on this thread.
                    curl_easy_pause(t.easy.get(), CURLPAUSE_CONT);
                }
                return;
        }
    }

    void collect_finished() {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            Transfer* t = nullptr;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
            // Copied out first: the message belongs to libcurl and is no longer valid once
            // finish() removes the handle.
            CURLcode code = msg->data.result;
            if (t != nullptr) finish(*t, failure_of(*t, code));
        }
    }

    // Turns libcurl's result into the error the caller sees. It depends on how far the transfer
    // got: before the head it is a request or redirect error with a URL, after the head a body
    // error.
    static std::optional<HttpError> failure_of(Transfer& t, CURLcode code) {
        if (code == CURLE_OK) return std::nullopt;
        bool head_ready = false;
        {
            std::lock_guard lk(t.mtx);
            head_ready = t.head_ready;
        }
        // Once the head is out, every failure (a short body included) breaks the body.
        if (head_ready) return body_error();
        const char* effective = nullptr;
        curl_easy_getinfo(t.easy.get(), CURLINFO_EFFECTIVE_URL, &effective);
        // After a redirect the error names the address that failed, not the one first asked for.
        std::string_view where = (t.redirected && effective != nullptr) ? std::string_view(effective) : std::string_view(t.url);
        if (code == CURLE_TOO_MANY_REDIRECTS) return redirect_error(where);
        // These codes mean a bad Location once a redirect was followed, for example one that leads
        // to an ftp address. Without a redirect the same codes count as a failed request.
        if (t.redirected && (code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_URL_MALFORMAT)) {
            return redirect_error(where);
        }
        return request_error(where);
    }

    void expire_deadlines() {
        auto now = Clock::now();
        // The overdue transfers are gathered first, because finish() erases from active_ and would
        // invalidate the iterator of the loop over it.
        std::vector<Transfer*> expired;
        for (auto& [raw, t] : active_) {
            if (t->deadline && *t->deadline <= now) expired.push_back(raw);
        }
        for (Transfer* t : expired) {
            bool head_ready = false;
            {
                std::lock_guard lk(t->mtx);
                head_ready = t->head_ready;
            }
            finish(*t, head_ready ? body_error() : request_error(t->url));
        }
    }

    // The shortest of the cap, libcurl's own timer and the nearest deadline. With libcurl at 200
    // ms and a deadline 50 ms away it returns 50. A negative value from libcurl means that it has
    // no timer set.
    int poll_timeout_ms() {
        long curl_ms = -1;
        curl_multi_timeout(multi_.get(), &curl_ms);
        long wait = MAX_POLL_MS;
        if (curl_ms >= 0) wait = std::min(wait, curl_ms);
        auto now = Clock::now();
        for (auto& [raw, t] : active_) {
            if (!t->deadline) continue;
            // Rounded up: with 0.4 ms left, rounding down would give 0 and spin the loop until the
            // deadline. An overdue deadline is raised to 0 below, since a negative wait has no
            // meaning here.
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(*t->deadline - now).count();
            wait = std::min<long>(wait, std::max<long>(0, static_cast<long>(ms)));
        }
        return static_cast<int>(wait);
    }

public:
    // Ends a transfer: removes it from the multi handle and wakes whoever waits on it. A clean end
    // before any final head delivers the last head received (a 3xx that was not followed).
    void finish(Transfer& t, std::optional<HttpError> failure) {
        // The table may hold the last reference, and the erase below would then destroy the
        // transfer while it is still in use.
        std::shared_ptr<Transfer> keep = t.shared_from_this();
        if (t.in_multi) {
            curl_multi_remove_handle(multi_.get(), t.easy.get());
            t.in_multi = false;
            active_.erase(&t);
        }
        t.deadline.reset();
        std::unique_ptr<detail::Completion<HeadResult>> head_waiter;
        std::unique_ptr<detail::Completion<ReadyResult>> ready_waiter;
        bool deliver_head = false;
        {
            std::lock_guard lk(t.mtx);
            // A transfer ends once. A later call leaves the first outcome and its failure as they
            // were.
            if (t.finished) return;
            t.finished = true;
            if (!t.head_ready && !failure) {
                t.head = t.parsing;
                complete_head_fields(t, t.head);
                t.head_ready = true;
                deliver_head = true;
            }
            // Stored before the waiters are woken, so that the reader finds the outcome when it
            // comes back to take a piece.
            t.failure = std::move(failure);
            head_waiter = std::move(t.head_waiter);
            ready_waiter = std::move(t.ready_waiter);
        }
        if (head_waiter) {
            if (deliver_head) {
                head_waiter->complete(make_response(t));
            } else {
                // Read without the lock, which is sound because only the call that set finished
                // writes failure.
                head_waiter->complete(fail(t.failure ? *t.failure : request_error(t.url)));
            }
        }
        // Success even when the transfer failed: it says that there is something to take. The
        // failure itself comes out of try_take after the buffered pieces.
        if (ready_waiter) ready_waiter->complete(ReadyResult{});
    }

    // libcurl callbacks, on the driver thread.
    static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
        // libcurl passes one complete header line per call, status lines and the closing blank
        // line included, for each head in turn: interim, redirect and final.
        auto& t = *static_cast<Transfer*>(user);
        const std::size_t len = size * n;
        std::string_view line(data, len);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (line.substr(0, 5) == "HTTP/") {
            start_head(t, line);
        } else if (line.empty()) {
            end_of_head(t);
        } else if (line.front() == ' ' || line.front() == '\t') {
            // A folded line continues the previous value with one space between: "a" followed by a
            // line "  b" becomes "a b". Without a previous header it is dropped.
            if (!t.parsing.headers.empty()) {
                auto& v = t.parsing.headers.back().value;
                v += ' ';
                v += trim(line);
            }
        } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
            std::string name(trim(line.substr(0, colon)));
            if (iequals(name, "location")) t.parsing_has_location = true;
            t.parsing.headers.push_back({std::move(name), std::string(trim(line.substr(colon + 1)))});
        }
        // The full length is returned for ignored lines too, since libcurl aborts the transfer on
        // any other count.
        return len;
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
        auto& t = *static_cast<Transfer*>(user);
        const std::size_t len = size * n;
        if (t.is_following_redirect()) return len;  // the body of a redirect is not wanted
        std::unique_ptr<detail::Completion<ReadyResult>> ready;
        {
            std::lock_guard lk(t.mtx);
            // An empty buffer takes a piece of any size, so the reader can always get on.
            // Otherwise, with 300 KiB waiting, 256 KiB more make 556 and pause the transfer, while
            // with 200 KiB waiting they make 456 and are accepted.
            if (t.head_ready && t.buffered > 0 && t.buffered + len > BUFFER_LIMIT) {
                // The reader is behind: hold the network back until it drains. The read timeout
                // does not run meanwhile, since the server is not the slow side.
                t.paused = true;
                t.curl_paused = true;
                t.deadline.reset();
                // libcurl keeps this data and delivers it again after the resume, so it must not
                // be stored or counted here.
                return CURL_WRITEFUNC_PAUSE;
            }
            if (!t.pieces.empty() && t.pieces.back().size() + len <= t.pieces.back().capacity()) {
                t.pieces.back().append(data, len);  // the reader is behind: fewer, larger pieces
            } else {
                std::string piece;
                // A piece that finds the queue empty gets just the room it needs, as it will
                // probably be taken soon. Behind another piece, 16 KiB of data reserve 256 KiB, so
                // about fifteen more of that size join it without a new allocation.
                if (!t.pieces.empty()) piece.reserve(std::max(len, PIECE_CAPACITY));
                piece.append(data, len);
                t.pieces.push_back(std::move(piece));
            }
            t.buffered += len;
            ready = std::move(t.ready_waiter);
        }
        t.deadline = Clock::now() + t.read_timeout;
        // Completed after the lock is released, because the reader's next step is to take a piece
        // under the same lock.
        if (ready) ready->complete(ReadyResult{});
        return len;
    }

private:
    static void start_head(Transfer& t, std::string_view status_line) {
        t.parsing = ResponseHead{};
        t.parsing_has_location = false;
        // "HTTP/1.1 404 Not Found": the code, then the reason phrase as sent.
        auto sp = status_line.find(' ');
        if (sp != std::string_view::npos) {
            std::string_view rest = status_line.substr(sp + 1);
            int code = 0;
            std::size_t i = 0;
            // At most three digits are read: "404 Not Found" gives 4, 40, 404 and stops at the
            // space, and the trimmed rest becomes the reason. With "200" alone nothing is left and
            // the reason stays empty.
            for (; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i) code = code * 10 + (rest[i] - '0');
            t.parsing.status = code;
            if (i < rest.size()) t.parsing.reason = std::string(trim(rest.substr(i)));
        }
        std::lock_guard lk(t.mtx);
        // Body data stored before the final head belongs to an earlier answer and is dropped. Once
        // the head is out, the pieces are the reader's and stay.
        if (!t.head_ready) {
            t.pieces.clear();
            t.buffered = 0;
        }
    }

    static void end_of_head(Transfer& t) {
        // Nothing to deliver: the next status line starts a new head in its place.
        if (t.parsing.status >= 100 && t.parsing.status < 200) return;  // interim answer
        if (t.is_following_redirect()) {
            // libcurl sends the next request now; it gets its own time to answer.
            t.redirected = true;
            t.deadline = Clock::now() + t.read_timeout;
            return;
        }
        std::unique_ptr<detail::Completion<HeadResult>> waiter;
        {
            std::lock_guard lk(t.mtx);
            // A head that was delivered is not replaced, since the reader may be looking at it
            // without the lock.
            if (t.head_ready) return;
            t.head = t.parsing;
            complete_head_fields(t, t.head);
            t.head_ready = true;
            waiter = std::move(t.head_waiter);
        }
        t.deadline = Clock::now() + t.read_timeout;
        // Outside the lock, because a waiter that drops the response runs its destructor, which
        // takes the same mutex.
        if (waiter) waiter->complete(make_response(t));
    }

    // Called on the driver thread, since it queries the easy handle. After redirects the URL is
    // that of the last request.
    static void complete_head_fields(Transfer& t, ResponseHead& head) {
        head.content_length = exact_length(head);
        const char* effective = nullptr;
        curl_easy_getinfo(t.easy.get(), CURLINFO_EFFECTIVE_URL, &effective);
        head.url = effective != nullptr ? effective : t.url;
    }

    // Defined after CurlResponse, which it has to construct.
    static HeadResult make_response(Transfer& t);

    std::unique_ptr<CURLM, MultiCleanup> multi_;
    std::mutex mtx_;
    std::vector<Command> queue_;
    bool stopping_ = false;
    std::thread thread_;
    // Owns the transfers that are in the multi handle. finish() takes a transfer out of both
    // together.
    std::unordered_map<Transfer*, std::shared_ptr<Transfer>> active_;  // driver thread only
};

// The reader's end of a transfer. Destroying it before the body has ended is how a caller gives up
// the rest.
class CurlResponse final : public Response {
public:
    CurlResponse(std::shared_ptr<Transfer> t, std::shared_ptr<Driver> d)
        : t_(std::move(t)), driver_(std::move(d)) {}

    ~CurlResponse() override {
        bool running = false;
        {
            std::lock_guard lk(t_->mtx);
            t_->abandoned = true;
            running = !t_->finished;
        }
        // The command carries its own reference, so the transfer outlives this object until the
        // driver has removed it. After a stop the command is dropped, and the driver's destructor
        // does the removal.
        if (running) driver_->submit({Command::Kind::Abandon, t_});
    }

    const ResponseHead& head() const override { return t_->head; }

    // An empty string marks the clean end, and reading again gives the same outcome, because
    // finished and failure stay set.
    asio::awaitable<Result<std::string, HttpError>> read() override {
        // Two rounds: a wait that ends always leaves something to take.
        for (int round = 0; round < 2; ++round) {
            if (auto piece = try_take()) co_return std::move(*piece);
            auto ready = co_await wait_readable();
            if (!ready) co_return fail(std::move(ready.error()));
        }
        if (auto piece = try_take()) co_return std::move(*piece);
        co_return fail(body_error());
    }

    // Not a coroutine: the initiation answers at once when something is ready, else parks.
    asio::awaitable<Result<void, HttpError>> wait_readable() override {
        return detail::await_completion<ReadyResult>(
            [t = t_](std::unique_ptr<detail::Completion<ReadyResult>> c, asio::cancellation_slot slot) {
                std::uint64_t op = 0;
                {
                    std::lock_guard lk(t->mtx);
                    op = t->next_op++;
                }
                if (slot.is_connected()) {
                    // Installed before the operation is parked, so a cancellation that comes in
                    // between is not lost: it leaves its id in cancelled_op, which is checked when
                    // parking. The weak pointer keeps the slot from holding the transfer alive.
                    slot.assign([weak = std::weak_ptr<Transfer>(t), op](asio::cancellation_type) {
                        auto tr = weak.lock();
                        if (!tr) return;
                        std::unique_ptr<detail::Completion<ReadyResult>> parked;
                        {
                            std::lock_guard lk(tr->mtx);
                            // The id alone is not enough: on_body and finish() take the waiter
                            // without resetting waiting_op.
                            if (tr->waiting_op == op && tr->ready_waiter) {
                                parked = std::move(tr->ready_waiter);
                                tr->waiting_op = 0;
                            } else {
                                tr->cancelled_op = op;
                            }
                        }
                        if (parked) parked->complete(fail(cancelled_error()));
                    });
                }
                std::unique_ptr<detail::Completion<ReadyResult>> now, displaced;
                bool cancelled = false;
                {
                    std::lock_guard lk(t->mtx);
                    // Checked under the same lock that parks the operation, so a cancellation is
                    // seen either here or by the handler above.
                    if (t->cancelled_op == op) {
                        cancelled = true;
                        now = std::move(c);
                    } else if (!t->pieces.empty() || t->finished) {
                        now = std::move(c);
                    } else {
                        displaced = std::move(t->ready_waiter);  // only one reader at a time
                        t->ready_waiter = std::move(c);
                        t->waiting_op = op;
                    }
                }
                if (displaced) displaced->complete(fail(cancelled_error()));
                if (now) now->complete(cancelled ? ReadyResult(fail(cancelled_error())) : ReadyResult{});
            });
    }

private:
    std::optional<Result<std::string, HttpError>> try_take() {
        bool resume = false;
        std::optional<Result<std::string, HttpError>> out;
        {
            std::lock_guard lk(t_->mtx);
            if (!t_->pieces.empty()) {
                std::string piece = std::move(t_->pieces.front());
                t_->pieces.pop_front();
                t_->buffered -= piece.size();
                // Resuming at 256 KiB and not just below the limit leaves room for a full read, so
                // the transfer does not pause again at once. With 512 KiB held, taking a 256 KiB
                // piece is enough.
                if (t_->paused && t_->buffered <= BUFFER_LIMIT / 2) {
                    // Cleared here so that one pause leads to one Resume, however many pieces are
                    // taken before the driver acts.
                    t_->paused = false;
                    resume = true;
                }
                out.emplace(std::move(piece));
            } else if (t_->finished) {
                if (t_->failure) {
                    out.emplace(fail(*t_->failure));
                } else {
                    out.emplace(std::string());
                }
            }
        }
        // Submitted once the transfer's lock is free, so the two mutexes are not held together.
        // The driver applies it between callbacks, after the pause has reached libcurl.
        if (resume) driver_->submit({Command::Kind::Resume, t_});
        return out;
    }

    std::shared_ptr<Transfer> t_;
    // Keeps the driver object valid for submit() even when the client is gone; its thread has
    // stopped by then and submit() just returns false.
    std::shared_ptr<Driver> driver_;
};

HeadResult Driver::make_response(Transfer& t) {
    return std::unique_ptr<Response>(
        std::make_unique<CurlResponse>(t.shared_from_this(), t.driver->shared()));
}

class CurlClient final : public HttpClient {
public:
    CurlClient(ClientSettings settings, ProxySettings proxies, std::shared_ptr<Driver> driver)
        : settings_(std::move(settings)), proxies_(std::move(proxies)), driver_(std::move(driver)) {}

    // Parked operations are destroyed here, while retire() lets go of them without running their
    // destructors.
    ~CurlClient() override { driver_->stop(false); }

    void retire() override { driver_->stop(true); }

    // Not a coroutine: the request is prepared at once and the initiation parks the caller.
    asio::awaitable<HeadResult> send(Request request) override {
        // A failure to prepare is not returned here but delivered through the completion, so
        // callers see one path for all errors.
        auto built = prepare(request);
        return detail::await_completion<HeadResult>(
            [built = std::move(built), weak_driver = std::weak_ptr<Driver>(driver_)](
                std::unique_ptr<detail::Completion<HeadResult>> c, asio::cancellation_slot slot) {
                if (!built) {
                    c->complete(fail(built.error()));
                    return;
                }
                const std::shared_ptr<Transfer>& t = *built;
                std::uint64_t op = 0;
                {
                    std::lock_guard lk(t->mtx);
                    op = t->next_op++;
                }
                if (slot.is_connected()) {
                    slot.assign([weak = std::weak_ptr<Transfer>(t), weak_driver, op](asio::cancellation_type) {
                        auto tr = weak.lock();
                        if (!tr) return;
                        std::unique_ptr<detail::Completion<HeadResult>> parked;
                        {
                            std::lock_guard lk(tr->mtx);
                            if (tr->waiting_op == op && tr->head_waiter) {
                                parked = std::move(tr->head_waiter);
                                tr->waiting_op = 0;
                                // Makes the driver skip an Add it has not applied yet; the Abandon
                                // below ends a transfer that is already running.
                                tr->abandoned = true;
                            } else if (!tr->head_ready) {
                                tr->cancelled_op = op;
                            }
                        }
                        if (parked) {
                            parked->complete(fail(cancelled_error()));
                            if (auto drv = weak_driver.lock()) drv->submit({Command::Kind::Abandon, tr});
                        }
                    });
                }
                {
                    std::lock_guard lk(t->mtx);
                    if (t->cancelled_op != op) {
                        // Parked before the Add is submitted, because the driver may answer on its
                        // own thread as soon as the command is queued.
                        t->head_waiter = std::move(c);
                        t->waiting_op = op;
                    }
                }
                // Still set only when the operation was cancelled before it could be parked;
                // otherwise the move above left it null. The request is then not submitted at all.
                if (c) {
                    c->complete(fail(cancelled_error()));
                    return;
                }
                auto drv = weak_driver.lock();
                if (drv && drv->submit({Command::Kind::Add, t})) return;
                // A retired client never answers; its parked caller is let go of untouched, like
                // those parked when it retired (destroying it here would end the very coroutine
                // that is starting this operation).
                std::lock_guard lk(t->mtx);
                static_cast<void>(t->head_waiter.release());
            });
    }

private:
    Result<std::shared_ptr<Transfer>, HttpError> prepare(const Request& request) {
        // Parse first: a URL that cannot be formed never reaches the network.
        std::unique_ptr<CURLU, UrlCleanup> u(curl_url());
        if (!u || curl_url_set(u.get(), CURLUPART_URL, request.url.c_str(), 0) != CURLUE_OK) {
            return fail(builder_error());
        }
        char* raw_scheme = nullptr;
        char* raw_url = nullptr;
        if (curl_url_get(u.get(), CURLUPART_SCHEME, &raw_scheme, 0) != CURLUE_OK ||
            curl_url_get(u.get(), CURLUPART_URL, &raw_url, 0) != CURLUE_OK) {
            // The scheme may have been obtained before the URL failed. The owners below do not
            // exist yet, so it is freed by hand; a null pointer is accepted.
            curl_free(raw_scheme);
            return fail(builder_error());
        }
        std::unique_ptr<char, CurlFree> scheme_holder(raw_scheme), url_holder(raw_url);
        std::string scheme(raw_scheme);
        if (scheme != "http" && scheme != "https") return fail(builder_error());

        auto t = std::make_shared<Transfer>();
        t->url = raw_url;
        t->read_timeout = settings_.read_timeout;
        t->driver = driver_.get();
        t->easy.reset(curl_easy_init());
        if (!t->easy) return fail(builder_error());

        bool has_accept = false;
        curl_slist* list = nullptr;
        // On failure libcurl returns null and leaves the list as it was, so the old head is kept
        // and can still be freed.
        auto append = [&](const std::string& line) {
            curl_slist* next = curl_slist_append(list, line.c_str());
            if (next != nullptr) list = next;
            return next != nullptr;
        };
        bool ok = true;
        for (const auto& h : request.headers) {
            if (iequals(h.name, "accept")) has_accept = true;
            // "Name;" is how libcurl sends a header with an empty value.
            ok = ok && append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
        }
        if (!has_accept) ok = ok && append("Accept: */*");
        // Handed over before the check below, so that a partly built list is freed with the
        // transfer.
        t->header_list.reset(list);
        if (!ok) return fail(builder_error());

        CURL* e = t->easy.get();
        const std::string& proxy = proxy_for_scheme(proxies_, scheme);
        bool set = true;
        // After the first failure the remaining options are skipped, and the result is checked
        // once at the end. curl_easy_setopt is variadic and converts nothing, so numeric values
        // must be passed as long, hence the suffixes and casts.
        auto opt = [&](CURLoption o, auto v) { set = set && curl_easy_setopt(e, o, v) == CURLE_OK; };
        opt(CURLOPT_URL, t->url.c_str());
        opt(CURLOPT_PRIVATE, static_cast<void*>(t.get()));
        // Keeps libcurl from using signals for timeouts, which is not sound in a program with
        // several threads.
        opt(CURLOPT_NOSIGNAL, 1L);
        opt(CURLOPT_USERAGENT, USER_AGENT.c_str());
        opt(CURLOPT_HTTPHEADER, t->header_list.get());
        if (request.method == Method::Head) {
            opt(CURLOPT_NOBODY, 1L);
        } else {
            opt(CURLOPT_HTTPGET, 1L);
        }
        // HTTP/1.1 does not multiplex, so transfers running side by side use a connection apiece.
        // This is why the driver sets no limit per host.
        opt(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        opt(CURLOPT_PROTOCOLS_STR, "http,https");
        opt(CURLOPT_FOLLOWLOCATION, 1L);
        opt(CURLOPT_MAXREDIRS, MAX_REDIRECTS);
        // A redirect to another scheme ends with CURLE_UNSUPPORTED_PROTOCOL, which failure_of
        // reports as a redirect error.
        opt(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        // The read deadline already runs while connecting, so the shorter of the two ends an
        // attempt that hangs.
        opt(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count()));
        opt(CURLOPT_TCP_KEEPALIVE, 1L);
        opt(CURLOPT_TCP_KEEPIDLE, KEEPALIVE_IDLE_SECONDS);
        opt(CURLOPT_TCP_KEEPINTVL, KEEPALIVE_INTERVAL_SECONDS);
        opt(CURLOPT_SOCKOPTFUNCTION, &set_keepalive_probes);
        opt(CURLOPT_MAXAGE_CONN, IDLE_CONNECTION_SECONDS);
        // This is the lowest version accepted; newer ones can still be negotiated.
        opt(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        opt(CURLOPT_SSL_VERIFYPEER, 1L);
        opt(CURLOPT_SSL_VERIFYHOST, 2L);
        if (settings_.extra_ca_file) opt(CURLOPT_CAINFO, settings_.extra_ca_file->c_str());
        // An explicit (possibly empty) proxy and no-proxy list replace libcurl's own reading of
        // the environment, which ignores HTTP_PROXY.
        opt(CURLOPT_PROXY, proxy.c_str());
        opt(CURLOPT_NOPROXY, proxies_.no_proxy.c_str());
        // Otherwise on_header would also see the proxy's answer to CONNECT, and its 200 would be
        // taken for the final head.
        opt(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        opt(CURLOPT_BUFFERSIZE, BUFFER_SIZE);
        opt(CURLOPT_HEADERFUNCTION, &Driver::on_header);
        opt(CURLOPT_HEADERDATA, static_cast<void*>(t.get()));
        opt(CURLOPT_WRITEFUNCTION, &Driver::on_body);
        opt(CURLOPT_WRITEDATA, static_cast<void*>(t.get()));
        if (!set) return fail(builder_error());
        return t;
    }

    ClientSettings settings_;
    ProxySettings proxies_;
    std::shared_ptr<Driver> driver_;
};

// The results are kept in static locals, so the setup runs once even when several threads build
// clients, and a failure is reported again to later callers.
Result<void, std::string> global_init() {
#if defined(__GLIBC__)
    // Body pieces are allocated here and freed by the reader on another thread. With glibc's
    // adaptive thresholds such blocks go back to the kernel after each piece and every new piece
    // page-faults afresh, which halves throughput; fixed thresholds keep them in the heap for
    // reuse. The trim threshold and two arenas keep what stays cached small: a few downloads
    // should not cost tens of megabytes of idle heap.
    static const bool heap_tuned = mallopt(M_MMAP_THRESHOLD, 4 << 20) != 0 && mallopt(M_TRIM_THRESHOLD, 4 << 20) != 0 && mallopt(M_ARENA_MAX, 2) != 0;
    static_cast<void>(heap_tuned);
#endif
    static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) return fail(std::string(curl_easy_strerror(code)));
    return {};
}

}  // namespace

Result<std::shared_ptr<HttpClient>, std::string> build_http_client(const ClientSettings& settings) {
    if (auto init = global_init(); !init) return fail(std::move(init.error()));
    // Opened just to see that it can be read, so a wrong path fails when the client is built and
    // not at the first request.
    if (settings.extra_ca_file && !std::ifstream(*settings.extra_ca_file)) {
        return fail(std::string("builder error"));
    }
    auto driver = Driver::start();
    if (!driver) return fail(std::move(driver.error()));
    // The proxy variables are read once, here; later changes to the environment do not affect this
    // client.
    return std::shared_ptr<HttpClient>(
        std::make_shared<CurlClient>(settings, proxy_settings_from_environment(), std::move(*driver)));
}

}  // namespace velmora::http
