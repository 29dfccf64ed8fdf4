// CircuitBreaker: the guard that stops range requests to a server that keeps failing; there is one
// per server (breaker_registry.hpp). Opens after five counted failures and lets trial requests
// through after 30 s.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace velmora {

enum class BreakerState { Closed, Open, HalfOpen };

// How long an open breaker refuses requests. The attempt loop waits exactly this long after a
// refusal, so the next attempt normally finds the breaker ready for a trial request.
inline constexpr std::chrono::seconds BREAKER_OPEN_TIMEOUT{30};
// Consecutive counted failures (across all workers) that open the breaker.
inline constexpr std::uint32_t BREAKER_FAILURE_THRESHOLD = 5;

class CircuitBreaker {
public:
    using Clock = std::chrono::steady_clock;
    // Reads the monotonic clock; tests inject a manual one.
    using NowFn = std::function<Clock::time_point()>;

    CircuitBreaker();  // real monotonic clock
    explicit CircuitBreaker(NowFn now);

    CircuitBreaker(const CircuitBreaker&) = delete;
    CircuitBreaker& operator=(const CircuitBreaker&) = delete;

    // True when a request may be sent. An open breaker turns HalfOpen (and answers true) once
    // open_timeout has passed since it opened.
    bool allow_request();
    // A request got a response head with a status outside 400..599.
    void record_success();
    // A request failed (connection, TLS, time-out, or status 400..599). Not for requests that
    // could not even be built.
    void record_failure();

    // Fixed at creation, read without the lock.
    std::chrono::steady_clock::duration open_timeout() const { return open_timeout_; }
    std::uint32_t failure_threshold() const { return failure_threshold_; }

    // Inspection (tests, diagnostics); each takes the lock briefly.
    BreakerState state() const;
    std::uint32_t consecutive_failures() const;
    std::optional<Clock::time_point> opened_at() const;

private:
    const std::chrono::steady_clock::duration open_timeout_ = BREAKER_OPEN_TIMEOUT;
    const std::uint32_t failure_threshold_ = BREAKER_FAILURE_THRESHOLD;
    NowFn now_;

    mutable std::mutex mutex_;
    BreakerState state_ = BreakerState::Closed;
    std::uint32_t consecutive_failures_ = 0;
    std::optional<Clock::time_point> opened_at_;
};

}  // namespace velmora
