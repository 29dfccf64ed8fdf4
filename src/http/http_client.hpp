// The HTTP/1.1 client interface the catalogue fetch and the download engine use. The libcurl
// transport behind it is chosen at build time; logic code includes only this header.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace velmora::http {

namespace asio = boost::asio;

// An HTTP client failure. `description` is the text users read after "Network error: ",
// for example "error sending request for url (https://host/path)".
struct HttpError {
    enum class Kind {
        Builder,    // "builder error"
        Request,    // "error sending request for url (...)"
        Redirect,   // "error following redirect for url (...)"
        Status,     // "HTTP status client/server error (...) for url (...)"
        Body,       // "error decoding response body"
        Cancelled,  // the operation was abandoned by its caller
    };
    Kind kind = Kind::Request;
    std::string description;
    // A Request failure where the host name did not resolve or the connection was refused: the
    // server was never reached, so trying it again at once is unlikely to help.
    bool unreachable = false;
};

struct Header {
    std::string name;
    std::string value;
};

enum class Method { Get, Head };

struct Request {
    Method method = Method::Get;
    std::string url;
    std::vector<Header> headers;  // added to the client's own User-Agent and Accept
};

struct ResponseHead {
    int status = 0;
    std::string reason;                           // reason phrase as sent (may be empty)
    std::vector<Header> headers;                  // of the final response, after redirects
    std::optional<std::uint64_t> content_length;  // exact body length when known
    std::string url;                              // final URL, after redirects

    // First header of that name, compared without regard to ASCII case.
    std::optional<std::string_view> header(std::string_view name) const;
};

// "HTTP status client error (404 Not Found) for url (...)" / "... server error ..." for a
// status from 400 to 599; nothing for any other status.
std::optional<HttpError> status_error(const ResponseHead& head);

// The standard reason phrase for a status code, or "<unknown status code>".
std::string_view canonical_reason(int status);

// A response whose body is streamed. While nobody waits in read(), the transfer is paused, so
// a slow consumer holds back the network instead of growing memory. Destroying the response
// abandons the transfer.
class Response {
public:
    virtual ~Response() = default;
    virtual const ResponseHead& head() const = 0;

    // The next piece of the body; an empty piece means the body ended cleanly. Supports
    // per-operation cancellation (it can be raced with `||`).
    virtual asio::awaitable<Result<std::string, HttpError>> read() = 0;

    // Waits until read() can answer at once (data, the end, or an error) without taking anything.
    // Cancelling it never loses body data, so this is the wait to race against timers with `||`;
    // a read() that loses a race on a multi-threaded executor may drop the piece it had taken.
    // Fails only with Kind::Cancelled.
    virtual asio::awaitable<Result<void, HttpError>> wait_readable() { co_return Result<void, HttpError>{}; }

    // Reads the rest of the body into one string.
    asio::awaitable<Result<std::string, HttpError>> read_all();
};

// Settings of a client. Production uses the defaults; tests shorten times and add a CA file.
struct ClientSettings {
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
    std::chrono::milliseconds read_timeout{std::chrono::seconds(60)};
    std::optional<std::string> extra_ca_file;  // test-only trust anchor; empty: system roots
};

class HttpClient {
public:
    virtual ~HttpClient() = default;

    // Sends the request and waits for the response head (redirects followed). Any status is a
    // success here; callers map 4xx/5xx with status_error. Supports per-operation cancellation.
    virtual asio::awaitable<Result<std::unique_ptr<Response>, HttpError>> send(Request request) = 0;

    // Stops the client before the executors it serves go away: every operation still waiting
    // completes as cancelled (on its own executor), and later ones are refused as cancelled at
    // once, so no waiting operation (and no work guard it holds) outlives the client's owner.
    // Safe to call more than once; the transports' destructors call it too. A client that parks
    // nothing (a test double over another client) has nothing to stop.
    virtual void stop() {}
};

// "Velmora580Downloader/3.0.28 (<platform tag>)"
extern const std::string USER_AGENT;

// Builds a client with the fixed settings. The error text follows "Failed to build HTTP client: ".
// main builds the program's one client and hands it to the catalogue fetch and to every job.
Result<std::shared_ptr<HttpClient>, std::string> build_http_client(const ClientSettings& settings = {});

}  // namespace velmora::http
