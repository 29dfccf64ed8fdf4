// A blocking job that reports counts while it runs (assembly its combined bytes, hashing its
// percentage): the job offers them to a bounded channel without waiting, and the awaiting
// coroutine hands each one on in order until the job has ended.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include "common/result.hpp"
#include "runtime/bounded_channel.hpp"
#include "runtime/runtime.hpp"

namespace velmora {

// How a blocking job reports a count; never blocks. A count that finds the channel full is
// lost, which costs only an intermediate figure: the job's result is what counts.
using CountSink = std::function<void(std::uint64_t)>;

// Room for counts not yet taken by the awaiting side.
inline constexpr std::size_t REPORTED_COUNTS_CAPACITY = 256;

namespace detail {
template <class OnCount>
asio::awaitable<void> hand_on_counts(BoundedReceiver<std::uint64_t>& counts, OnCount& on_count) {
    while (auto n = co_await counts.receive()) on_count(*n);
}
}  // namespace detail

// Runs job(sink) on the blocking pool while calling on_count(n), on the awaiting coroutine's
// executor, for each count the job reports. Returns once the job has ended and every count it
// sent has been handed on; the result is spawn_blocking's (the job's value, or a crash).
template <class Job, class OnCount>
asio::awaitable<Result<std::invoke_result_t<Job&, const CountSink&>, std::string>> spawn_blocking_reporting(
    asio::thread_pool::executor_type pool, Job job, OnCount on_count) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto channel = make_bounded_channel<std::uint64_t>(REPORTED_COUNTS_CAPACITY);
    BoundedReceiver<std::uint64_t> counts = std::move(channel.second);
    // The sender lives inside the job's run: when the job returns (or crashes) the channel
    // closes, so the awaiting side knows no count is left to come.
    auto run = [job = std::move(job), tx = std::move(channel.first)]() mutable {
        const CountSink sink = [sender = std::move(tx)](std::uint64_t n) { sender.try_send(n); };
        return job(sink);
    };
    // Named awaitables, not temporaries (HACKING.md, coroutine rule 1).
    auto finished = spawn_blocking(pool, std::move(run));
    auto handed_on = detail::hand_on_counts(counts, on_count);
    co_return co_await (std::move(finished) && std::move(handed_on));
}

}  // namespace velmora
