// Plain sockets on a thread of its own (BSD sockets on Linux, Winsock on Windows). The accepted
// socket does not block; every wait is a select() with a time limit, so a send that finds no room
// shows as a stall without giving up on the socket.
#include "raw_peer.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <vector>

namespace velmora::test_support {

namespace {

#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket NO_SOCKET = INVALID_SOCKET;
void close_socket(Socket s) { ::closesocket(s); }
constexpr int SEND_FLAGS = 0;
using SendLength = int;
void set_non_blocking(Socket s) {
    u_long on = 1;
    // FIONBIO is an unsigned constant beyond long's range; the parameter is a long.
    ::ioctlsocket(s, static_cast<long>(static_cast<u_long>(FIONBIO)), &on);
}
bool would_block() { return ::WSAGetLastError() == WSAEWOULDBLOCK; }
struct SocketLibrary {
    SocketLibrary() {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
    }
    ~SocketLibrary() { ::WSACleanup(); }
};
#else
using Socket = int;
using SendLength = std::size_t;
constexpr Socket NO_SOCKET = -1;
void close_socket(Socket s) { ::close(s); }
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
void set_non_blocking(Socket s) { ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK); }
bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK; }
struct SocketLibrary {
    SocketLibrary() {}  // nothing to start on POSIX
};
#endif

Socket to_socket(std::intptr_t fd) { return static_cast<Socket>(fd); }

// True when the socket is readable (or writable) within the time limit.
bool wait_ready(Socket s, bool for_write, std::chrono::milliseconds limit) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval tv{};
    tv.tv_sec = static_cast<decltype(tv.tv_sec)>(limit.count() / 1000);
    tv.tv_usec = static_cast<decltype(tv.tv_usec)>((limit.count() % 1000) * 1000);
    const int n =
        ::select(static_cast<int>(s) + 1, for_write ? nullptr : &set, for_write ? &set : nullptr, nullptr, &tv);
    return n > 0;
}

}  // namespace

RawPeer::RawPeer(std::string head_text, std::uint64_t body_bytes, int send_buffer,
                 std::chrono::milliseconds stall_after)
    : head_(std::move(head_text)), body_bytes_(body_bytes), stall_after_(stall_after) {
    [[maybe_unused]] static SocketLibrary library;
    Socket s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s == NO_SOCKET) throw std::runtime_error("socket");
    // Set before listening, so the accepted connection has it from its first byte.
    if (send_buffer > 0) {
        ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&send_buffer), sizeof send_buffer);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 4) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close_socket(s);
        throw std::runtime_error("bind");
    }
    listen_fd_ = static_cast<std::intptr_t>(s);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
}

RawPeer::~RawPeer() {
    {
        std::lock_guard lk(mtx_);
        stopping_ = true;
    }
    thread_.join();
    close_socket(to_socket(listen_fd_));
}

std::string RawPeer::url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

void RawPeer::serve() {
    auto stopping = [&] {
        std::lock_guard lk(mtx_);
        return stopping_;
    };
    // Accept is bounded too, so a test that never connects still ends.
    const Socket listener = to_socket(listen_fd_);
    Socket fd = NO_SOCKET;
    for (int i = 0; i < 300 && fd == NO_SOCKET && !stopping(); ++i) {
        if (wait_ready(listener, false, std::chrono::milliseconds(100))) fd = ::accept(listener, nullptr, nullptr);
    }
    if (fd == NO_SOCKET) return;
    set_non_blocking(fd);

    std::string got;
    char buf[4096];
    for (int i = 0; i < 3000 && got.find("\r\n\r\n") == std::string::npos && !stopping(); ++i) {
        if (!wait_ready(fd, false, std::chrono::milliseconds(100))) continue;
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && would_block()) continue;
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    {
        std::lock_guard lk(mtx_);
        requested_ = true;
    }
    cv_.notify_all();

    bool broken = false;
    std::uint64_t body_sent = 0;
    auto send_all = [&](const char* p, std::size_t n, bool body) {
        std::size_t done = 0;
        // Each stalled try waits stall_after; a stall longer than two minutes ends the peer.
        const auto max_tries = std::chrono::minutes(2) / std::max(stall_after_, std::chrono::milliseconds(1));
        for (std::int64_t tries = 0; done < n && tries < max_tries && !stopping();) {
            if (!wait_ready(fd, true, stall_after_)) {
                ++tries;
                std::lock_guard lk(mtx_);
                if (stalls_.empty() || stalls_.back() != body_sent) {
                    stalls_.push_back(body_sent);
                    cv_.notify_all();
                }
                continue;
            }
            const auto w =
                ::send(fd, p + done, static_cast<SendLength>(std::min<std::size_t>(n - done, std::size_t{1} << 16)),
                       SEND_FLAGS);
            if (w < 0 && would_block()) continue;
            if (w <= 0) {
                broken = true;
                return;
            }
            done += static_cast<std::size_t>(w);
            if (body) body_sent += static_cast<std::uint64_t>(w);
        }
    };
    send_all(head_.data(), head_.size(), false);
    std::vector<char> block(64 * 1024);
    while (body_sent < body_bytes_ && !broken && !stopping()) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), body_bytes_ - body_sent));
        for (std::size_t i = 0; i < n; ++i) block[i] = pattern_byte(body_sent + i);
        const std::uint64_t before = body_sent;
        send_all(block.data(), n, true);
        if (body_sent - before < n) break;  // stopped or broken
    }
    {
        std::lock_guard lk(mtx_);
        all_sent_ = body_sent == body_bytes_ && !broken;
    }
    cv_.notify_all();
    // Then wait for the client to go away (end of file or reset), for at most 30 seconds.
    for (int i = 0; i < 300 && !broken && !stopping(); ++i) {
        if (!wait_ready(fd, false, std::chrono::milliseconds(100))) continue;
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0 || (n < 0 && would_block())) continue;
        broken = true;
    }
    {
        std::lock_guard lk(mtx_);
        closed_ = broken;
    }
    cv_.notify_all();
    close_socket(fd);
}

bool RawPeer::wait_until(std::chrono::milliseconds timeout, const bool& flag) {
    std::unique_lock lk(mtx_);
    return cv_.wait_for(lk, timeout, [&] { return flag; });
}

bool RawPeer::wait_for_request(std::chrono::milliseconds timeout) { return wait_until(timeout, requested_); }
bool RawPeer::wait_for_close(std::chrono::milliseconds timeout) { return wait_until(timeout, closed_); }

std::optional<std::uint64_t> RawPeer::wait_for_stall(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mtx_);
    cv_.wait_for(lk, timeout, [&] { return stalls_.size() >= n || all_sent_; });
    if (stalls_.size() < n) return std::nullopt;
    return stalls_[n - 1];
}

std::uint64_t RawPeer::send_buffer_bytes() const {
    int size = 0;
    socklen_t len = sizeof size;
    ::getsockopt(to_socket(listen_fd_), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&size), &len);
    return static_cast<std::uint64_t>(size);
}

}  // namespace velmora::test_support
