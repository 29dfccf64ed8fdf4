// Ctrl+C presses counted once however the console hands them on: arrivals close together are one
// press, later ones a new press; and two threads that see one press at once count it once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "terminal/ctrl_c_presses.hpp"

namespace velmora::terminal {
namespace {

using namespace std::chrono_literals;
using Clock = CtrlCPresses::Clock;

TEST(CtrlCPresses, ArrivalsWithinTheEchoAreThePressAgain) {
    struct Arrival {
        const char* what;
        std::chrono::milliseconds at;
        bool new_press;
    };
    // As wine hands them on: a key record and a control event for one press, two events for
    // another; a press held down; a second press a second later.
    const Arrival arrivals[] = {
        {"the first press", 0ms, true},
        {"the same press as a control event", 3ms, false},
        {"the same press once more, late", 400ms, false},
        {"a second press", 1000ms, true},
        {"its echo, the clocks read the other way round", 999ms, false},
        {"a third press, the echo's time after the second", 1500ms, true},
        {"a fourth, well after", 3000ms, true},
    };
    CtrlCPresses presses;
    const Clock::time_point start = Clock::now();
    for (const Arrival& a : arrivals) {
        SCOPED_TRACE(a.what);
        EXPECT_EQ(presses.arrive(start + a.at), a.new_press);
    }
    // A fresh start forgets the last press.
    presses.reset();
    EXPECT_TRUE(presses.arrive(start + 3001ms));
}

TEST(CtrlCPresses, OnePressSeenByTwoThreadsAtOnceCountsOnce) {
    for (int round = 0; round < 200; ++round) {
        CtrlCPresses presses;
        const Clock::time_point at = Clock::now();
        std::atomic<int> counted{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 2; ++t) {
            threads.emplace_back([&] {
                while (!go.load()) std::this_thread::yield();
                if (presses.arrive(at)) ++counted;
            });
        }
        go = true;
        for (auto& t : threads) t.join();
        ASSERT_EQ(counted.load(), 1) << "round " << round;
    }
}

}  // namespace
}  // namespace velmora::terminal
