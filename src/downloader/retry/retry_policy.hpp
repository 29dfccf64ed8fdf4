// RetryPolicy: the fixed numbers by which the attempt loop repeats failed attempts.
#pragma once

#include <cstdint>

#include "circuit_breaker/circuit_breaker.hpp"

namespace velmora {

struct RetryPolicy {
    // The loop gives up when the count of fruitless failures goes above this.
    static constexpr std::uint32_t FAILURE_LIMIT = 4;
    // A job ends once the server's file has changed under its part files this many times: it is
    // being replaced faster than it can be fetched (a roll-out in progress, say).
    static constexpr std::uint32_t SOURCE_CHANGE_LIMIT = 3;
    // Delay after the first fruitless failure, and after any failure that followed progress.
    static constexpr std::uint64_t FIRST_DELAY_SECS = 1;
    // Upper bound of the doubled delay (not reached with FAILURE_LIMIT 4: 1, 2, 4, 8 s).
    static constexpr std::uint64_t MAX_DELAY_SECS = 60;
    // Fixed wait after an attempt the circuit breaker refused: its open interval.
    static constexpr std::uint64_t CIRCUIT_OPEN_DELAY_SECS = static_cast<std::uint64_t>(BREAKER_OPEN_TIMEOUT.count());

    // 2^failures_before seconds, capped.
    static constexpr std::uint64_t backoff_secs(std::uint32_t failures_before) {
        return failures_before >= 6                                     ? MAX_DELAY_SECS
               : (std::uint64_t{1} << failures_before) < MAX_DELAY_SECS ? (std::uint64_t{1} << failures_before)
                                                                        : MAX_DELAY_SECS;
    }
};

}  // namespace velmora
