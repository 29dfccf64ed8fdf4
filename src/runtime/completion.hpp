// The one bridge from other threads back to coroutines: an operation parks a type-erased
// completion, and whoever finishes it (the HTTP driver thread, a blocking job, a waker) hands the
// value back on the waiting coroutine's own executor.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

namespace velmora {

namespace asio = boost::asio;

// A parked operation. complete() may be called from any thread, at most once.
template <class T>
class Completion {
public:
    virtual ~Completion() = default;
    virtual void complete(T value) = 0;
};

template <class T, class Handler>
class HandlerCompletion final : public Completion<T> {
public:
    explicit HandlerCompletion(Handler h) : handler_(std::move(h)), work_(asio::make_work_guard(handler_)) {}

    void complete(T value) override {
        auto ex = asio::get_associated_executor(handler_);
        // post() from a foreign thread still signals the executor's wake-up event after the
        // handler became visible. The handler waits until that post has returned, so whatever it
        // unblocks (down to destroying the executor's context) cannot overlap the signal.
        auto posted = std::make_shared<std::atomic<bool>>(false);
        // The cancellation slot is left alone: a late emission must be harmless to whoever parked
        // this completion (look the operation up, do not hold it), and clearing it here would race
        // with an emitting thread.
        asio::post(ex, [h = std::move(handler_), v = std::move(value), w = std::move(work_), posted]() mutable {
            // A yielding spin, not atomic::wait: the wait lasts only until post() returns, and
            // libstdc++ 12's atomic::wait can miss its wake-up where it has no futex (mingw-w64).
            while (!posted->load(std::memory_order_acquire)) std::this_thread::yield();
            std::move(h)(std::move(v));
            w.reset();
        });
        posted->store(true, std::memory_order_release);
    }

private:
    Handler handler_;
    asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
};

// Starts an operation: start(std::unique_ptr<Completion<T>>, asio::cancellation_slot) parks the
// completion where the driver will find it. The awaiting coroutine resumes with the value.
template <class T, class Start>
asio::awaitable<T> await_completion(Start start) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(T)>(
        [](auto handler, Start s) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            using H = decltype(handler);
            std::unique_ptr<Completion<T>> c = std::make_unique<HandlerCompletion<T, H>>(std::move(handler));
            s(std::move(c), slot);
        },
        asio::use_awaitable, std::move(start));
}

}  // namespace velmora
