// The one bridge from other threads back to coroutines: an operation parks a type-erased
// completion, and whoever finishes it (the HTTP driver thread, a blocking job, a waker) hands the
// value back on the waiting coroutine's own executor. Every parked completion is noted in its
// context's ledger (ParkedCompletions), which the runtime empties when it stops.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

namespace velmora {

namespace asio = boost::asio;

// The completions parked on one execution context, as a service of it. A parked completion
// holds the coroutine it would resume and the context's work; a runtime that stops lets go of
// the ones still parked (let_go_all) while the context still exists. Otherwise a coroutine that
// waits on something its own frame keeps alive (a join of workers it started, say) would never be
// destroyed: a leak, and on Windows Asio's shutdown waits for its work for ever.
class ParkedCompletions final : public asio::execution_context::service {
public:
    using key_type = ParkedCompletions;
    static inline asio::execution_context::id id;

    // What a completion held, taken from it when it is let go of; destroyed outside the lock.
    struct Parts {
        virtual ~Parts() = default;
    };
    // A parked completion as the ledger sees it.
    class Entry {
    public:
        bool claimed = false;  // completed, or let go of; under the ledger's lock
        // Under the ledger's lock: gives up the handler and the work it holds.
        virtual std::unique_ptr<Parts> take_parts() noexcept = 0;

    protected:
        ~Entry() = default;
    };
    // Shared with the completions, which may outlive the context.
    struct Ledger {
        std::mutex mutex;
        std::unordered_set<Entry*> parked;
        bool closed = false;  // let go of: nothing parked on the context completes any more
    };

    explicit ParkedCompletions(asio::execution_context& context)
        : asio::execution_context::service(context), ledger_(std::make_shared<Ledger>()) {}

    const std::shared_ptr<Ledger>& ledger() const noexcept { return ledger_; }

    // For a stopped context, before it goes: every completion still parked on it lets go of its
    // coroutine (dropped as the context drops its queued handlers) and its work; a later
    // completion does nothing. Returns how many there were.
    std::size_t let_go_all() {
        std::vector<std::unique_ptr<Parts>> parts;
        {
            std::lock_guard lock(ledger_->mutex);
            ledger_->closed = true;
            for (Entry* e : ledger_->parked) {
                if (e->claimed) continue;
                e->claimed = true;
                parts.push_back(e->take_parts());
            }
        }
        return parts.size();  // destroyed here, outside the lock: a handler may own other completions
    }

private:
    void shutdown() override {}
    std::shared_ptr<Ledger> ledger_;
};

// A parked operation. complete() may be called from any thread, at most once.
template <class T>
class Completion {
public:
    virtual ~Completion() = default;
    virtual void complete(T value) = 0;
};

template <class T, class Handler>
class HandlerCompletion final : public Completion<T>, private ParkedCompletions::Entry {
public:
    explicit HandlerCompletion(Handler h)
        : handler_(std::move(h)),
          work_(asio::make_work_guard(*handler_)),
          ledger_(asio::use_service<ParkedCompletions>(
                      asio::query(asio::get_associated_executor(*handler_), asio::execution::context))
                      .ledger()) {
        std::unique_ptr<ParkedCompletions::Parts> gone;
        std::lock_guard lock(ledger_->mutex);
        if (ledger_->closed) {
            // Parked on a context already let go of (while it is taken down): let go at once.
            claimed = true;
            gone = take_parts();
            return;
        }
        ledger_->parked.insert(this);
    }

    ~HandlerCompletion() override {
        std::lock_guard lock(ledger_->mutex);
        ledger_->parked.erase(this);
    }  // the handler, if it is still here, goes after the lock is released

    void complete(T value) override {
        // Under the ledger's lock, so a context is let go of either after this post or with this
        // completion among the ones it lets go of; never while a post to it is on its way.
        std::lock_guard lock(ledger_->mutex);
        if (claimed) return;
        claimed = true;
        auto ex = asio::get_associated_executor(*handler_);
        // post() from a foreign thread still signals the executor's wake-up event after the
        // handler became visible. The handler waits until that post has returned, so whatever it
        // unblocks (down to destroying the executor's context) cannot overlap the signal.
        auto posted = std::make_shared<std::atomic<bool>>(false);
        // The cancellation slot is left alone: a late emission must be harmless to whoever parked
        // this completion (look the operation up, do not hold it), and clearing it here would race
        // with an emitting thread.
        asio::post(ex, [h = std::move(*handler_), v = std::move(value), w = std::move(*work_), posted]() mutable {
            // A yielding spin, not atomic::wait: the wait lasts only until post() returns, and
            // libstdc++ 12's atomic::wait can miss its wake-up where it has no futex (mingw-w64).
            while (!posted->load(std::memory_order_acquire)) std::this_thread::yield();
            std::move(h)(std::move(v));
            w.reset();
        });
        handler_.reset();
        work_.reset();
        posted->store(true, std::memory_order_release);
    }

private:
    using WorkGuard = asio::executor_work_guard<asio::associated_executor_t<Handler>>;
    struct HeldParts final : ParkedCompletions::Parts {
        HeldParts(Handler h, WorkGuard w) : handler(std::move(h)), work(std::move(w)) {}
        Handler handler;
        WorkGuard work;
    };

    std::unique_ptr<ParkedCompletions::Parts> take_parts() noexcept override {
        auto parts = std::make_unique<HeldParts>(std::move(*handler_), std::move(*work_));
        handler_.reset();
        work_.reset();
        return parts;
    }

    std::optional<Handler> handler_;
    std::optional<WorkGuard> work_;
    std::shared_ptr<ParkedCompletions::Ledger> ledger_;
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
