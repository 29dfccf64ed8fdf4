// Description texts of client failures, status errors and the standard reason phrases.
#include "http/errors.hpp"

#include "common/printable_text.hpp"
#include "http/header_parser.hpp"

namespace velmora::http {

namespace {
// URLs and reason phrases come from servers (a redirect's Location, the status line): they are
// made printable here, before they reach a message anyone prints.
std::string with_url(std::string_view what, std::string_view url) {
    // Only the URL goes through printable_text; `what` is copied as it stands. A caller that puts
    // server text into `what` has to make it printable first, as status_error does with the reason
    // phrase.
    std::string s(what);
    s += " for url (";
    s += printable_text(url);
    s += ')';
    return s;
}
}  // namespace

HttpError builder_error() { return {HttpError::Kind::Builder, "builder error"}; }

HttpError request_error(std::string_view url) {
    return {HttpError::Kind::Request, with_url("error sending request", url)};
}

// Takes its text from request_error, so both failures read the same to the user. Code that wants
// to tell them apart has to look at the flag, because the description does not differ.
HttpError unreachable_error(std::string_view url) {
    HttpError e = request_error(url);
    e.unreachable = true;
    return e;
}

HttpError redirect_error(std::string_view url) {
    return {HttpError::Kind::Redirect, with_url("error following redirect", url)};
}

// Shares its kind with redirect_error, so callers that switch on the kind treat both alike; only
// the words after the closing parenthesis tell them apart. The URL shown is the refused target,
// not the address that sent the redirect.
HttpError insecure_redirect_error(std::string_view location) {
    return {HttpError::Kind::Redirect,
            with_url("error following redirect", location) + ": redirect from https to http refused"};
}

// The limit is printed from the constant, so the text follows any change to it: 64 * 1024 gives
// "response head larger than 65536 bytes". `unreachable` keeps its default of false, since a
// server did answer.
HttpError head_too_large_error(std::string_view url) {
    return {HttpError::Kind::Request, with_url("error sending request", url) + ": response head larger than " +
                                          std::to_string(MAX_HEAD_BYTES) + " bytes"};
}

// Takes no URL, so the text is the same for every response whose body fails.
HttpError body_error() { return {HttpError::Kind::Body, "error decoding response body"}; }

HttpError cancelled_error() { return {HttpError::Kind::Cancelled, "operation was cancelled"}; }

std::optional<HttpError> status_error(const ResponseHead& head) {
    // Both ends are inside the error range: 400 and 599 give an error, 399 and 600 do not. A
    // status of 0, which the parser reports when the status line has no digits, also ends here
    // without an error.
    if (head.status < 400 || head.status > 599) return std::nullopt;
    // The server's own phrase wins when it sent one; otherwise the standard one.
    std::string_view reason = head.reason.empty() ? canonical_reason(head.status) : head.reason;
    std::string what = head.status < 500 ? "HTTP status client error (" : "HTTP status server error (";
    what += std::to_string(head.status);
    what += ' ';
    // Cleaned here because the phrase may be the server's own bytes and with_url leaves its first
    // argument untouched.
    what += printable_text(reason);
    what += ')';
    return HttpError{HttpError::Kind::Status, with_url(what, head.url)};
}

// Returns views of string literals, so the result stays valid for the whole run and status_error
// can hold it without a copy.
std::string_view canonical_reason(int status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        // Not empty, so a message built from it still has words after the number: 499 without a
        // phrase of its own reads "499 <unknown status code>".
        default: return "<unknown status code>";
    }
}

}  // namespace velmora::http
