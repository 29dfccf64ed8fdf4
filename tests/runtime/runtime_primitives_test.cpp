// The runtime pieces the engine is built on: the token tree, the wake-all notifier, the
// latest-value snapshot channel, and stopping the runtime while blocking work goes on.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

#include "downloader/progress/progress_channel.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/notifier.hpp"
#include "runtime/runtime.hpp"
#include "runtime/waiter.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

std::unique_ptr<Runtime> make_runtime() {
    auto rt = Runtime::create(2, 2);
    EXPECT_TRUE(rt.has_value());
    return std::move(rt).value();
}

// Races `a` against a timer of `limit`; true when `a` finished first.
asio::awaitable<bool> finishes_within(asio::awaitable<void> a, std::chrono::milliseconds limit) {
    asio::steady_timer t(co_await asio::this_coro::executor, limit);
    auto r = co_await (std::move(a) || t.async_wait(asio::use_awaitable));
    co_return r.index() == 0;
}

TEST(CancellationTokenTest, TreeCancelsDownwardOnly) {
    CancellationToken root;
    auto a = root.child();
    auto b = a.child();
    b.cancel();
    EXPECT_TRUE(b.is_cancelled());
    EXPECT_FALSE(a.is_cancelled());
    EXPECT_FALSE(root.is_cancelled());

    auto c = a.child();
    root.cancel();
    EXPECT_TRUE(a.is_cancelled());
    EXPECT_TRUE(c.is_cancelled());
    // A child made from a cancelled token starts cancelled.
    EXPECT_TRUE(root.child().is_cancelled());
}

TEST(CancellationTokenTest, CancelledWakesWaitersAndLosesRacesCleanly) {
    auto rt = make_runtime();
    CancellationToken root;
    auto child = root.child();
    // Not cancelled: the wait loses against a short timer and leaves nothing behind.
    EXPECT_FALSE(rt->block_on(finishes_within(child.cancelled(), 20ms)));

    // Registered first, then cancelled: the waiter runs on a context of this thread, which is
    // run until the wait is parked, so a cancel that forgot its waiters cannot be saved by the
    // "already cancelled" check.
    asio::io_context waiter_context;
    bool woken = false;
    auto wait_for_cancel = [&]() -> asio::awaitable<void> {
        co_await child.cancelled();
        woken = true;
    };
    asio::co_spawn(waiter_context, wait_for_cancel(), asio::detached);
    waiter_context.poll();
    ASSERT_FALSE(woken);
    std::thread([&] { root.cancel(); }).join();  // from another thread, as the engine does
    waiter_context.restart();
    waiter_context.run_for(10s);
    EXPECT_TRUE(woken);
    // Already cancelled: completes at once.
    EXPECT_TRUE(rt->block_on(finishes_within(child.cancelled(), 10s)));
}

asio::awaitable<int> value_after(std::chrono::milliseconds delay, int value) {
    asio::steady_timer t(co_await asio::this_coro::executor, delay);
    co_await t.async_wait(asio::use_awaitable);
    co_return value;
}

asio::awaitable<int> throws_after_a_turn() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    throw std::runtime_error("request failed inside");
}

TEST(CancellationTokenTest, UnlessCancelledGivesTheValueStopsOnCancelAndPassesExceptionsOn) {
    auto rt = make_runtime();
    CancellationToken token;
    EXPECT_EQ(rt->block_on(unless_cancelled(token, value_after(1ms, 7))), std::optional<int>(7));

    // The exception must end the race although the token is never cancelled.
    auto thrown = [&]() -> asio::awaitable<void> {
        EXPECT_THROW(co_await unless_cancelled(token, throws_after_a_turn()), std::runtime_error);
    };
    EXPECT_TRUE(rt->block_on(finishes_within(thrown(), 10s)));

    std::thread canceller([&] { token.cancel(); });
    EXPECT_EQ(rt->block_on(unless_cancelled(token, value_after(30s, 7))), std::nullopt);
    canceller.join();
}

TEST(NotifierTest, WakesCurrentWaitersAndStoresNoPermit) {
    auto rt = make_runtime();
    Notifier n;
    n.notify_all();  // nobody waits: lost
    auto fresh = n.prepare();
    EXPECT_FALSE(fresh->fired());

    auto w1 = n.prepare();
    auto w2 = n.prepare();
    n.notify_all();  // between "prepare" and "wait": still delivered to both
    EXPECT_TRUE(rt->block_on(finishes_within(w1->wait(), 10s)));
    EXPECT_TRUE(rt->block_on(finishes_within(w2->wait(), 10s)));

    auto w3 = n.prepare();
    EXPECT_FALSE(rt->block_on(finishes_within(w3->wait(), 20ms)));
}

TEST(ProgressChannelTest, LatestValueAndClosedWhenLastSenderGone) {
    auto [tx, rx] = ProgressChannel::make();
    EXPECT_EQ(rx.read(), ProgressSnapshot{});
    int redraws = 0;
    RepaintHook hook([&] { ++redraws; });
    ProgressSnapshot s;
    s.bytes_done = 5;
    publish_progress(tx, hook, s);
    s.bytes_done = 7;
    publish_progress(tx, hook, s);
    EXPECT_EQ(rx.read().bytes_done, 7u);
    EXPECT_EQ(tx.current().bytes_done, 7u);
    EXPECT_EQ(redraws, 2);
    {
        auto copy = tx;
        auto moved = std::move(tx);
        EXPECT_FALSE(rx.is_closed());
    }
    EXPECT_TRUE(rx.is_closed());
    EXPECT_EQ(rx.read().bytes_done, 7u);
}

