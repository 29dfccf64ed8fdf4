// CircuitBreaker transitions and the process-wide instance.
#include "circuit_breaker/circuit_breaker.hpp"

namespace velmora {

CircuitBreaker::CircuitBreaker() : CircuitBreaker(NowFn{}) {}

CircuitBreaker::CircuitBreaker(NowFn now) : now_(now ? std::move(now) : NowFn([] { return Clock::now(); })) {}

bool CircuitBreaker::allow_request() {
    // Two separate lock scopes: another worker's report may land in between, and either answer
    // is one the breaker really had.
    {
        std::lock_guard lock(mutex_);
        if (state_ == BreakerState::Open && opened_at_) {
            const auto now = now_();
            const auto since = now > *opened_at_ ? now - *opened_at_ : Clock::duration::zero();
            if (since >= open_timeout_) state_ = BreakerState::HalfOpen;
        }
    }
    std::lock_guard lock(mutex_);
    return state_ != BreakerState::Open;
}

void CircuitBreaker::record_success() {
    std::lock_guard lock(mutex_);
    consecutive_failures_ = 0;
    if (state_ == BreakerState::HalfOpen) state_ = BreakerState::Closed;
}

void CircuitBreaker::record_failure() {
    std::lock_guard lock(mutex_);
    if (consecutive_failures_ < UINT32_MAX) ++consecutive_failures_;
    if (consecutive_failures_ >= failure_threshold_ || state_ == BreakerState::HalfOpen) {
        // Also when already open: a late failure restarts the open interval.
        state_ = BreakerState::Open;
        opened_at_ = now_();
    }
}

BreakerState CircuitBreaker::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

std::uint32_t CircuitBreaker::consecutive_failures() const {
    std::lock_guard lock(mutex_);
    return consecutive_failures_;
}

std::optional<CircuitBreaker::Clock::time_point> CircuitBreaker::opened_at() const {
    std::lock_guard lock(mutex_);
    return opened_at_;
}

}  // namespace velmora
