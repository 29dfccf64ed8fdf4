// A one-connection raw TCP peer on 127.0.0.1 for what the test server cannot show: when its own
// sends stall (backpressure) and when the client closes the connection (abandonment).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora::test_support {

class RawPeer {
public:
    // Accepts one connection, reads the request head, sends head_text, then body_bytes of a
    // counting pattern (pattern_byte). A body of 0 bytes sends nothing after the head. A
    // send_buffer above 0 fixes the connection's kernel send buffer (SO_SNDBUF); a send that
    // finds no room for stall_after counts as a stall.
    RawPeer(std::string head_text, std::uint64_t body_bytes, int send_buffer = 0,
            std::chrono::milliseconds stall_after = std::chrono::seconds(1));
    ~RawPeer();
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path = "/") const;

    // True once the request head arrived.
    bool wait_for_request(std::chrono::milliseconds timeout);
    // A stall is a send that found no room for stall_after; only the first at each position
    // counts. Gives how many body bytes had been sent when the n-th stall (from 1) began, or nothing when the whole answer went out first or the timeout passed.
    std::optional<std::uint64_t> wait_for_stall(std::size_t n, std::chrono::milliseconds timeout);
    // The kernel's send buffer of the connection in bytes, as the kernel reports it (it doubles
    // what was asked for, to cover its own overhead).
    std::uint64_t send_buffer_bytes() const;
    // True once the client closed or reset the connection.
    bool wait_for_close(std::chrono::milliseconds timeout);

    static char pattern_byte(std::uint64_t offset) { return static_cast<char>('a' + offset % 23); }

private:
    void serve();
    bool wait_until(std::chrono::milliseconds timeout, const bool& flag);

    std::intptr_t listen_fd_ = -1;  // the listening socket (a SOCKET on Windows)
    std::uint16_t port_ = 0;
    std::string head_;
    std::uint64_t body_bytes_;
    std::chrono::milliseconds stall_after_;
    mutable std::mutex mtx_;
    std::condition_variable cv_;
    bool requested_ = false;
    bool closed_ = false;
    bool stopping_ = false;
    bool all_sent_ = false;
    std::vector<std::uint64_t> stalls_;  // where each stall began
    std::thread thread_;
};

}  // namespace velmora::test_support
