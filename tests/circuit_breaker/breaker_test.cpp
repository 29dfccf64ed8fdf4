// Circuit breaker transitions, driven step by step with a manual clock.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "circuit_breaker/circuit_breaker.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Clock = CircuitBreaker::Clock;

// One step of a script: an event, or a check of the breaker's answer or state.
struct Step {
    // Only Advance reads the advance field, and only Expect reads state and failures; the other
    // operations ignore all three.
    enum Op { Fail, Succeed, Advance, Allow, Refuse, Expect } op;
    std::chrono::seconds advance{0};
    BreakerState state = BreakerState::Closed;
    std::uint32_t failures = 0;
};

Step fail_() { return {Step::Fail}; }
Step succeed() { return {Step::Succeed}; }
// Moves the test's own clock forward; nothing sleeps, so a 30 s interval costs no real time.
Step wait(std::chrono::seconds s) { return {Step::Advance, s}; }
// Both this check and refused() call allow_request, which can itself change the state: once the
// interval has passed, it turns Open into HalfOpen. Their place in a script therefore matters.
Step allowed() { return {Step::Allow}; }
Step refused() { return {Step::Refuse}; }
Step expect(BreakerState s, std::uint32_t failures) { return {Step::Expect, 0s, s, failures}; }

struct Script {
    std::string name;
    std::vector<Step> steps;
};

// The count must not be negative, as the cast would turn it into a huge size.
std::vector<Step> fails(int n) { return std::vector<Step>(static_cast<std::size_t>(n), fail_()); }

// Joins runs of repeated steps and single steps into one flat script, so the step number in a
// failure message counts across all the parts.
std::vector<Step> join(std::initializer_list<std::vector<Step>> parts) {
    std::vector<Step> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const BreakerState Closed = BreakerState::Closed;
const BreakerState Open = BreakerState::Open;
const BreakerState HalfOpen = BreakerState::HalfOpen;

TEST(CircuitBreaker, TransitionsFollowTheirScript) {
    // The failure count goes on through the states: five failures open the breaker, and one more
    // in HalfOpen gives Open with 6. Only a success sets it back to 0, and while the breaker is
    // open it does so without closing it.
    const std::vector<Script> scripts = {
        {"four failures then a success reset the count; five in a row open",
         join({fails(4),
               {expect(Closed, 4), allowed(), succeed(), expect(Closed, 0)},
               fails(4),
               {expect(Closed, 4), fail_(), expect(Open, 5), refused()}})},
        {"open refuses until 30 s have passed, then lets a trial through as HalfOpen",
         join({fails(5),
               {wait(29s), refused(), expect(Open, 5), wait(1s), allowed(), expect(HalfOpen, 5), allowed(),
                expect(HalfOpen, 5)}})},
        {"a failure in HalfOpen reopens at once and restarts the interval",
         join({fails(5),
               {wait(30s), allowed(), fail_(), expect(Open, 6), refused(), wait(29s), refused(), wait(1s), allowed(),
                expect(HalfOpen, 6)}})},
        {"a success in HalfOpen closes",
         join({fails(5), {wait(31s), allowed(), succeed(), expect(Closed, 0), allowed(), fail_(), expect(Closed, 1)}})},
        {"late outcomes while open: a success only resets the count, failures below five do not "
         "restart the interval, the fifth does",
         join(
             {fails(5),
              {wait(20s), succeed(), expect(Open, 0), refused(), fail_(), wait(10s), allowed(), expect(HalfOpen, 1)}})},
        {"the fifth late failure restarts the open interval",
         join({fails(5), {wait(20s), succeed()}, fails(5), {wait(10s), refused(), wait(20s), allowed()}})},
        {"a request refused 10 s after opening, allowed 30 s after",
         join({fails(5), {wait(10s), refused(), wait(19s), refused(), wait(1s), allowed()}})},
    };

    for (const auto& script : scripts) {
        SCOPED_TRACE(script.name);
        Clock::time_point now{std::chrono::hours(1)};
        // The breaker reads the clock through a reference to now, so an Advance step takes effect
        // at the next call. Each script gets a new breaker and a new clock, and now is declared
        // first so that it outlives the breaker.
        CircuitBreaker breaker([&now] { return now; });
        EXPECT_EQ(breaker.state(), Closed);
        for (std::size_t i = 0; i < script.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const Step& s = script.steps[i];
            switch (s.op) {
                case Step::Fail: breaker.record_failure(); break;
                case Step::Succeed: breaker.record_success(); break;
                case Step::Advance: now += s.advance; break;
                case Step::Allow: EXPECT_TRUE(breaker.allow_request()); break;
                case Step::Refuse: EXPECT_FALSE(breaker.allow_request()); break;
                case Step::Expect:
                    EXPECT_EQ(breaker.state(), s.state);
                    EXPECT_EQ(breaker.consecutive_failures(), s.failures);
                    break;
            }
        }
    }
}

// The breaker opens at one hour and the clock then falls back to zero, an elapsed time of minus
// one hour. That must not be taken for a completed interval.
TEST(CircuitBreaker, ClockReadingEarlierThanTheOpeningCountsAsNoTimePassed) {
    Clock::time_point now{std::chrono::hours(1)};
    CircuitBreaker breaker([&now] { return now; });
    for (int i = 0; i < 5; ++i) breaker.record_failure();
    now -= std::chrono::hours(1);
    EXPECT_FALSE(breaker.allow_request());
    EXPECT_EQ(breaker.state(), BreakerState::Open);
}

// The scripts above have 5 failures and 30 s written into their steps, so a change to either
// default means rewriting them too.
TEST(CircuitBreaker, FixedNumbers) {
    CircuitBreaker breaker;
    EXPECT_EQ(breaker.open_timeout(), std::chrono::seconds(30));
    EXPECT_EQ(breaker.failure_threshold(), 5u);
}

TEST(CircuitBreaker, ConcurrentFailuresFromSeveralWorkersAddUp) {
    // Under the one lock, as the five chunk workers of a job report them.
    CircuitBreaker breaker;
    {
        // The jthreads join when this block ends, so every failure has been recorded before the
        // checks below read the count.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&breaker] {
                for (int k = 0; k < 1000; ++k) breaker.record_failure();
            });
        }
    }
    // Four threads with 1000 failures each make 4000; a lost update would leave fewer. The total
    // also shows that counting does not stop at the threshold of five.
    EXPECT_EQ(breaker.consecutive_failures(), 4000u);
    EXPECT_EQ(breaker.state(), BreakerState::Open);
}

}  // namespace
}  // namespace velmora
