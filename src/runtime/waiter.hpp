// A one-shot waiter: registered first, fired later from any thread, awaited by one coroutine.
// The building block of the token tree and the resume notifier.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <mutex>

#include "runtime/completion.hpp"

namespace velmora {

namespace asio = boost::asio;

// Firing before anyone waits is remembered, so a waiter registered before a condition is
// re-checked cannot miss the wake-up that follows the check. A wait supports per-operation
// cancellation: it then ends with operation_aborted (thrown by the awaitable, as asio does), so
// it can lose a `||` race cleanly.
class Waiter : public std::enable_shared_from_this<Waiter> {
public:
    // Wakes the waiter (now, or as soon as it waits). Safe from any thread; later calls are no-ops.
    void fire() {
        std::unique_ptr<Pending> p;
        {
            std::lock_guard lock(mutex_);
            if (fired_) return;
            fired_ = true;
            p = std::move(pending_);
        }
        if (p) p->complete({});
    }

    bool fired() const {
        std::lock_guard lock(mutex_);
        return fired_;
    }

    // Completes once fire() has been called (at once if it already was).
    asio::awaitable<void> wait() {
        auto self = shared_from_this();
        // A named initiation, not a temporary (HACKING.md, coroutine rule 1): a lambda temporary
        // destroyed twice would release `self` one time too many.
        auto initiate = [self](auto handler) {
            using H = decltype(handler);
            auto slot = asio::get_associated_cancellation_slot(handler);
            std::unique_ptr<Pending> pending =
                std::make_unique<HandlerCompletion<boost::system::error_code, H>>(std::move(handler));
            {
                std::lock_guard lock(self->mutex_);
                if (!self->fired_) {
                    if (slot.is_connected()) {
                        slot.assign([weak = std::weak_ptr<Waiter>(self)](asio::cancellation_type) {
                            if (auto w = weak.lock()) w->abort_wait();
                        });
                    }
                    self->pending_ = std::move(pending);
                    return;
                }
            }
            pending->complete({});
        };
        co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
            std::move(initiate), asio::use_awaitable);
    }

private:
    using Pending = Completion<boost::system::error_code>;

    // Per-operation cancellation of wait(): ends the wait, leaves the waiter unfired.
    void abort_wait() {
        std::unique_ptr<Pending> p;
        {
            std::lock_guard lock(mutex_);
            p = std::move(pending_);
        }
        if (p) p->complete(asio::error::operation_aborted);
    }

    mutable std::mutex mutex_;
    bool fired_ = false;
    std::unique_ptr<Pending> pending_;
};

}  // namespace velmora
