// Ctrl+C presses as a console hands them on, counted once each. The Windows console in raw mode
// hands a press on as a key record; wine's console, fed by a terminal, as a control event; and
// wine has been seen to hand one press on twice (a key record and a control event, or two
// events). An arrival within CTRL_C_ECHO of the press last counted is that press again, whichever
// way either came. Lock-free: a console control handler asks from its own thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace velmora::terminal {

// Far longer than the console takes to hand one press on twice, far shorter than a second press
// of someone whose first one did not seem to work.
inline constexpr std::chrono::milliseconds CTRL_C_ECHO{500};

class CtrlCPresses {
public:
    using Clock = std::chrono::steady_clock;

    // One arrival at `now`: true when it is a new press (and counted as such), false when it is the
    // last counted press again.
    bool arrive(Clock::time_point now) noexcept {
        const std::int64_t at = ticks(now);
        std::int64_t last = last_.load(std::memory_order_acquire);
        for (;;) {
            // Two threads may read the clock in one order and get here in the other.
            if (last != NONE && (at > last ? at - last : last - at) < ticks_of(CTRL_C_ECHO)) return false;
            if (last_.compare_exchange_weak(last, at, std::memory_order_acq_rel)) return true;
        }
    }

    // Forgets every press (a fresh start of the full-screen mode).
    void reset() noexcept { last_.store(NONE, std::memory_order_release); }

private:
    static constexpr std::int64_t NONE = INT64_MIN;
    static std::int64_t ticks(Clock::time_point t) noexcept {
        return static_cast<std::int64_t>(t.time_since_epoch().count());
    }
    static std::int64_t ticks_of(Clock::duration d) noexcept { return static_cast<std::int64_t>(d.count()); }

    std::atomic<std::int64_t> last_{NONE};
};

}  // namespace velmora::terminal
