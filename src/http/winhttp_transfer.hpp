// The WinHTTP transfer state machine: one request with its redirects and its streamed response,
// driven by WinHTTP's status callbacks on WinHTTP's own threads, and the client state all of a
// client's transfers share. Private to the WinHTTP transport.
#pragma once

#include <windows.h>
#include <winhttp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "http/http_client.hpp"
#include "http/http_url.hpp"
#include "http/parked_waits.hpp"
#include "http/proxy_env.hpp"
#include "http/winhttp_session.hpp"

namespace velmora::http::detail {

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
    Result<std::shared_ptr<Session>, std::string> session_for(const HttpUrl& url);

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
    ~Transfer();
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
    std::string read_buffer;  // WinHTTP writes into it while `read_in_flight`
    bool reading = false;     // a query or a read is outstanding
    // WinHttpReadData has the buffer and has not reported back (READ_COMPLETE, or a
    // REQUEST_ERROR of that read). Only then may the buffer go: closing the handle does not end
    // the read, and wine has been seen to write into it after the handle-closing notification.
    bool read_in_flight = false;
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
    void on_error(HINTERNET h, const WINHTTP_ASYNC_RESULT& result);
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

// The callback of every session: hands each notification to the transfer of its request handle.
void CALLBACK on_status(HINTERNET handle, DWORD_PTR context, DWORD status, void* info, DWORD length);

// The reading side of a transfer whose head has arrived; defined with the client.
std::unique_ptr<Response> make_response(std::shared_ptr<Transfer> t);

}  // namespace velmora::http::detail
