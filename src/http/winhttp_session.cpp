// Opening a WinHTTP session with the client's fixed settings.
#include <winsock2.h>
#include <windows.h>
#include <mstcpip.h>
#include <winhttp.h>

#include "common/windows_text.hpp"
#include "http/header_parser.hpp"
#include "http/winhttp_session.hpp"

#ifndef WINHTTP_OPTION_TCP_KEEPALIVE
#define WINHTTP_OPTION_TCP_KEEPALIVE 152
#endif

namespace velmora::http::detail {

namespace {

constexpr ULONG KEEPALIVE_IDLE_MS = 30'000;
constexpr ULONG KEEPALIVE_INTERVAL_MS = 15'000;

}  // namespace

Result<std::shared_ptr<Session>, std::string> open_session(DWORD access, const std::wstring& proxy,
                                                           const ClientSettings& settings,
                                                           WINHTTP_STATUS_CALLBACK callback) {
    const std::wstring agent = windows::widen(USER_AGENT);
    HINTERNET h = ::WinHttpOpen(agent.c_str(), access, proxy.empty() ? WINHTTP_NO_PROXY_NAME : proxy.c_str(),
                                WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    if (h == nullptr && access == WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY) {
        // Before Windows 8.1: the proxy configured for WinHTTP (netsh winhttp).
        h = ::WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                          WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    }
    if (h == nullptr) return fail("cannot open a WinHTTP session: " + windows::error_text(::GetLastError()));
    auto session = std::make_shared<Session>(h);
    if (::WinHttpSetStatusCallback(h, callback, WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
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

}  // namespace velmora::http::detail
