// The libcurl driver: one multi handle (so one connection pool) owned and driven by one thread,
// and the transfers it runs. Requests, resumption of paused bodies and abandonment reach it
// through a small locked queue. Private to the libcurl transport.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "runtime/completion.hpp"
#include "http/header_parser.hpp"
#include "http/http_client.hpp"
#include "http/parked_waits.hpp"

namespace velmora::http::detail {

using Clock = std::chrono::steady_clock;

// libcurl receives up to this much per read; the reader may fall behind by two such pieces
// before the transfer is paused.
inline constexpr long BUFFER_SIZE = 256 * 1024;
inline constexpr std::size_t BUFFER_LIMIT = 2 * BUFFER_SIZE;
// Data arriving while earlier data still waits is gathered into pieces of about this size.
inline constexpr std::size_t PIECE_CAPACITY = 256 * 1024;

struct EasyCleanup {
    void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct SlistCleanup {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MultiCleanup {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

class Driver;

// One request and its streamed response, shared by the driver thread and the reader.
struct Transfer : std::enable_shared_from_this<Transfer> {
    std::unique_ptr<curl_slist, SlistCleanup> header_list;  // outlives the handle that uses it
    std::unique_ptr<CURL, EasyCleanup> easy;
    std::string url;  // the request URL as parsed
    std::chrono::milliseconds read_timeout{};
    Driver* driver = nullptr;

    // Driver thread only.
    bool in_multi = false;
    bool curl_paused = false;
    bool redirected = false;  // a redirect was followed
    std::optional<Clock::time_point> deadline;
    HeadParser parsing;                // the head being received (interim, redirect or final)
    std::optional<HttpError> refusal;  // why a callback stopped the transfer

    // Shared with the reader, under mtx.
    std::mutex mtx;
    std::deque<std::string> pieces;
    std::size_t buffered = 0;
    bool head_ready = false;
    ResponseHead head;
    bool finished = false;
    std::optional<HttpError> failure;
    bool paused = false;  // held back because the reader is behind; a draining reader resumes it
    bool abandoned = false;
    ParkedWaits waits;
};

struct Command {
    enum class Kind { Add, Abandon, Resume } kind;
    std::shared_ptr<Transfer> transfer;
};

class Driver : public std::enable_shared_from_this<Driver> {
public:
    static Result<std::shared_ptr<Driver>, std::string> start();
    ~Driver();

    // False once the driver has stopped: the command is dropped.
    bool submit(Command c);

    // Stops the thread and ends every transfer it had as cancelled: their parked operations
    // complete (posted to their executors), and later commands are refused. Idempotent.
    void stop();

    std::shared_ptr<Driver> shared() { return shared_from_this(); }

    // libcurl callbacks, on the driver thread; the transfer is their user pointer.
    static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user);
    static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user);

private:
    explicit Driver(std::unique_ptr<CURLM, MultiCleanup> m) : multi_(std::move(m)) {}

    void run();
    void apply(Command& c);
    void collect_finished();
    void expire_deadlines();
    int poll_timeout_ms();
    // Ends a transfer: removes it from the multi handle and wakes whoever waits on it.
    void finish(Transfer& t, std::optional<HttpError> failure);

    std::unique_ptr<CURLM, MultiCleanup> multi_;
    std::mutex mtx_;
    std::vector<Command> queue_;
    bool stopping_ = false;
    std::thread thread_;
    std::unordered_map<Transfer*, std::shared_ptr<Transfer>> active_;  // driver thread only
};

// The reading side of a transfer whose head has arrived; defined with the client.
std::unique_ptr<Response> make_response(std::shared_ptr<Transfer> t, std::shared_ptr<Driver> driver);

}  // namespace velmora::http::detail
