// One WinHTTP session (a connection pool with the client's settings and one proxy route) and how
// it is opened. Private to the WinHTTP transport.
#pragma once

#include <windows.h>
#include <winhttp.h>

#include <memory>
#include <string>

#include "common/result.hpp"
#include "http/http_client.hpp"

namespace velmora::http::detail {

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

// An asynchronous session whose request handles report to `callback`: the given proxy (none when
// empty) or, with WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, the system's; the client's timeouts, TLS
// 1.2 or later, no redirects of its own and no limit on connections per server.
Result<std::shared_ptr<Session>, std::string> open_session(DWORD access, const std::wstring& proxy,
                                                           const ClientSettings& settings,
                                                           WINHTTP_STATUS_CALLBACK callback);

}  // namespace velmora::http::detail
