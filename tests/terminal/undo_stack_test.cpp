// The undo stack of the terminal layers: reverse order, each record taken back exactly once,
// also when a signal handler or another thread unwinds at the same time.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "terminal/undo_stack.hpp"

namespace velmora::terminal {
namespace {

// Which records were taken back, in order; fixed-size, as an action may run in a signal handler.
struct UndoLog {
    std::array<std::atomic<std::uintptr_t>, 64> ids{};
    std::atomic<std::size_t> count{0};

    void add(std::uintptr_t id) noexcept {
        const std::size_t at = count.fetch_add(1);
        if (at < ids.size()) ids[at] = id;
    }
    std::vector<std::uintptr_t> taken() const {
        std::vector<std::uintptr_t> out;
        for (std::size_t i = 0; i < std::min(count.load(), ids.size()); ++i) out.push_back(ids[i]);
        return out;
    }
};
UndoLog g_log;

// The record's `saved` is its id; `target` is the error it reports (0 for none).
std::uint32_t log_undo(const UndoRecord& r) noexcept {
    g_log.add(r.saved);
    return static_cast<std::uint32_t>(r.target);
}

constexpr std::size_t CAPACITY = 8;
using Stack = UndoStack<CAPACITY>;

UndoRecord step(std::uintptr_t id, std::uint32_t error = 0, const char* failure = "") {
    return UndoRecord{log_undo, failure, error, id};
}

std::string describe(const char* what, std::uint32_t code) { return std::string(what) + " " + std::to_string(code); }

class UndoStackTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (auto& id : g_log.ids) id = 0;
        g_log.count = 0;
    }
};

TEST_F(UndoStackTest, TakesStepsBackInReverseOrderOnce) {
    Stack stack;
    for (std::uintptr_t id = 1; id <= 3; ++id) ASSERT_TRUE(stack.push(step(id)));
    EXPECT_TRUE(stack.unwind(describe));
    EXPECT_TRUE(stack.empty());
    stack.unwind_quietly();
    EXPECT_TRUE(stack.unwind(describe));
    EXPECT_EQ(g_log.taken(), (std::vector<std::uintptr_t>{3, 2, 1}));
}

TEST_F(UndoStackTest, TriesEveryStepAndReportsTheFirstFailure) {
    Stack stack;
    ASSERT_TRUE(stack.push(step(1, 7, "mode")));
    ASSERT_TRUE(stack.push(step(2)));
    ASSERT_TRUE(stack.push(step(3, 5, "screen")));
    auto r = stack.unwind(describe);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "screen 5");
    EXPECT_EQ(g_log.taken(), (std::vector<std::uintptr_t>{3, 2, 1}));
}

TEST_F(UndoStackTest, AFullStackRefusesAndKeepsWhatItHas) {
    Stack stack;
    for (std::uintptr_t id = 1; id <= CAPACITY; ++id) ASSERT_TRUE(stack.push(step(id)));
    EXPECT_FALSE(stack.push(step(99)));
    stack.unwind_quietly();
    ASSERT_EQ(g_log.taken().size(), CAPACITY);
    EXPECT_EQ(g_log.taken().front(), CAPACITY);
}

#ifndef _WIN32
// A signal that arrives while leaving unwinds from its handler; the interrupted unwinding then
// finds nothing left, so no step runs twice and the order stays reversed.
Stack g_signalled;
extern "C" void unwind_from_handler(int) { g_signalled.unwind_quietly(); }

std::uint32_t raise_signal(const UndoRecord& r) noexcept {
    g_log.add(r.saved);
    std::raise(SIGUSR1);
    return 0;
}

TEST_F(UndoStackTest, ASignalHandlerUnwindingMidwayTakesTheRestOnce) {
    struct sigaction sa {
    }, old{};
    sa.sa_handler = unwind_from_handler;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
    ASSERT_TRUE(g_signalled.push(step(1)));
    ASSERT_TRUE(g_signalled.push(step(2)));
    ASSERT_TRUE(g_signalled.push(UndoRecord{raise_signal, "", 0, 3}));
    ASSERT_TRUE(g_signalled.push(step(4)));
    EXPECT_TRUE(g_signalled.unwind(describe));
    ::sigaction(SIGUSR1, &old, nullptr);
    EXPECT_TRUE(g_signalled.empty());
    EXPECT_EQ(g_log.taken(), (std::vector<std::uintptr_t>{4, 3, 2, 1}));
}
#endif

// Leaving and a console control handler (another thread) unwinding together: every record is
// taken by exactly one of them.
TEST_F(UndoStackTest, TwoThreadsUnwindingTakeEachStepOnce) {
    constexpr int ROUNDS = 200;
    for (int round = 0; round < ROUNDS; ++round) {
        SetUp();
        Stack stack;
        for (std::uintptr_t id = 1; id <= CAPACITY; ++id) ASSERT_TRUE(stack.push(step(id)));
        // Both start together as far as they can; the wait is bounded, a late start only
        // makes the round less of a race.
        std::atomic<int> ready{0};
        auto start_together = [&ready] {
            ready.fetch_add(1);
            for (int spins = 0; spins < 1'000'000 && ready.load() < 2; ++spins) std::this_thread::yield();
        };
        std::thread other([&] {
            start_together();
            stack.unwind_quietly();
        });
        start_together();
        stack.unwind_quietly();
        other.join();
        auto taken = g_log.taken();
        std::sort(taken.begin(), taken.end());
        ASSERT_EQ(taken, (std::vector<std::uintptr_t>{1, 2, 3, 4, 5, 6, 7, 8})) << "round " << round;
    }
}

}  // namespace
}  // namespace velmora::terminal
