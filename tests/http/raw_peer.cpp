// Blocking POSIX sockets on a thread of its own; every wait is bounded by socket time-outs.
#include "raw_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

namespace velmora::testing {

namespace {
void set_timeout(int fd, int option, std::chrono::milliseconds t) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(t.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
    setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}
}  // namespace

RawPeer::RawPeer(std::string head_text, std::uint64_t body_bytes)
    : head_(std::move(head_text)), body_bytes_(body_bytes) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket");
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
    set_timeout(fd, SO_SNDTIMEO, std::chrono::seconds(1));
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
    auto send_all = [&](const char* p, std::size_t n, std::uint64_t offset) {
        std::size_t done = 0;
        // Each stalled try waits a second; a stall longer than two minutes ends the peer.
        for (int tries = 0; done < n && tries < 120 && !stopping();) {
            ssize_t w = ::send(fd, p + done, n - done, MSG_NOSIGNAL);
            if (w > 0) {
                done += static_cast<std::size_t>(w);
                continue;
            }
            if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                ++tries;
                std::lock_guard lk(mtx_);
                if (!stalled_) {
                    stalled_ = true;
                    stalled_at_ = offset + done;
                    cv_.notify_all();
                }
                continue;
            }
            broken = true;
            return;
        }
    };
    send_all(head_.data(), head_.size(), 0);
    std::vector<char> block(64 * 1024);
    for (std::uint64_t sent = 0; sent < body_bytes_ && !broken && !stopping();) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), body_bytes_ - sent));
        for (std::size_t i = 0; i < n; ++i) block[i] = pattern_byte(sent + i);
        send_all(block.data(), n, sent);
        sent += n;
    }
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
bool RawPeer::wait_for_send_stall(std::chrono::milliseconds timeout) { return wait_until(timeout, stalled_); }
bool RawPeer::wait_for_close(std::chrono::milliseconds timeout) { return wait_until(timeout, closed_); }

std::uint64_t RawPeer::sent_when_stalled() const {
    std::lock_guard lk(mtx_);
    return stalled_at_;
}

}  // namespace velmora::testing
