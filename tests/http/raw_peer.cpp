// Blocking POSIX sockets on a thread of its own; every wait is bounded by socket time-outs.
#include "raw_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <vector>

namespace velmora::test_support {

namespace {
void set_timeout(int fd, int option, std::chrono::milliseconds t) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(t.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
    setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}
}  // namespace

RawPeer::RawPeer(std::string head_text, std::uint64_t body_bytes, int send_buffer,
                 std::chrono::milliseconds stall_after)
    : head_(std::move(head_text)), body_bytes_(body_bytes), stall_after_(stall_after) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket");
    // Set before listening, so the accepted connection has it from its first byte.
    if (send_buffer > 0) ::setsockopt(listen_fd_, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 4) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("bind");
    }
    port_ = ntohs(addr.sin_port);
    // Accept is bounded too, so a test that never connects still ends.
    set_timeout(listen_fd_, SO_RCVTIMEO, std::chrono::seconds(30));
    thread_ = std::thread([this] { serve(); });
}

RawPeer::~RawPeer() {
    {
        std::lock_guard lk(mtx_);
        stopping_ = true;
    }
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
}

std::string RawPeer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void RawPeer::serve() {
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    set_timeout(fd, SO_RCVTIMEO, std::chrono::seconds(30));
    set_timeout(fd, SO_SNDTIMEO, stall_after_);
    std::string got;
    char buf[4096];
    for (int i = 0; i < 1000 && got.find("\r\n\r\n") == std::string::npos; ++i) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    {
        std::lock_guard lk(mtx_);
        requested_ = true;
    }
    cv_.notify_all();

    auto stopping = [&] {
        std::lock_guard lk(mtx_);
        return stopping_;
    };
    bool broken = false;
    std::uint64_t body_sent = 0;
    auto send_all = [&](const char* p, std::size_t n, bool body) {
        std::size_t done = 0;
        // Each stalled try waits stall_after; a stall longer than two minutes ends the peer.
        const auto max_tries = std::chrono::minutes(2) / std::max(stall_after_, std::chrono::milliseconds(1));
        for (std::int64_t tries = 0; done < n && tries < max_tries && !stopping();) {
            ssize_t w = ::send(fd, p + done, n - done, MSG_NOSIGNAL);
            if (w > 0) {
                done += static_cast<std::size_t>(w);
                if (body) body_sent += static_cast<std::uint64_t>(w);
                continue;
            }
            if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                ++tries;
                std::lock_guard lk(mtx_);
                if (stalls_.empty() || stalls_.back() != body_sent) {
                    stalls_.push_back(body_sent);
                    cv_.notify_all();
                }
                continue;
            }
            broken = true;
            return;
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
    // Then wait for the client to go away (end of file or reset), bounded by the receive time-out.
    for (int i = 0; i < 100000 && !broken && !stopping(); ++i) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        broken = true;
    }
    {
        std::lock_guard lk(mtx_);
        closed_ = broken;
    }
    cv_.notify_all();
    ::close(fd);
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
    ::getsockopt(listen_fd_, SOL_SOCKET, SO_SNDBUF, &size, &len);
    return static_cast<std::uint64_t>(size);
}

}  // namespace velmora::test_support
