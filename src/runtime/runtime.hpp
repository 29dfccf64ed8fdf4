// The asynchronous runtime: a multi-threaded Boost.Asio io_context (one worker per logical
// processor) plus a separate pool for blocking file work, and the clonable handle through which
// code outside the runtime spawns tasks. Stopping it is bounded: blocking work gets
// BLOCKING_STOP_LIMIT to end.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/result.hpp"
#include "runtime/blocking_jobs.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/waiter.hpp"

namespace velmora {

namespace asio = boost::asio;

// How long stopping the runtime waits for blocking work it was given (a part file's last write
// and sync, say) before it lets go of it. Quitting must be prompt even on a slow disk: what such
// a job was writing is in the system's hands by then, and its sync finishes without us.
inline constexpr std::chrono::milliseconds BLOCKING_STOP_LIMIT{1000};

// Cheap, copyable reference to the runtime: its task executor and its blocking pool.
struct RuntimeHandle {
    asio::io_context::executor_type executor;
    asio::thread_pool::executor_type blocking;
};

class Runtime {
public:
    // Creates the worker threads and the blocking pool. The error is the system's description
    // of what prevented it (for example a thread that could not be started).
    static Result<std::unique_ptr<Runtime>, std::string> create(unsigned workers = 0, unsigned blocking_threads = 0);

    // Stops the runtime: unfinished tasks are dropped without being resumed, then this waits
    // for the worker threads, and up to BLOCKING_STOP_LIMIT for the blocking work given so far
    // (BlockingPool::stop): a blocking job still running then ends on its own, unawaited. Every
    // task still parked on a completion (ParkedCompletions) is dropped too.
    ~Runtime();

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    RuntimeHandle handle() { return {io_.get_executor(), pool_.executor()}; }

    // Runs a task on the runtime and blocks the calling thread until it finishes.
    template <class T>
    T block_on(asio::awaitable<T> task) {
        return asio::co_spawn(io_.get_executor(), std::move(task), asio::use_future).get();
    }

private:
    Runtime(unsigned blocking_threads);
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    BlockingPool pool_;
    std::vector<std::thread> workers_;
};

// Describes an exception that escaped a task or blocking job, as the runtime reports a crash.
std::string describe_panic(std::exception_ptr e);

// Runs f() on the blocking pool and resumes the awaiting coroutine on its own executor with
// f's value. f must return a value. An exception thrown by f ("the job crashed") arrives as a
// failure holding describe_panic's text. The value comes back through a Waiter, the runtime's
// one way from another thread back to a coroutine. The pool's ledger (BlockingJobs) counts the
// job until it has fired that waiter.
template <class F>
asio::awaitable<Result<std::invoke_result_t<F&>, std::string>> spawn_blocking(asio::thread_pool::executor_type pool,
                                                                              F f) {
    using R = std::invoke_result_t<F&>;
    using Out = Result<R, std::string>;
    static_assert(!std::is_void_v<R>, "spawn_blocking needs a function that returns a value");
    struct Handoff {
        std::optional<Out> out;
        std::shared_ptr<Waiter> done = std::make_shared<Waiter>();
    };
    auto handoff = std::make_shared<Handoff>();
    BlockingJobs& jobs = asio::use_service<BlockingJobs>(pool.context());
    jobs.admit();
    asio::post(pool, [handoff, fn = std::move(f), &jobs]() mutable {
        jobs.begin();
        try {
            handoff->out.emplace(fn());
        } catch (...) {
            handoff->out.emplace(fail(describe_panic(std::current_exception())));
        }
        handoff->done->fire();  // publishes `out` to the waiting side (nobody, once let go of)
        jobs.end();
    });
    co_await handoff->done->wait();
    co_return std::move(*handoff->out);
}

}  // namespace velmora
