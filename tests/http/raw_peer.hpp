// A one-connection raw TCP peer on 127.0.0.1 for what the test server cannot show: when its own
// sends stall (backpressure) and when the client closes the connection (abandonment).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace velmora::testing {

class RawPeer {
public:
    // Accepts one connection, reads the request head, sends head_text, then body_bytes of a
    // counting pattern (pattern_byte). A body of 0 bytes sends nothing after the head.
    RawPeer(std::string head_text, std::uint64_t body_bytes);
    ~RawPeer();
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path = "/") const;

    // True once the request head arrived.
    bool wait_for_request(std::chrono::milliseconds timeout);
    // True once a send waited longer than a second for room; sent_when_stalled() tells how far.
    bool wait_for_send_stall(std::chrono::milliseconds timeout);
    std::uint64_t sent_when_stalled() const;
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
    mutable std::mutex mtx_;
    std::condition_variable cv_;
    bool requested_ = false;
    bool stalled_ = false;
    bool closed_ = false;
    bool stopping_ = false;
    std::uint64_t stalled_at_ = 0;
    std::thread thread_;
};

}  // namespace velmora::testing