// Awaits `job` on the blocking pool; `resumed` is set if the wait ever ends. `sentinel` lives in
// the coroutine's frame, so its owner learns when the frame is destroyed.
asio::awaitable<void> await_blocking(asio::thread_pool::executor_type pool, std::function<int()> job,
                                     [[maybe_unused]] std::shared_ptr<void> sentinel,
                                     std::shared_ptr<std::atomic<bool>> resumed) {
    auto value = co_await spawn_blocking(pool, std::move(job));
    static_cast<void>(value);
    resumed->store(true);
}

// A shared pointer whose last owner's going sets `gone`.
std::shared_ptr<void> sentinel_for(const std::shared_ptr<std::promise<void>>& gone) {
    return std::shared_ptr<void>(nullptr, [gone](void*) { gone->set_value(); });
}

// Destroys the runtime on a thread of its own; true when that ended within `limit`. A runtime
// whose stop never ends is left to the process's end, with what its thread uses.
bool stops_within(std::unique_ptr<Runtime> rt, std::chrono::seconds limit) {
    struct Stopping {
        std::unique_ptr<Runtime> rt;
        std::promise<void> stopped;
    };
    auto stopping = std::make_shared<Stopping>();
    stopping->rt = std::move(rt);
    auto stopped = stopping->stopped.get_future();
    std::thread stopper([stopping] {
        stopping->rt.reset();
        stopping->stopped.set_value();
    });
    if (stopped.wait_for(limit) != std::future_status::ready) {
        stopper.detach();
        return false;
    }
    stopper.join();
    return true;
}

// Stopping the runtime waits for blocking work only so long (BLOCKING_STOP_LIMIT): a job that
// does not end, as the last sync of a part file on a slow disk, is let go of. The coroutine that
// awaited it is dropped with the runtime, and the job ends later on its own, its value handed to
// nobody (a runtime that waited for it kept a quitting program alive for the whole sync).
TEST(RuntimeTest, StoppingLetsGoOfBlockingWorkThatOutlastsTheLimit) {
    auto rt = make_runtime();
    auto started = std::make_shared<std::promise<void>>();
    auto frame_gone = std::make_shared<std::promise<void>>();
    auto job_gone = std::make_shared<std::promise<void>>();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto resumed = std::make_shared<std::atomic<bool>>(false);
    std::function<int()> job = [started, released, s = sentinel_for(job_gone)] {
        started->set_value();
        released.wait();
        return 1;
    };
    asio::co_spawn(rt->handle().executor,
                   await_blocking(rt->handle().blocking, std::move(job), sentinel_for(frame_gone), resumed),
                   asio::detached);
    ASSERT_EQ(started->get_future().wait_for(30s), std::future_status::ready);

    const bool stopped_while_the_job_ran = stops_within(std::move(rt), 30s);
    release.set_value();  // either way, so that a runtime that waits for the job ends too
    EXPECT_TRUE(stopped_while_the_job_ran) << "stopping the runtime waited for the blocking job";
    EXPECT_EQ(frame_gone->get_future().wait_for(0s), std::future_status::ready)
        << "the waiting coroutine outlived its runtime";
    EXPECT_EQ(job_gone->get_future().wait_for(30s), std::future_status::ready) << "the job never ended";
    EXPECT_FALSE(resumed->load());
}

// Waits on a waiter that only its own frame holds, as an attempt waits on the join of the
// workers it started; `parked` is set just before.
asio::awaitable<void> wait_on_what_the_frame_holds([[maybe_unused]] std::shared_ptr<void> sentinel,
                                                   std::promise<void>* parked) {
    auto own = std::make_shared<Waiter>();
    parked->set_value();
    co_await own->wait();
}

// A task parked on something only its own frame keeps is dropped when the runtime stops, with
// everything its frame holds. Such a task used to hold itself: its waiter kept its frame, and its
// frame the waiter, so it leaked, and on Windows Asio's shutdown waited for its work for ever.
TEST(RuntimeTest, StoppingDropsATaskParkedOnWhatOnlyItsFrameKeeps) {
    auto rt = make_runtime();
    std::promise<void> parked;
    auto frame_gone = std::make_shared<std::promise<void>>();
    asio::co_spawn(rt->handle().executor, wait_on_what_the_frame_holds(sentinel_for(frame_gone), &parked),
                   asio::detached);
    ASSERT_EQ(parked.get_future().wait_for(30s), std::future_status::ready);
    ASSERT_TRUE(stops_within(std::move(rt), 30s)) << "stopping the runtime waited for ever for the parked task";
    EXPECT_EQ(frame_gone->get_future().wait_for(0s), std::future_status::ready) << "the parked task leaked";
}

}  // namespace
}  // namespace velmora
